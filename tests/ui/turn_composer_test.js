// The composer, the palette, the send button's modes and the statistics around the open chat.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");
const docs = require("./lib/doc_fixtures");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

async function fresh(opts) {
  const c = await k.createChat(stack.srv);
  const p = await k.openTurnPage(stack, Object.assign({ chat: c.id }, opts || {}));
  return Object.assign({ c }, p);
}

describe("composer", () => {
  test("typing keeps the field's nodes, Shift+Enter breaks the line, marks highlight later, the draft survives a reload", async () => {
    const { c, ctx, page } = await fresh();
    await page.click("#input");
    await page.evaluate(() => {
      window.__removed = 0;
      new MutationObserver((l) => { for (const m of l) window.__removed += m.removedNodes.length; })
        .observe(document.getElementById("input"), { childList: true, subtree: true });
    });
    await page.keyboard.type("просто текст");
    await page.waitForTimeout(400);
    assert.equal(await page.evaluate(() => window.__removed), 0);
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("вторая");
    assert.equal(await page.$eval("#input", (i) => i.value), "просто текст\nвторая");
    await page.keyboard.type(" **жирно**");
    await page.waitForSelector("#input .md-b");
    await page.keyboard.type("!");
    assert.equal(await page.$eval("#input", (i) => i.value), "просто текст\nвторая **жирно**!");
    await page.waitForFunction((id) => localStorage.getItem("qyx.draft." + id) === "просто текст\nвторая **жирно**!", c.id);
    await page.reload();
    await k.openedChat(page, c.id);
    await page.waitForFunction(() => document.getElementById("input").value.length > 0);
    assert.equal(await page.$eval("#input", (i) => i.value), "просто текст\nвторая **жирно**!");
    // Over 6000 characters nothing is highlighted.
    await page.evaluate(() => { const i = document.getElementById("input"); i.value = "x".repeat(6001); window.renderMdInput(i, true); });
    assert.equal(await page.$("#input .md-mark"), null);
    await ctx.close();
  });

  test("Shift+Enter after the highlight has drawn a line breaks it at the caret", async () => {
    const { ctx, page } = await fresh();
    for (const [first, second, whole] of [["# Title", "body", "# Title\nbody"], ["- a", "- b", "- a\n- b"], ["**x** y", "z", "**x** y\nz"]]) {
      await page.click("#input");
      await page.evaluate(() => { document.getElementById("input").value = ""; });
      await page.keyboard.type(first);
      await page.waitForSelector("#input .md-mark");
      await page.keyboard.press("Shift+Enter");
      await page.keyboard.type(second);
      assert.equal(await page.$eval("#input", (i) => i.value), whole);
      // In the middle of a highlighted line, too.
      await page.evaluate(() => { const i = document.getElementById("input"); i.value = "## ab"; window.renderMdInput(i, true); i.focus(); });
      await page.evaluate(() => { const s = window.getSelection(); const t = [...document.querySelectorAll("#input .md-h")][0].lastChild; const r = document.createRange(); r.setStart(t, 1); r.collapse(true); s.removeAllRanges(); s.addRange(r); });
      await page.keyboard.press("Shift+Enter");
      await page.keyboard.type("c");
      assert.equal(await page.$eval("#input", (i) => i.value), "## a\ncb");
    }
    await ctx.close();
  });

  test("files: 9 MiB refused, a 20-page PDF in three requests, a DOCX as its base64 part", async () => {
    const pdfCalls = [];
    const docxCalls = [];
    const answers = [];
    const { ctx, page } = await fresh();
    page.on("request", (r) => {
      if (/\/api\/pdf\/convert$/.test(r.url())) {
        const b = JSON.parse(r.postData());
        pdfCalls.push({ page_start: b.page_start, max_pages: b.max_pages, include_text: b.include_text, render: b.render });
      }
      if (/\/api\/docx\/convert$/.test(r.url())) docxCalls.push(JSON.parse(r.postData()));
    });
    page.on("response", (r) => { if (/\/api\/(pdf|docx)\/convert$/.test(r.url())) answers.push(r.json().then((j) => ({ url: r.url(), j }))); });
    const addFile = (b64, name, type) => page.evaluate(([b, n, t]) => {
      const bytes = Uint8Array.from(atob(b), (c) => c.charCodeAt(0));
      return window.addFiles([new File([bytes], n, { type: t })]);
    }, [b64, name, type]);
    await page.evaluate(() => window.addFiles([new File([new Uint8Array(9 * 1024 * 1024)], "big.png", { type: "image/png" })]));
    assert.equal(await k.waitToast(page, "Файл больше 8 МБ"), "Файл больше 8 МБ");
    await addFile(docs.makePdf(20).toString("base64"), "doc.pdf", "application/pdf");
    assert.deepEqual(pdfCalls.map((x) => [x.page_start, x.max_pages, x.include_text, x.render]), [[1, 8, true, "pages"], [9, 8, false, "pages"], [17, 8, false, "pages"]]);
    const pdfAnswers = (await Promise.all(answers)).filter((a) => a.url.endsWith("/api/pdf/convert")).map((a) => a.j);
    assert.deepEqual(pdfAnswers.map((a) => [a.page_start, a.pages, a.total_pages]), [[1, 8, 20], [9, 8, 20], [17, 4, 20]]);
    const text = pdfAnswers[0].text;
    assert.ok(text.includes("Page 20 hello pdf"), text);
    const pending = await page.evaluate(() => window.__qyxState.pendingImages);
    assert.equal(pending.length, 20);
    assert.ok(pending.every((i) => i.startsWith("data:image/png;base64,iVBORw0KGgo")));
    assert.equal(await page.$eval("#input", (i) => i.value), text + "\n\n## 📄 PDF: doc.pdf · страниц: 20");
    const docx = docs.makeDocx("# Заголовок\n");
    await addFile(docx.toString("base64"), "r.docx", "application/octet-stream");
    assert.equal(docxCalls.length, 1);
    assert.equal(docxCalls[0].data, docx.toString("base64"));
    assert.equal(docxCalls[0].name, "r.docx");
    const docxAnswer = (await Promise.all(answers)).find((a) => a.url.endsWith("/api/docx/convert")).j;
    assert.equal(docxAnswer.markdown, "# Заголовок\n");
    assert.ok((await page.$eval("#input", (i) => i.value)).endsWith("\n\n## 📄 Документ: r.docx\n\n# Заголовок\n"));
    assert.equal(await k.waitToast(page, "Docx → markdown: 12 симв"), "Docx → markdown: 12 симв");
    await ctx.close();
  });

  test("skills: suggested from the server's skills, no 17th choice, a click patches the chat's skills, chosen skills go with the send", async () => {
    // 17 user skills in three groups; each group's word ranks its skills first.
    const groups = [["alpha", 0, 6], ["bravo", 6, 12], ["charlie", 12, 17]];
    for (const [word, from, to] of groups) {
      for (let i = from; i < to; i++) {
        const dir = path.join(stack.root, "h/data/skills/user", word + "-" + i);
        fs.mkdirSync(dir, { recursive: true });
        fs.writeFileSync(path.join(dir, "SKILL.md"), "---\nname: " + word + "-" + i + "\nwhen_to_use: повод  для\t" + i + "\n---\nтело\n");
      }
    }
    const { ctx, page } = await fresh();
    const patches = [];
    page.on("request", (r) => { if (r.method() === "PATCH") patches.push(r.postData()); });
    const chip = (mark, name) => "#skillSuggest .skill-chip:text-is('" + mark + " " + name + "')";
    for (const [word, from, to] of groups) {
      await page.click("#input");
      await page.keyboard.press("Control+A");
      await page.keyboard.type(word);
      await page.waitForSelector(chip("+", word + "-" + from));
      for (let i = from; i < to; i++) {
        await page.click(chip("+", word + "-" + i));
        if (i < 16) await page.waitForSelector(chip("✓", word + "-" + i));
      }
    }
    assert.equal(await page.$eval(chip("✓", "bravo-7"), (b) => b.title), "выбран вручную");
    assert.equal(await page.$eval(chip("✓", "charlie-12"), (b) => b.title), "повод для 12");
    // The 17th click changed nothing.
    assert.equal(await page.$$eval(chip("+", "charlie-16"), (l) => l.length), 1);
    assert.equal(await page.evaluate(() => window.__qyxState.chatSkills.length), 16);
    assert.equal(await page.$$eval("#skillSuggest .skill-chip.on", (l) => l.length), 16);
    await k.waitFor(() => patches.length === 16, 30000, "patches");
    assert.deepEqual(JSON.parse(patches[15]).skills.length, 16);
    const sent = [];
    page.on("request", (r) => { if (r.url().endsWith("/send")) sent.push(JSON.parse(r.postData())); });
    await k.setChat(stack.llm, [k.text("ok")]);
    await page.click("#input");
    await page.keyboard.press("Enter");
    await k.turnOver(page);
    assert.equal(sent[0].skills.length, 16);
    await ctx.close();
  });

  test("slash commands and the palette", async () => {
    const { ctx, page } = await fresh({ pins: { logs: "   \n" } });
    await k.typeAndSend(page, "/help");
    assert.equal(await k.waitToast(page, "/compact — сжать историю · /clear — очистить историю"), "/compact — сжать историю · /clear — очистить историю");
    await k.typeAndSend(page, "/clear");
    await k.waitToast(page, "История очищена");
    assert.equal(await page.$eval("#input", (i) => i.value), "");
    await page.keyboard.press("Control+Shift+P");
    await page.waitForSelector("#cmdModal:not(.hidden)");
    const labels = await page.$$eval("#cmdList .cmd-item", (l) => l.map((x) => x.textContent));
    assert.equal(labels.length, 22);
    assert.deepEqual([labels[0], labels[4], labels[21]], ["Новый чат", "Логи сервера", "Очередь промптов"]);
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === "cmdInput");
    await page.keyboard.type("тема");
    assert.deepEqual(await page.$$eval("#cmdList .cmd-item", (l) => l.map((x) => x.textContent)), ["Тема: Daylight", "Тема: Graphite"]);
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.$eval("#cmdList .cmd-item.sel", (x) => x.textContent), "Тема: Graphite");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.$eval("#cmdList .cmd-item.sel", (x) => x.textContent), "Тема: Daylight");
    await page.fill("#cmdInput", "лог");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#logsModal:not(.hidden)");
    assert.equal(await page.$eval("#logsBody", (x) => x.textContent), "(лог пуст)");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+Shift+P");
    await page.fill("#cmdInput", "zzz");
    assert.equal(await page.$eval("#cmdList", (x) => x.textContent), "Ничего не найдено");
    await page.keyboard.press("Escape");
    // Without a chat.
    await page.evaluate(() => { window.__qyxState.current = null; window.runSlash("clear"); });
    assert.equal(await k.waitToast(page, "Сначала откройте чат"), "Сначала откройте чат");
    await ctx.close();
  });
});

