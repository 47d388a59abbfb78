// What a new user met on the road through the page: the top-bar title after a turn, what a pause,
// a stop and a transport stop offer (and what the automatic resume does after each), the speed
// chip's rate, the project chip and the composer, links in the user's bubble, counts with their
// nouns, the settings help's ports, the layout's geometry, and the icons' font.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");
const b = require("./lib/board_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

// The turn requests of the page answered with a body the test feeds: `__feed(name, data)` sends
// one event, `__close()` ends the body, and an abort of the request fails the read as the network
// does. `__turnUrls` lists the turn requests.
async function feedTurns(page) {
  await page.evaluate(() => {
    const enc = new TextEncoder();
    window.__turnUrls = [];
    window.__qyxTurnFetch = (url, init) => {
      window.__turnUrls.push(new URL(url).pathname);
      let ctl;
      const body = new ReadableStream({ start(c) { ctl = c; } });
      window.__feed = (name, d) => ctl.enqueue(enc.encode("event: " + name + "\ndata: " + JSON.stringify(Object.assign({ type: name }, d || {})) + "\n\n"));
      window.__close = () => ctl.close();
      init.signal.addEventListener("abort", () => { try { ctl.error(new DOMException("aborted", "AbortError")); } catch (e) { /* the page left the body */ } });
      return Promise.resolve(new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } }));
    };
  });
}
const turnCount = (page) => page.evaluate(() => window.__turnUrls.length);
async function startTurn(page, start) {
  const n = await turnCount(page);
  await start();
  await page.waitForFunction((m) => window.__turnUrls.length > m && window.__qyxState.streaming, n);
}
const sendTurn = (page) => startTurn(page, () => page.evaluate(() => { window.__qyxState.current.active = false; window.send({ text: "вопрос" }); }));
const feed = (page, name, d) => page.evaluate(([n, x]) => window.__feed(n, x), [name, d]);

// The chat's answers (the chat and its meta view) with the states a running or stopped turn gives
// laid over them: `says` is changed by the test as the turn goes.
async function layState(page, id, says) {
  await page.route(new RegExp("/api/chats/" + id + "(/meta)?$"), async (r) => {
    if (r.request().method() !== "GET") return r.fallback();
    try {
      const res = await r.fetch();
      const body = Object.assign(await res.json(), says);
      return await r.fulfill({ response: res, body: JSON.stringify(body) });
    } catch (e) {
      if (page.isClosed() || /disposed|closed/i.test(String(e && e.message))) return undefined;
      throw e;
    }
  });
}
// The server says its turn is over once the user's stop reaches it: `stopped` is laid over its
// answers from the stop's request on, and its closing event `terminal` (when given) comes then,
// before the page's own abort.
const onStop = (page, says, stopped, terminal) => page.route(/\/(cancel|unlock)$/, async (r) => {
  Object.assign(says, stopped);
  if (terminal) await feed(page, "terminal", terminal).catch(() => {});
  return r.fallback();
});
// A new chat open in a page whose turns the test feeds, and a turn sent in it.
async function sentTurn() {
  const c = await k.createChat(stack.srv);
  const says = {};
  const { ctx, page } = await k.openTurnPage(stack, { chat: c.id, route: (p) => layState(p, c.id, says) });
  await feedTurns(page);
  await sendTurn(page);
  return { c, says, ctx, page };
}
const offer = (page) => page.evaluate(() => ({ chip: !document.getElementById("resume").classList.contains("hidden"), mode: document.getElementById("send").dataset.mode }));
const waitOffer = (page, want) => page.waitForFunction((w) => {
  const chip = !document.getElementById("resume").classList.contains("hidden");
  return chip === w && document.getElementById("send").dataset.mode === (w ? "resume" : "send");
}, want);
const marks = (page, id) => page.evaluate((i) => {
  const s = window.__qyxState;
  return { paused: s.pausedChats[i] || null, timer: !!s.autoResumeTimers[i], tried: !!s.autoResumeTried[i], stored: localStorage.getItem("qyx.paused." + i) };
}, id);

