// The page's event-stream reader over bodies made in the page: every wire form of one event
// list gives the same DOM; the events' own effects.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");

let stack;
let page;
let ctx;
let chat;
before(async () => {
  stack = await h.startStack();
  chat = await k.createChat(stack.srv);
  ({ ctx, page } = await k.openTurnPage(stack, { chat: chat.id }));
});
after(async () => { if (stack) await stack.stop(); });

const EVENTS = [
  ["config", { type: "config", source: "heuristic", packs: ["core"], mcp: [], agent_mode: "simple" }],
  ["text", { type: "text", content: "Сначала " }],
  ["text", { type: "text", content: "гляну." }],
  ["note", { type: "note", content: "Сначала гляну." }],
  ["tool_call", { type: "tool_call", id: "c1", name: "read_file", arguments: '{"path":"a.txt"}', ts: "2026-03-01T10:00:00Z" }],
  ["tool_result", { type: "tool_result", id: "c1", name: "read_file", ok: true, preview: "строка", elapsed_ms: 12, ts: "2026-03-01T10:00:01Z" }],
  ["blackbox_summary", { type: "blackbox_summary", text: "сводка", files: ["b.txt"] }],
  ["overflow_recovery", { type: "overflow_recovery", dropped: 3 }],
  ["mystery", { type: "mystery", content: "не для страницы" }],
  ["text", { type: "text", content: "Ответ: **готово**." }],
  ["done", { type: "done" }],
];
const lf = (evs) => evs.map(([n, d]) => "event: " + n + "\ndata: " + JSON.stringify(d) + "\n\n").join("");
const NON_JSON = "event: text\ndata: {not json\n\n";
const FORMS = [
  ["server LF form", (s) => [s]],
  ["CR LF", (s) => [s.replace(/\n/g, "\r\n")]],
  ["split at every byte", (s) => [...Buffer.from(s)].map((b) => [b])],
  ["data: without its blank", (s) => [s.replace(/data: /g, "data:")]],
  ["CR LF split at every byte", (s) => [...Buffer.from(s.replace(/\n/g, "\r\n"))].map((b) => [b])],
];

// Runs one turn whose body is `chunks` (strings or byte lists) and returns what it painted.
async function runBody(chunks) {
  return page.evaluate(async (chs) => {
    const enc = new TextEncoder();
    window.__qyxTurnFetch = () => Promise.resolve(new Response(new ReadableStream({
      start(c) { for (const x of chs) c.enqueue(typeof x === "string" ? enc.encode(x) : new Uint8Array(x)); c.close(); },
    }), { status: 200, headers: { "Content-Type": "text/event-stream" } }));
    document.querySelectorAll("#messages .messages-inner > *").forEach((n) => n.remove());
    window.__qyxState.current.active = false;
    await window.send({ text: "вопрос" });
    delete window.__qyxTurnFetch;
    const card = document.querySelector(".workcard") || document.createElement("div");
    const bubbles = [...document.querySelectorAll("#messages .msg.assistant .bubble")];
    return {
      notes: [...card.querySelectorAll(".wnote")].map((n) => n.textContent.trim()),
      rows: [...card.querySelectorAll(".toolrow")].map((r) => r.dataset.name + ":" + r.className.split(" ").filter((c) => c === "ok" || c === "err").join("")),
      bubble: bubbles[bubbles.length - 1].innerHTML.trim(),
      changed: window.__qyxState.changed.slice(),
      text: document.getElementById("messages").textContent.includes("не для страницы") || document.getElementById("messages").textContent.includes("not json"),
    };
  }, chunks.map((c) => (typeof c === "string" ? c : [...c])));
}