describe("modes", () => {
  test("Ctrl+click cycles simple → YOLO → super → simple, posting yolo then super each step", async () => {
    const { c, ctx, page } = await fresh();
    const posts = [];
    page.on("request", (r) => { const p = new URL(r.url()).pathname; if (/\/(yolo|super)$/.test(p)) posts.push(p.split("/").pop() + " " + r.postData()); });
    const steps = [["Режим: YOLO", "yolo", "⚡", true, false], ["Режим: SUPER", "super", "🚀", false, true], ["Режим: обычный", "simple", "S", false, false]];
    for (const [toastWant, sub, badge, yolo, sup] of steps) {
      posts.length = 0;
      await page.click("#send", { modifiers: ["Control"] });
      await k.waitToast(page, toastWant);
      assert.deepEqual(posts.map((p) => p.split(" ")[0]), ["yolo", "super"]);
      assert.equal(await page.$eval("#send", (b) => b.dataset.sub), sub);
      assert.equal(await page.$eval("#send .send-badge", (b) => b.textContent), badge);
      const chat = await k.srvCall(stack.srv, "GET", "/api/chats/" + c.id);
      assert.deepEqual([!!chat.yolo_enabled, !!chat.super_mode], [yolo, sup]);
    }
    assert.equal(await page.$eval("#send", (b) => b.title), "Отправить · обычный. Ctrl+клик — YOLO → SUPER → обычный.");
    // Ctrl+Enter switches YOLO on; Ctrl+Shift+Enter then switches super on and YOLO off.
    await page.click("#input");
    await page.keyboard.press("Control+Enter");
    await k.waitToast(page, "YOLO включён — без подтверждений");
    await page.keyboard.press("Control+Shift+Enter");
    await k.waitToast(page, "SUPER включён");
    const chat = await k.srvCall(stack.srv, "GET", "/api/chats/" + c.id);
    assert.deepEqual([!!chat.yolo_enabled, !!chat.super_mode], [false, true]);
    await ctx.close();
  });
});