describe("after a pause, a stop and a transport stop", () => {
  // name, the user's stop (the send button's modifiers, or none), the server's `terminal` for that
  // stop, and whether the chat can be continued afterwards.
  const CASES = [
    ["pause", ["Shift"], { reason: "ui", code: "ui_stop", retryable: false, can_resume: true }, true],
    ["pause whose stop broke the model's stream", ["Shift"], { reason: "transport", code: "transport", retryable: true, can_resume: true }, true],
    ["stop", [], { reason: "ui", code: "ui_stop", retryable: false, can_resume: true }, false],
    ["transport stop", null, { reason: "transport", code: "llm_stream", retryable: true, can_resume: true }, true],
  ];
  for (const [name, modifiers, terminal, resumable] of CASES) {
    test(name + ": the Continue chip only when the chat can be continued, never during the turn", async () => {
      const { c, says, ctx, page } = await sentTurn();
      await feed(page, "text", { content: "часть ответа" });
      // The server's view of a running turn: active, with the prompt as its unfinished text.
      Object.assign(says, { active: true, pending: "вопрос", can_resume: false });
      await page.evaluate(() => window.syncChatMeta());
      assert.deepEqual(await offer(page), { chip: false, mode: "stop" });

      const stopped = { active: false, pending: "", can_resume: resumable };
      if (modifiers) {
        await onStop(page, says, stopped, terminal);
        await page.click("#send", { modifiers });
      } else {
        await feed(page, "terminal", terminal);
        Object.assign(says, stopped);
      }
      await k.turnOver(page);
      await waitOffer(page, resumable);
      const m = await marks(page, c.id);
      if (modifiers && modifiers.length) {
        await k.waitToast(page, "Пауза — можно продолжить кнопкой ⟳");
        assert.deepEqual(m, { paused: "ui", timer: false, tried: false, stored: "1" });
      } else if (modifiers) {
        await k.waitToast(page, "Чат остановлен принудительно");
        assert.equal(m.timer, false);
      } else {
        assert.equal(m.timer, true);
      }
      await ctx.close();
    });
  }

  test("a paused chat is not resumed on opening, after a reload too; Continue resumes it and ends the pause", async () => {
    const { c, says, ctx, page } = await sentTurn();
    await onStop(page, says, { active: false, pending: "", can_resume: true });
    await page.click("#send", { modifiers: ["Shift"] });
    await k.turnOver(page);
    await waitOffer(page, true);
    await page.close();

    const again = await k.openTurnPage(stack, { ctx, chat: c.id, route: (p) => layState(p, c.id, says) });
    const p2 = again.page;
    await waitOffer(p2, true);
    // The opening decided against an automatic resume: the chat is marked paused, not tried.
    assert.deepEqual(await marks(p2, c.id), { paused: "ui", timer: false, tried: false, stored: "1" });
    await feedTurns(p2);
    await startTurn(p2, () => p2.click("#resume"));
    assert.deepEqual(await p2.evaluate(() => window.__turnUrls), ["/api/chats/" + c.id + "/resume"]);
    assert.deepEqual(await offer(p2), { chip: false, mode: "stop" });
    Object.assign(says, { active: true, can_resume: false });
    await feed(p2, "text", { content: "продолжение" });
    Object.assign(says, { active: false });
    await feed(p2, "done", {});
    await k.turnOver(p2);
    await waitOffer(p2, false);
    assert.equal((await marks(p2, c.id)).stored, null);
    await ctx.close();
  });

  test("the user's Continue and pause drop the retry a transport stop had scheduled", async () => {
    const { c, says, ctx, page } = await sentTurn();
    await feed(page, "terminal", { reason: "transport", code: "llm_stream", retryable: true, can_resume: true });
    Object.assign(says, { active: false, pending: "", can_resume: true });
    await k.turnOver(page);
    await waitOffer(page, true);
    assert.equal((await marks(page, c.id)).timer, true);
    await startTurn(page, () => page.click("#resume"));
    assert.equal((await marks(page, c.id)).timer, false);
    await onStop(page, says, { active: false, pending: "", can_resume: true });
    await page.click("#send", { modifiers: ["Shift"] });
    await k.turnOver(page);
    await waitOffer(page, true);
    assert.deepEqual(await marks(page, c.id), { paused: "ui", timer: false, tried: false, stored: "1" });
    await ctx.close();
  });
});