describe("the event-stream reader", () => {
  test("every wire form of one event list gives the same DOM", async () => {
    const wire = lf(EVENTS.slice(0, 9)) + NON_JSON + lf(EVENTS.slice(9));
    const want = await runBody([lf(EVENTS)]);
    assert.deepEqual(want.notes.filter((n) => !n.startsWith("🧾")), ["Сначала гляну."]);
    assert.ok(want.notes.some((n) => n === "🧾 сводка"), JSON.stringify(want.notes));
    assert.deepEqual(want.rows.filter((r) => r.startsWith("read_file")), ["read_file:ok"]);
    assert.match(want.bubble, /Ответ: <strong>готово<\/strong>\./);
    assert.deepEqual(want.changed, ["b.txt"]);
    assert.equal(want.text, false);
    for (const [name, form] of FORMS) {
      const got = await runBody(form(wire));
      assert.deepEqual(got, want, name);
    }
  });

  test("parseSSE: names, data lines, defaults", async () => {
    const rows = await page.evaluate(() => {
      const out = [];
      for (const b of ["event: a\ndata: 1", "data: {\"x\":1}", "event: b\ndata: [1,\ndata: 2]", "event: c", "event: d\ndata:   {bad", ": comment\nevent:e\ndata:\"s\""]) {
        let got = null;
        window.parseSSE(b, (n, v) => { got = [n, v]; });
        out.push(got);
      }
      return out;
    });
    assert.deepEqual(rows, [["a", 1], ["message", { x: 1 }], ["b", [1, 2]], null, ["d", { raw: "{bad" }], ["e", "s"]]);
  });
});