describe("statistics", () => {
  test("formats, cost and context share", async () => {
    // The cost window prices the chat with the session answer's prices: known ones, where the
    // real server has none for the stack's model.
    const session = { session: { tps: 0, tokens: { total: 0 }, context: { limit: 131072 } }, cost: { prices: { hit: 0.07, miss: 0.27, out: 1.1 }, peak: false, tier: "chat", updated_at: "", source: "default", total_usd: 0 } };
    const { ctx, page } = await fresh({ pins: { session } });
    const v = await page.evaluate(() => ({
      cost: window.fmtUsd(window.chatCost({ hit: 900, miss: 100, out: 1000, cost_usd: 0.00119 })),
      usd: [0.0005, 0.005, 0.05, 0].map(window.fmtUsd),
      tok: [999, 1000, 1500000, 2.5e9, "x"].map(window.fmtTok),
      dur: [0, 59400, 61000, 3723000, -5].map(window.fmtDur),
    }));
    assert.deepEqual(v, { cost: "$0.001190", usd: ["$0.00050000", "$0.005000", "$0.0500", "$0.000000"],
      tok: ["999", "1.0K", "1.5M", "2.50B", "0"], dur: ["0с", "59с", "1м 1с", "1ч 2м", "0с"] });
    // Set and read in one go: the periodic loads replace the chat's statistics.
    const fill = () => {
      window.__qyxState.current.stats = { turns: 2, hit: 900, miss: 100, out: 1000, ctx_used: 150000, ctx_limit: 128000, estimated: false, cost_usd: 0.00119 };
      window.renderStatPills();
      window.renderStatsModal();
      const p = document.getElementById("stTokens");
      return { pill: p.textContent, title: p.title, ctx: document.getElementById("scCtxBody").textContent, cost: document.getElementById("scCostBody").textContent };
    };
    const st = await page.evaluate(fill);
    assert.equal(st.pill, "◍ 2 хода · 2.0K tok · 100% ctx");
    assert.ok(st.title.includes("кэш: 90%"), st.title);
    assert.ok(st.ctx.startsWith("100% of context used"), st.ctx);
    assert.ok(st.cost.includes("$0.001190"), st.cost);
    await page.click("#stTokens");
    await page.waitForSelector("#statsModal:not(.hidden)");
    await page.waitForTimeout(1000);
    await page.evaluate(fill);
    await page.screenshot({ path: h.screenshotPath("29/stats-window.png") });
    // The harness points the price page at a closed port.
    await page.click("#priceRefresh");
    await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Цены: "));
    await ctx.close();
  });

  test("the sub-agent chip counts the open chat's running entries, else all of its own, and hides when it has none", async () => {
    let list = [];
    const { ctx, page, c } = await fresh({ pins: { subagents: () => ({ subagents: list }) } });
    const entry = (id, status, parent) => ({ id, parent: parent || c.id, title: "t" + id, role: "r", status, elapsed_ms: 1500, tokens: 3, output: "out", error: "", child_chat_id: "" });
    // Another chat's sub-agents are not this chat's.
    const other = [entry(7, "running", "another"), entry(8, "done", "another")];
    for (const [l, count, hidden] of [[[], "0", true], [other, "0", true], [[entry(1, "done"), entry(2, "done")].concat(other), "2", false],
      [[entry(1, "running"), entry(2, "done"), entry(3, "failed")].concat(other), "1", false]]) {
      list = l;
      await page.evaluate(() => window.refreshSubagents());
      assert.equal(await page.$eval("#subagentChip", (c) => c.classList.contains("hidden")), hidden);
      if (!hidden) assert.equal(await page.$eval("#subagentCount", (c) => c.textContent), count);
    }
    await ctx.close();
  });
});