describe("the end of a turn", () => {
  test("the top bar takes the title the server gave the chat from its first prompt", async () => {
    await k.reset(stack.llm, [k.text("Ответ.")]);
    const c = await k.createChat(stack.srv, { title: "Новый чат" });
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    assert.equal(await page.$eval("#chatTitle", (e) => e.textContent), "Новый чат");
    await k.typeAndSend(page, "Перескажи notes.txt");
    await k.turnOver(page);
    const listed = (await k.srvCall(stack.srv, "GET", "/api/chats")).chats.find((x) => x.id === c.id).title;
    assert.notEqual(listed, "Новый чат");
    await page.waitForFunction((t) => document.getElementById("chatTitle").textContent === t && window.__qyxState.current.title === t, listed);
    await ctx.close();
  });

  test("the speed chip gives the rate over a second of streaming at least, never over one gap", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id, clock: true });
    await feedTurns(page);
    await page.evaluate(() => {
      window.__speeds = [];
      new MutationObserver(() => window.__speeds.push(document.getElementById("genSpeed").textContent))
        .observe(document.getElementById("genSpeed"), { childList: true, characterData: true, subtree: true });
    });
    await sendTurn(page);
    // Page time after the send, the event, and the chip then. The server's own `tps` is what a
    // single gap gives (2 tokens 1 ms apart, a whole answer in a millisecond).
    const STEPS = [
      [100, "speed", { tps: 2000, completion_tokens: 2 }, "20.0 tok/s"],   // under a second: the turn's whole time
      [500, "speed", { tps: 24, completion_tokens: 12 }, "20.0 tok/s"],
      [500, "speed", { tps: 21, completion_tokens: 22 }, "20.0 tok/s"],    // a second of streaming
      [1000, "speed", { tps: 60, completion_tokens: 42 }, "20.0 tok/s"],   // the last second
      [0, "stats", { tps: 37000, completion_tokens: 42, generate_ms: 1 }, "20.0 tok/s"],
    ];
    for (const [ms, name, d, want] of STEPS) {
      if (ms) await page.clock.runFor(ms);
      const painted = await page.evaluate(() => window.__speeds.length);
      await feed(page, name, d);
      await page.waitForFunction((n) => window.__speeds.length > n, painted);
      assert.equal(await page.$eval("#genSpeed", (g) => g.textContent), want, name + " " + JSON.stringify(d));
    }
    await feed(page, "done", {});
    await k.turnOver(page);
    assert.equal(await page.$eval("#genSpeed", (g) => g.textContent + "|" + g.className), "20.0 tok/s|pill idle");
    const shown = await page.evaluate(() => window.__speeds.map((t) => parseFloat(t)).filter((v) => v > 0));
    assert.ok(shown.length && shown.every((v) => v === 20), JSON.stringify(shown));
    await ctx.close();
  });
});