describe("events", () => {
  test("chat_image adds a thumbnail that opens the viewer; speed paints genSpeed", async () => {
    const png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    const got = await runBody([lf([
      ["speed", { type: "speed", tps: 42.26 }],
      ["chat_image", { type: "chat_image", name: "a.png", uri: png, url: "/api/chats/" + chat.id + "/images/a.png" }],
      ["chat_image", { type: "chat_image", name: "b.png", uri: png }],
      ["text", { type: "text", content: "ok" }],
      ["done", { type: "done" }],
    ])]);
    assert.equal(got.bubble.includes("ok"), true);
    const imgs = await page.$$eval(".workcard .turn-images img", (l) => l.map((i) => i.getAttribute("src")));
    assert.deepEqual(imgs, [stack.srv.url + "/api/chats/" + chat.id + "/images/a.png", png]);
    assert.equal(await page.$eval("#genSpeed", (g) => g.textContent), "42.3 tok/s");
    await page.click(".workcard .turn-images img:nth-child(2)", { force: true }).catch(() => {});
    await page.evaluate(() => document.querySelectorAll(".workcard .turn-images img")[1].click());
    await page.waitForFunction(() => !document.getElementById("imgModal").classList.contains("hidden"));
    await page.evaluate(() => document.getElementById("imgModal").classList.add("hidden"));
    const speeds = await page.evaluate(() => {
      const out = [];
      window.setGenSpeed(0, true); out.push(document.getElementById("genSpeed").textContent);
      window.setGenSpeed(0, false); out.push(document.getElementById("genSpeed").textContent);
      window.setGenSpeed(7.04, false); out.push(document.getElementById("genSpeed").textContent);
      return out;
    });
    assert.deepEqual(speeds, ["… tok/s", "0 tok/s", "7.0 tok/s"]);
  });

  test("terminal: the stop card, the toast, the resume chip and the error mark", async () => {
    const cases = [
      [{ reason: "timeout", code: "llm_timeout", last_step: 3, last_tool: "read_file", hint: "Подождите", can_resume: true }, true, true],
      [{ reason: "budget", code: "max_steps", last_tool: "none", can_resume: false }, false, false],
      [{}, true, true],
    ];
    for (const [d, chip, error] of cases) {
      await runBody([lf([["text", { type: "text", content: "часть" }], ["terminal", Object.assign({ type: "terminal" }, d)]])]);
      const v = await page.evaluate(() => {
        const rows = [...document.querySelectorAll("#messages .msg.assistant")];
        const row = rows[rows.length - 1];
        return { text: row.querySelector(".bubble").textContent, html: row.querySelector(".bubble").innerHTML, error: row.classList.contains("error"),
          chip: !document.getElementById("resume").classList.contains("hidden"), toast: document.getElementById("toast").textContent,
          canResume: window.__qyxState.current.can_resume };
      });
      const reason = d.reason || "transport";
      const code = d.code || reason;
      assert.ok(v.text.startsWith("⏹ Ход завершён"), v.text);
      assert.ok(v.html.includes("Причина: <code>" + reason + "</code> · код: <code>" + code + "</code>"), v.html);
      if (d.last_step) assert.ok(v.html.includes("Последний шаг: <strong>3</strong> · инструмент: <code>read_file</code>"), v.html);
      if (d.hint) assert.ok(v.text.includes("Подождите"));
      assert.ok(!v.text.includes("инструмент: none"));
      assert.equal(v.toast, "Ход завершён: " + reason + " / " + code);
      assert.equal(v.chip, chip, JSON.stringify(d));
      assert.equal(v.canResume, chip);
      assert.equal(v.error, error, JSON.stringify(d));
    }
    await page.screenshot({ path: h.screenshotPath("29/stop-card.png") });
    await page.evaluate(() => { window.clearResumeUi(); });
  });

  test("terminal of an answer the store refused: the answer stays above the card, marked, and nothing resumes by itself", async () => {
    const hint = "Ответ получен, но не сохранён: освободите место и нажмите «Продолжить».";
    await runBody([lf([["text", { type: "text", content: "Весь **ответ**." }],
      ["terminal", { type: "terminal", reason: "store", code: "save_failed", error: "chat save failed", retryable: false, can_resume: true, hint }]])]);
    const v = await page.evaluate(() => {
      const rows = [...document.querySelectorAll("#messages .msg.assistant")];
      const row = rows[rows.length - 1];
      return { text: row.querySelector(".bubble").textContent, error: row.classList.contains("error"),
        chip: !document.getElementById("resume").classList.contains("hidden"), timers: Object.keys(window.__qyxState.autoResumeTimers) };
    });
    assert.ok(v.text.startsWith("Весь ответ."), v.text);
    assert.ok(v.text.includes("⏹ Ход завершён"), v.text);
    assert.ok(v.text.includes("Причина: store · код: save_failed"), v.text);
    assert.ok(v.text.includes(hint), v.text);
    assert.equal(v.error, true);
    assert.equal(v.chip, true);
    assert.deepEqual(v.timers, []);
    await page.evaluate(() => { window.clearResumeUi(); });
  });

  test("usage and stats give one statistics load 700 ms after the last", async () => {
    const { ctx: c2, page: p2, calls } = await k.openTurnPage(stack, { chat: chat.id, stamp: true });
    await k.waitFor(() => calls.some((c) => c.startsWith("GET /api/stats/session")), 30000, "the start-up load");
    const last = await p2.evaluate(async () => {
      const enc = new TextEncoder();
      const ev = (n, d) => enc.encode("event: " + n + "\ndata: " + JSON.stringify(d) + "\n\n");
      let lastAt = 0;
      window.__qyxTurnFetch = () => Promise.resolve(new Response(new ReadableStream({
        async start(c) {
          for (let i = 0; i < 4; i++) {
            lastAt = Date.now();
            c.enqueue(ev(i % 2 ? "usage" : "stats", i % 2 ? { usage: { prompt_tokens: 5 } } : { tps: 3, turns: 1, hit: 0, miss: 5, out: 2 }));
            await new Promise((r) => setTimeout(r, 200));
          }
          c.enqueue(ev("done", {}));
          c.close();
        },
      }), { status: 200 }));
      window.__qyxState.current.active = false;
      await window.send({ text: "x" });
      delete window.__qyxTurnFetch;
      return lastAt;
    });
    // The loads after the stream's first event: a late one of the start-up counts as before it.
    const first = last - 3 * 200;
    const loads = () => calls.filter((c) => c.startsWith("GET /api/stats/session") && Number(c.split(" @")[1]) >= first);
    await k.waitFor(() => loads().length >= 1, 30000, "the statistics load");
    // A second load would follow the first within this time.
    await p2.waitForTimeout(1000);
    assert.equal(loads().length, 1, JSON.stringify(calls));
    const at = Number(loads()[0].split(" @")[1]);
    // Never before 700 ms after the last event; the ceiling holds on a loaded machine.
    assert.ok(at - last >= 650 && at - last < 5000, String(at - last));
    await c2.close();
  });

  test("queue_forced drops the matching forced item and notes it", async () => {
    await page.evaluate(() => {
      const s = window.__qyxState;
      s.queue = [{ id: "q1", text: "обычный", images: [], force: false, created_at: "", chat: s.current.id },
        { id: "q2", text: "срочно", images: [], force: true, created_at: "", chat: s.current.id }];
      window.renderQueue();
    });
    const got = await runBody([lf([["queue_forced", { type: "queue_forced", text: " срочно " }], ["text", { type: "text", content: "ok" }], ["done", {}]])]);
    assert.ok(got.notes.includes("⚡ Принудительное сообщение отправлено агенту: срочно"), JSON.stringify(got.notes));
    assert.deepEqual(await page.evaluate(() => window.__qyxState.queue.map((q) => q.text)), ["обычный"]);
    await page.evaluate(() => { window.__qyxState.queue = []; window.queueSave(); window.renderQueue(); });
  });
});
