// Opening a chat: the history window, event placement, messages, text-written calls and the
// historical work cards.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");
const { ChatRoutes } = require("./lib/chat_routes");
const { until } = require("./lib/manage_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

async function open(routes, opts) {
  const o = opts || {};
  const ctx = await h.newContext(stack.browser);
  const page = await ctx.newPage();
  await routes.install(page);
  page.on("dialog", (d) => (o.dialog ? o.dialog(d) : d.dismiss()));
  await h.openPage(ctx, stack.ui, stack.srv, Object.assign({ page }, o));
  return { ctx, page };
}
const openedChat = (page, id) => page.waitForFunction((i) => window.__qyxState.current && window.__qyxState.current.id === i &&
  document.querySelector("#messages .messages-inner"), id);

const T0 = Date.parse("2026-03-01T10:00:00Z");
const iso = (min) => new Date(T0 + min * 60000).toISOString();
function turns(n) {
  const m = [];
  for (let i = 0; i < n; i++) {
    m.push({ role: "user", content: "вопрос " + i, ts: iso(i * 2) });
    m.push({ role: "assistant", content: "ответ " + i + "\n\n" + "строка\n\n".repeat(6), ts: iso(i * 2 + 1) });
  }
  return m;
}

describe("opening and history window", () => {
  test("20 turns show the last 8 and the sentinel; scrolling up shows 16 with the message kept in place", async () => {
    const r = new ChatRoutes(stack.srv);
    const c = await r.add({ title: "long", messages: turns(20) });
    const { ctx, page } = await open(r, { chat: c.id });
    await openedChat(page, c.id);
    const users = () => page.$$eval("#messages .msg.user", (e) => e.length);
    assert.equal(await users(), 8);
    assert.ok(await page.$("#historySentinel"));
    assert.equal(await page.$eval("#messages .msg.user .bubble", (e) => e.textContent.trim()), "вопрос 12");
    await page.waitForTimeout(500);
    await page.mouse.move(700, 300);
    for (const end = Date.now() + 30000; (await users()) === 8 && Date.now() < end;) {
      await page.mouse.wheel(0, -4000);
      await page.waitForTimeout(100);  // the pace of the wheel, not a wait for the page
    }
    assert.equal(await users(), 16);
    assert.equal(await page.evaluate(() => localStorage.getItem("qyx.lastChat")), c.id);
    assert.equal(await page.evaluate(() => location.hash), "#/chat/" + c.id);
    await ctx.close();
  });

  test("the kept message stays within 4 px when earlier turns load", async () => {
    const r = new ChatRoutes(stack.srv);
    const c = await r.add({ title: "long", messages: turns(20) });
    const { ctx, page } = await open(r, { chat: c.id });
    await openedChat(page, c.id);
    const d = await page.evaluate(async () => {
      const box = document.getElementById("messages");
      window.__qyxScroll.stick = false;
      box.scrollTop = 200;
      await new Promise((res) => setTimeout(res, 50));
      const rows = [...box.querySelectorAll(".msg")];
      const top = box.getBoundingClientRect().top;
      const anchor = rows.find((x) => x.getBoundingClientRect().bottom > top);
      const seq = anchor.dataset.seq;
      const y0 = anchor.getBoundingClientRect().top;
      loadEarlierHistory();
      const y1 = box.querySelector('.msg[data-seq="' + seq + '"]').getBoundingClientRect().top;
      return { y0, y1, users: box.querySelectorAll(".msg.user").length };
    });
    assert.equal(d.users, 16);
    assert.ok(Math.abs(d.y1 - d.y0) <= 4, JSON.stringify(d));
    await ctx.close();
  });

  test("two quick openings render the second only; title, resume chip and a failed read", async () => {
    const r = new ChatRoutes(stack.srv);
    const a = await r.add({ title: "slow", messages: [{ role: "user", content: "A-text", ts: iso(0) }] });
    const b = await r.add({ title: "", pending: "x", messages: [{ role: "user", content: "B-text", ts: iso(0) }] });
    // After the failed read the page opens the last chat, B, which stays paused (no automatic
    // resume): the openings below then go B → A → B, and the late answer for A is the one to drop.
    // B's first read is held until the failed read has been told: the boot's opening of the
    // missing chat then drops B's answer, and B must be opened again.
    let releaseB;
    const gateB = new Promise((res) => { releaseB = res; });
    const { ctx, page } = await open(r, {
      chat: "nosuch", storage: { "qyx.lastChat": b.id, ["qyx.paused." + b.id]: "1" },
      pin: (p) => p.route(new RegExp("/api/chats/" + b.id + "$"), async (route) => { await gateB; route.fallback(); }, { times: 1 }),
    });
    assert.equal(await h.waitToast(page, "Не удалось открыть чат: "), "Не удалось открыть чат: chat not found");
    releaseB();
    await openedChat(page, b.id);
    let release;
    const gate = new Promise((res) => { release = res; });
    await page.route(new RegExp("/api/chats/" + a.id + "$"), async (route) => { await gate; route.fallback(); });
    await page.evaluate(([x, y]) => { openChat(x); openChat(y); }, [a.id, b.id]);
    await openedChat(page, b.id);
    release();
    // The second chat's read goes through the server; once drawn, the first one's late answer
    // must not replace it.
    await page.waitForFunction(() => { const b = document.querySelector("#messages .msg.user .bubble"); return b && b.textContent.trim() === "B-text"; });
    await page.waitForTimeout(400);
    assert.equal(await page.$eval("#messages .msg.user .bubble", (e) => e.textContent.trim()), "B-text");
    // The server names a chat without a title "Новый чат".
    assert.equal(await page.$eval("#chatTitle", (e) => e.textContent), "Новый чат");
    assert.ok(!(await page.$eval("#resume", (e) => e.classList.contains("hidden"))));
    await ctx.close();
  });

  test("on start: the hash, else qyx.lastChat, else the first unpinned chat", async () => {
    const r = new ChatRoutes(stack.srv);
    const a = await r.add({ title: "a", messages: [{ role: "user", content: "hi" }], updated_at: "2026-01-01T00:00:00+00:00" });
    const b = await r.add({ title: "b", messages: [{ role: "user", content: "hi" }], updated_at: "2026-01-02T00:00:00+00:00" });
    const p = await r.add({ title: "pinned", messages: [{ role: "user", content: "hi" }], pinned: true, updated_at: "2026-01-03T00:00:00+00:00" });
    const cases = [
      { storage: { "qyx.lastChat": a.id }, hash: "#/chat/" + b.id, want: b.id },
      { storage: { "qyx.lastChat": a.id }, hash: "", want: a.id },
      { storage: {}, hash: "", want: b.id },
    ];
    for (const c of cases) {
      const ctx = await h.newContext(stack.browser);
      const page = await ctx.newPage();
      await r.install(page);
      await page.goto(stack.ui.url + "/icon.svg");
      await page.evaluate((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, c.storage);
      await page.goto(stack.ui.url + "/?boot=" + encodeURIComponent(stack.srv.url + "|") + c.hash);
      await openedChat(page, c.want);
      assert.notEqual(await page.evaluate(() => window.__qyxState.current.id), p.id);
      await ctx.close();
    }
  });
});

describe("event placement", () => {
  test("turn, timestamps, the last user message, and no user message at all", async () => {
    const msgs = [
      { role: "user", content: "u0", ts: iso(0) }, { role: "assistant", content: "a0", ts: iso(1) },
      { role: "user", content: "u1", ts: iso(10) }, { role: "assistant", content: "a1", ts: iso(11) },
    ];
    const call = (name, turn, ts) => ({ kind: "call", name, id: name, arguments: "{}", turn, ts });
    const events = [call("by_turn", 0, iso(20)), call("by_ts", 99, iso(5)), call("by_last", "x", "garbage")];
    const r = new ChatRoutes(stack.srv);
    const c = await r.add({ title: "ev", messages: msgs, tool_events: events });
    const { ctx, page } = await open(r, { chat: c.id });
    await openedChat(page, c.id);
    const cards = await page.$$eval("#messages .workcard", (els) => els.map((w) => [...w.querySelectorAll(".toolrow")].map((t) => t.dataset.name)));
    assert.deepEqual(cards, [["by_turn", "by_ts"], ["by_last"]]);

    const none = await page.evaluate(() => {
      renderMessages([{ role: "assistant", content: "only" }], [{ kind: "call", name: "lost", turn: 0 }]);
      return document.querySelectorAll("#messages .toolrow").length;
    });
    assert.equal(none, 0);

    // A window starting at message 2 keeps events of turn 2 and shifts them to 0.
    const shifted = await page.evaluate(() => {
      const m = [];
      for (let i = 0; i < 9; i++) m.push({ role: "user", content: "q" + i }, { role: "assistant", content: "a" + i });
      renderMessages(m, [{ kind: "call", name: "early", turn: 0 }, { kind: "call", name: "late", turn: 2 }]);
      const first = document.querySelector("#messages .msg.user");
      const card = first.nextElementSibling;
      return [first.textContent.includes("q1"), [...document.querySelectorAll("#messages .toolrow")].map((t) => t.dataset.name),
        card && card.classList.contains("workcard")];
    });
    assert.deepEqual(shifted, [true, ["late"], true]);
    await ctx.close();
  });
});

describe("messages", () => {
  test("reasoning, compaction wording, timestamps, copy and delete", async () => {
    const now = new Date();
    const r = new ChatRoutes(stack.srv);
    const c = await r.add({ title: "m", messages: [
      { role: "user", content: "q", ts: now.toISOString() },
      { role: "reasoning", content: "думаю", ts: now.toISOString() },
      { role: "compact", content: "Аварийное сжатие (детали сохранены по артефактам): итог" },
      { role: "assistant", content: "ответ", ts: now.toISOString() },
    ] });
    const dialogs = [];
    const { ctx, page } = await open(r, { chat: c.id, storage: { "qyx.reasonOpen": "1" }, dialog: (d) => { dialogs.push(d.message()); d.accept(); } });
    await openedChat(page, c.id);
    const got = await page.evaluate(() => {
      const card = document.querySelector("#messages .workcard");
      return { reasoningInCard: !!card.querySelector(".wstep.reas"), compact: document.querySelector('.toolrow[data-name="compact_history"] .tr-out').textContent };
    });
    assert.ok(got.reasoningInCard);
    assert.ok(got.compact.includes("Сжатие контекста (детали сохранены по артефактам): итог"), got.compact);
    const ts = await page.evaluate(() => {
      const d = new Date();
      const p = (n) => String(n).padStart(2, "0");
      const today = new Date(d.getFullYear(), d.getMonth(), d.getDate(), 9, 5, 7);
      const year = new Date(d.getFullYear(), d.getMonth() === 0 ? 1 : 0, 3, 1, 2, 3);
      const old = new Date(2019, 10, 4, 23, 0, 1);
      return [fmtTs(today.toISOString()), fmtTs(year.toISOString()), p(year.getDate()) + "." + p(year.getMonth() + 1), fmtTs(old.toISOString()), fmtTs("nope"), fmtTs("")];
    });
    assert.deepEqual([ts[0], ts[1], ts[3], ts[4], ts[5]], ["09:05:07", ts[2] + " 01:02:03", "04.11.19 23:00:01", "", ""]);

    await page.click("#messages .msg.assistant .act:text-is('⧉')");
    await page.waitForFunction(() => { const b = document.querySelector("#messages .msg.assistant .act:nth-child(3)"); return b && b.textContent === "✓"; }, null, { timeout: 30000 });
    await page.waitForFunction(() => ![...document.querySelectorAll("#messages .msg.assistant .act")].some((b) => b.textContent === "✓"), null, { timeout: 30000 });

    r.failNext = { match: /DELETE .*\/messages\//, status: 409, text: '{"error":"generation already running"}' };
    await page.click("#messages .msg.user .act:text-is('🗑')");
    await page.waitForFunction((n) => true, 0);
    await until(() => dialogs.length >= 2, 30000, "the second dialog");
    assert.deepEqual(dialogs, ["Удалить это сообщение и все ответы после него?\nДействие нельзя отменить.", "Не удалено: generation already running"]);
    const nav = page.waitForNavigation();
    await page.click("#messages .msg.assistant .act:text-is('🗑')");
    await nav;
    assert.ok(r.calls.includes("DELETE /api/chats/" + c.id + "/messages/3"));
    await openedChat(page, c.id);
    assert.equal(await page.$$eval("#messages .msg.assistant", (e) => e.length), 0);
    await ctx.close();
  });
});

describe("attached images", () => {
  // A 1600 × 1200 picture, as a photo pasted into the composer would be.
  const BIG = "data:image/svg+xml;base64," + Buffer.from(
    '<svg xmlns="http://www.w3.org/2000/svg" width="1600" height="1200"><defs><linearGradient id="g"><stop offset="0" stop-color="#3b82f6"/>' +
    '<stop offset="1" stop-color="#f59e0b"/></linearGradient></defs><rect width="1600" height="1200" fill="url(#g)"/>' +
    '<text x="800" y="640" font-size="160" text-anchor="middle" fill="#fff">1600×1200</text></svg>').toString("base64");

  test("show as thumbnails in the user bubble; a click opens the viewer with the whole image", async () => {
    const r = new ChatRoutes(stack.srv);
    const c = await r.add({ title: "img", messages: [
      { role: "user", content: "что на картинке?", ts: iso(0), images: [BIG] },
      { role: "assistant", content: "градиент", ts: iso(1) },
    ] });
    const { ctx, page } = await open(r, { chat: c.id });
    await openedChat(page, c.id);
    const img = "#messages .msg.user .msg-images img";
    await page.waitForFunction((s) => { const i = document.querySelector(s); return i && i.complete && i.naturalWidth === 1600; }, img);
    await page.screenshot({ path: h.screenshotPath("attached-image.png") });
    const box = await page.$eval(img, (i) => { const b = i.getBoundingClientRect(); return { w: b.width, h: b.height }; });
    assert.ok(box.w <= 160 && box.h <= 120 && box.w > 0, JSON.stringify(box));

    await page.click(img);
    await page.waitForFunction(() => !document.getElementById("imgModal").classList.contains("hidden"));
    assert.equal(await page.$eval("#imgViewer", (i) => i.src), BIG);
    await page.screenshot({ path: h.screenshotPath("attached-image-viewer.png") });
    await ctx.close();
  });
});

describe("text-written calls", () => {
  const B = "\uFF5C\uFF5CDSML\uFF5C\uFF5C";
  const cases = [
    { text: '<tool_call>{"name":"read_file","arguments":{"path":"a"}}</tool_call>', calls: [{ name: "read_file", arguments: '{"path":"a"}' }], left: "" },
    { text: "x <tool_call><function=run_command><parameter=command> ls </parameter></function></tool_call>", calls: [{ name: "run_command", arguments: '{"command":"ls"}' }], left: "x" },
    { text: "<" + B + " calls><" + B + ' invoke name="edit_file"><' + B + ' parameter name="old_string" string="true">old</' + B + " parameter><" + B +
      ' parameter name="new_string">new</' + B + " parameter></" + B + " invoke></" + B + " calls>", calls: [{ name: "edit_file", arguments: '{"old":"old","new":"new"}' }], left: "" },
    { text: "keep <" + B + " calls><" + B + ' invoke name="x">', calls: [], left: "keep <" + B + " calls><" + B + ' invoke name="x">' },
  ];
  test("the three forms parse; an unclosed DSML block stops the scan", async () => {
    const r = new ChatRoutes(stack.srv);
    const c = await r.add({ title: "calls", messages: [{ role: "user", content: "q" }, { role: "assistant", content: cases[0].text }] });
    const { ctx, page } = await open(r, { chat: c.id });
    await openedChat(page, c.id);
    for (const k of cases) {
      const got = await page.evaluate((t) => parseTextToolCalls(t), k.text);
      assert.deepEqual(got, { text: k.left, calls: k.calls });
    }
    assert.equal(await page.$eval("#messages .msg.assistant .bubble", (e) => e.textContent.trim()), "(вызов инструмента)");
    const row = await page.$eval("#messages .workcard .toolrow", (t) => [t.dataset.name, !!t.dataset.done, t.querySelector(".tr-status").textContent]);
    assert.deepEqual(row, ["read_file", true, "история"]);
    await ctx.close();
  });
});

describe("historical cards", () => {
  test("an interrupted call, the last 8 of 12 steps, the duration, statistics and a repeated note", async () => {
    const ev = [];
    for (let i = 0; i < 11; i++) {
      ev.push({ kind: "call", name: "grep", id: "c" + i, arguments: '{"pattern":"p' + i + '"}', turn: 0, ts: iso(i) });
      ev.push({ kind: "result", name: "grep", id: "c" + i, ok: true, preview: '{"matches":[]}', elapsed_ms: 1000, turn: 0, ts: iso(i) });
    }
    ev.push({ kind: "call", name: "run_command", id: "lost", arguments: '{"command":"sleep 9"}', turn: 0, ts: iso(12) });
    ev.push({ kind: "turn_stats", hit: 800, miss: 200, out: 500, requests: 3, cost_usd: 0.01, turn: 0 });
    const ev2 = [{ kind: "summary", text: "same", turn: 2 }, { kind: "summary", text: "same", turn: 2 }, { kind: "turn_stats", hit: 0, miss: 10, out: 0, requests: 1, cost_usd: 0, turn: 2 }];
    const r = new ChatRoutes(stack.srv);
    const c = await r.add({ title: "cards", messages: [{ role: "user", content: "q", ts: iso(0) }, { role: "assistant", content: "a" },
      { role: "user", content: "q2", ts: iso(30) }, { role: "assistant", content: "a2" }, { role: "user", content: "q3", ts: iso(40) }],
      tool_events: ev.concat(ev2) });
    const { ctx, page } = await open(r, { chat: c.id, storage: { "qyx.usdRate": "92,5" } });
    await openedChat(page, c.id);
    const cards = await page.$$eval("#messages .workcard", (els) => els.map((w) => ({
      rows: w.querySelectorAll(".wstep").length, more: (w.querySelector(".wc-more") || {}).textContent || "",
      stats: w.querySelector(".wc-stats").textContent, meta: w.querySelector(".wc-meta").textContent,
      foot: [...w.querySelectorAll(".wc-fi")].map((f) => f.textContent), tip: (w.querySelector(".wc-foot") || {}).title || "",
      err: (w.querySelector(".toolrow.err .ln-text") || {}).textContent || "", count: w.querySelector(".wc-count").textContent })));
    assert.equal(cards.length, 2, "a turn without steps has no card");
    assert.equal(cards[0].rows, 8);
    assert.equal(cards[0].more, "Показать ещё 4 выше (скрыто 4)");
    assert.equal(cards[0].count, "12 шагов");
    assert.equal(cards[0].stats, "◍ 1.5K tok · ₽0.93 ($0.0100)");
    assert.ok(cards[0].meta.endsWith(" · ⏱ 11с"), cards[0].meta);
    assert.deepEqual(cards[0].foot, ["◍ 1.5K tok", "кэш 80%", "3 req", "≈ ₽0.93", "⏱ 11с"]);
    assert.equal(cards[0].tip, "Токены: 1500 · кэш: 80% · запросов: 3 · стоимость: $0.010000 / ₽0.93 · время: 11с");
    assert.equal(cards[0].err, "прервано: результат инструмента не сохранился (таймаут/обрыв/перезапуск)");
    assert.equal(cards[1].rows, 1);
    assert.equal(cards[1].stats, "◍ 10 tok · ₽0.00");
    assert.ok(cards[1].foot.includes("локально"));

    await page.click("#messages .workcard .wc-head");
    await page.click("#messages .workcard .toolrow.err .tr-head");
    await page.$eval("#messages .workcard", (e) => e.scrollIntoView());
    await page.screenshot({ path: h.screenshotPath("../28/historical-card.png") });
    await page.click("#messages .workcard .wc-more");
    assert.equal(await page.$eval("#messages .workcard", (w) => w.querySelectorAll(".wstep").length), 12);
    await ctx.close();
  });
});

describe("automatic look-ups", () => {
  test("a stored project map cut to the record's bound still draws its line and its graph", async () => {
    const msgs = [{ role: "user", content: "где сборка?", ts: iso(0) }, { role: "assistant", content: "там", ts: iso(1) }];
    // As the server stores a map larger than its bound: the first nodes, the edges between them, and `cut`.
    const nodes = [{ id: "f:a.py", kind: "file", path: "a.py", file: "a.py", label: "a.py" }];
    for (let i = 0; i < 5; i++) nodes.push({ id: "s:a.py:" + i, kind: "fn", path: "a.py#f" + i, file: "a.py", label: "f" + i });
    const edges = nodes.slice(1).map((n) => ({ from: "f:a.py", kind: "defines", to: n.id }));
    const map = { edges, mode: "symbols", nodes, ok: true, cut: 1830 };
    const rec = (name, preview) => ({ kind: "result", name, auto: true, id: "auto-" + name, ok: true, preview: JSON.stringify(preview), ts: iso(0) });
    const events = [rec("aoci_query", { results: [{ path: "b.py", score: 1 }], empty: false, cut: 2 }), rec("aoci_graph", map)];
    const r = new ChatRoutes(stack.srv);
    const c = await r.add({ title: "map", messages: msgs, tool_events: events });
    const { ctx, page } = await open(r, { chat: c.id });
    await openedChat(page, c.id);
    assert.match(await page.$eval("#messages .auto-work", (e) => e.textContent), /AOCI MAP · 8 nodes · 6 edges/);
    await page.click("#messages .auto-work button");
    await page.waitForFunction(() => window.__qyxGraphFx.peek().open);
    assert.equal(await page.evaluate(() => window.__qyxGraphFx.peek().nodes.length), 8);
    await ctx.close();
  });
});