describe("the composer and the bubbles", () => {
  test("a project folder goes to the chat only: the empty composer stays empty and the prompt is sent as typed", async () => {
    await k.reset(stack.llm, [k.text("Готово.")]);
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    const dir = fs.mkdtempSync(path.join(stack.root, "proj-"));
    b.handleDialogs(page, (d) => (d.type() === "prompt" ? dir : false));
    await page.click("#projectChip");
    await page.waitForFunction((d) => window.__qyxState.current.project_path === d, dir);
    assert.equal(await page.$eval("#input", (x) => x.value + "|" + x.textContent), "|");
    const sent = [];
    page.on("request", (r) => { if (r.method() === "POST" && r.url().endsWith("/send")) sent.push(JSON.parse(r.postData()).message); });
    await k.typeAndSend(page, "Прочитай notes.txt");
    await k.turnOver(page);
    assert.deepEqual(sent, ["Прочитай notes.txt"]);
    assert.equal((await b.chat(stack.srv, c.id)).title.startsWith("Прочитай notes.txt"), true);
    await ctx.close();
  });

  test("a link in the user's bubble is as readable as its text, in both themes", async () => {
    const c = await k.createChat(stack.srv);
    for (const theme of ["light", "graphite"]) {
      const { ctx, page } = await k.openTurnPage(stack, { chat: c.id, storage: { "qyx.theme": theme } });
      const r = await page.evaluate(() => {
        const bubble = window.addMessage("user", "см. https://example.org/doc и [тут](https://example.org/x)", [], false, 0, null, false);
        const rgb = (s) => (s.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
        const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
          .reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
        const contrast = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
        const css = getComputedStyle(document.documentElement);
        const ends = ["--user-a", "--user-b"].map((v) => { const t = document.createElement("i"); t.style.color = css.getPropertyValue(v); document.body.appendChild(t); const c = rgb(getComputedStyle(t).color); t.remove(); return c; });
        const links = [...bubble.querySelectorAll("a")];
        return { n: links.length, worst: Math.min(...links.flatMap((a) => ends.map((e) => contrast(rgb(getComputedStyle(a).color), e)))) };
      });
      assert.equal(r.n, 2);
      assert.ok(r.worst >= 4.5, theme + ": contrast " + r.worst.toFixed(2));
      await ctx.close();
    }
  });
});

describe("counts and the settings help", () => {
  test("every count takes the Russian form of its number", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    const forms = await page.evaluate(() => [0, 1, 2, 4, 5, 11, 12, 14, 21, 22, 25, 101, 111, 1.5].map((n) => window.fmtCount(n, "ход", "хода", "ходов")));
    assert.deepEqual(forms, ["0 ходов", "1 ход", "2 хода", "4 хода", "5 ходов", "11 ходов", "12 ходов", "14 ходов", "21 ход", "22 хода", "25 ходов", "101 ход", "111 ходов", "1.5 хода"]);
    const shown = await page.evaluate(() => {
      const out = [];
      for (const turns of [1, 3, 5]) {
        window.__qyxState.current.stats = { turns };
        window.renderStatPills();
        out.push(document.getElementById("stTokens").textContent.split(" · ")[0]);
      }
      const w = window.makeWorkCard();
      for (let i = 0; i < 2; i++) { const r = document.createElement("div"); r.className = "toolrow"; w.steps.push(r); window.renderWorkList(w); out.push(w.count.textContent); }
      return out;
    });
    assert.deepEqual(shown, ["◍ 1 ход", "◍ 3 хода", "◍ 5 ходов", "1 шаг", "2 шага"]);
    await ctx.close();
  });

  test("the server pane's help names the server's port and the UI port in use", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await page.click("#settings");
    await page.waitForSelector("#pane-server:not(.hidden)");
    // The UI address comes from the client's info route.
    await page.waitForFunction(() => document.getElementById("hintUiBind").textContent !== "…");
    const hints = await page.$$eval("#pane-server .hint", (hs) => hs.map((x) => x.textContent).filter((t) => /внешний-IP|раздаёт/.test(t)));
    const srvPort = new URL(stack.srv.url).port;
    const uiPort = new URL(stack.ui.url).port;
    assert.deepEqual(hints, [
      "Для удалённого теста: http://<внешний-IP>:" + srvPort + " (по умолчанию localhost). Из той же LAN внешний IP обычно не работает (NAT loopback) — используйте LAN-IP сервера.",
      "Клиент раздаёт этот GUI только на этом ПК (127.0.0.1:" + uiPort + "). Сервер может быть удалённым.",
    ]);
    await ctx.close();
  });
});

describe("layout", () => {
  const box = (page, sel) => page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height }; });

  test("the main column starts where the chat list ends", async () => {
    const c = await k.createChat(stack.srv, { title: "Колонки" });
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await page.screenshot({ path: h.screenshotPath("road-columns.png"), animations: "disabled" });
    const side = await box(page, ".sidebar");
    const main = await box(page, ".main");
    assert.ok(Math.abs(main.left - side.right) <= 0.5, JSON.stringify({ side, main }));
    await ctx.close();
  });

  test("the chat row menu keeps each entry on one line inside its box", async () => {
    const c = await k.createChat(stack.srv, { title: "Меню" });
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await page.hover('#chatList .item[data-id="' + c.id + '"]');
    await page.click('#chatList .item[data-id="' + c.id + '"] .item-menu');
    await page.waitForSelector(".chat-menu");
    await page.screenshot({ path: h.screenshotPath("road-chat-menu.png"), animations: "disabled" });
    const g = await page.evaluate(() => {
      const m = document.querySelector(".chat-menu").getBoundingClientRect();
      return [...document.querySelectorAll(".chat-menu .menu-item")].map((b) => {
        const r = b.getBoundingClientRect();
        const line = parseFloat(getComputedStyle(b).lineHeight) || 20;
        const t = document.createRange();
        t.selectNodeContents(b);
        return { label: b.textContent, lines: t.getClientRects().length, inside: r.left >= m.left && r.right <= m.right && r.bottom <= m.bottom + 0.5, fits: b.scrollWidth <= b.clientWidth, tall: r.height < 2 * line };
      });
    });
    assert.deepEqual(g.map((x) => x.label), ["Закрепить", "Тег чата…", "Переименовать", "Форк", "Экспорт JSON", "В архив"]);
    for (const x of g) assert.deepEqual(x, { label: x.label, lines: 1, inside: true, fits: true, tall: true });
    await ctx.close();
  });

  test("no pane of the settings runs under the close button; the archive shows its chats clear of it", async () => {
    const gone = await k.createChat(stack.srv, { title: "В архиве" });
    await k.srvCall(stack.srv, "DELETE", "/api/chats/" + gone.id);
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await page.click("#settings");
    for (const tab of ["server", "theme", "tools", "files", "mcp", "plugins", "skills", "services", "archive"]) {
      await page.click('#settingsModal .settings-tabs .tab[data-tab="' + tab + '"]');
      await page.waitForSelector("#pane-" + tab + ":not(.hidden)");
      if (tab === "archive") {
        await page.waitForSelector("#archiveList .archive-row");
        await page.screenshot({ path: h.screenshotPath("road-archive-pane.png"), animations: "disabled" });
      }
      const hit = await page.evaluate((t) => {
        const x = document.getElementById("settingsClose").getBoundingClientRect();
        const over = (r) => r.width > 0 && r.height > 0 && r.left < x.right && r.right > x.left && r.top < x.bottom && r.bottom > x.top;
        const out = [];
        const walk = document.createTreeWalker(document.getElementById("pane-" + t), NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          if (!n.textContent.trim()) continue;
          const range = document.createRange();
          range.selectNodeContents(n);
          if ([...range.getClientRects()].some(over)) out.push(n.textContent.trim().slice(0, 40));
        }
        for (const e of document.querySelectorAll("#pane-" + t + " input, #pane-" + t + " select, #pane-" + t + " button, #pane-" + t + " textarea")) if (over(e.getBoundingClientRect())) out.push("<" + e.tagName + " " + e.id + ">");
        return out;
      }, tab);
      assert.deepEqual(hit, [], tab);
    }
    await ctx.close();
  });
});

describe("icons", () => {
  test("the page's icons are drawn by a font, not as missing-glyph boxes", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    const w = await page.evaluate(async () => {
      const width = (t) => {
        const s = document.createElement("span");
        s.style.cssText = "font-size: 40px; position: absolute; white-space: nowrap";
        s.textContent = t;
        document.body.appendChild(s);
        const v = s.getBoundingClientRect().width;
        s.remove();
        return v;
      };
      await document.fonts.ready;
      // U+10FFFD is a private-use code point at the very end of Unicode: no font draws it.
      return { missing: width("\u{10FFFD}"), icons: Object.fromEntries(["🗑", "📁", "🔧", "⏱", "⏹"].map((t) => [t, width(t)])) };
    });
    for (const [icon, v] of Object.entries(w.icons)) assert.ok(v > w.missing * 1.2, icon + " " + v + " vs missing " + w.missing);
    await ctx.close();
  });
});
