// Automatic retries after a retryable stop: the waits, the limit of 100, the switch that turns
// them off, and the timer that asks the chat's state when its wait is over.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

const RETRY = "Связь с LLM потеряна — повтор через ";

// Runs `n` turns in the page, each ending in a retryable `terminal` (of `stop`'s reason and code
// when given), and returns every toast shown.
function retryableStops(page, n, stop) {
  return page.evaluate(async ([count, given]) => {
    const toasts = [];
    const show = window.toast;
    window.toast = (t, ms) => { toasts.push(String(t)); return show(t, ms); };
    const enc = new TextEncoder();
    const body = "event: terminal\ndata: " + JSON.stringify(Object.assign({ type: "terminal", reason: "transport", code: "llm_stream", retryable: true }, given)) + "\n\n";
    window.__qyxTurnFetch = () => Promise.resolve(new Response(new ReadableStream({
      start(c) { c.enqueue(enc.encode(body)); c.close(); },
    }), { status: 200, headers: { "Content-Type": "text/event-stream" } }));
    for (let i = 0; i < count; i++) {
      window.__qyxState.current.active = false;
      await window.send({ text: "вопрос " + i });
    }
    delete window.__qyxTurnFetch;
    window.toast = show;
    return toasts;
  }, [n, stop || {}]);
}
const waitsOf = (toasts) => toasts.filter((t) => t.startsWith(RETRY)).map((t) => Number(t.slice(RETRY.length).replace(" с", "")));

describe("automatic retries", () => {
  test("waits of 3, 5, 10, 20, 30, 60, 120, 300, 300 … s, none after the 100th, one timer at a time", async () => {
    const chat = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: chat.id });
    const waits = waitsOf(await retryableStops(page, 101));
    assert.equal(waits.length, 100);
    assert.deepEqual(waits.slice(0, 10), [3, 5, 10, 20, 30, 60, 120, 300, 300, 300]);
    assert.ok(waits.slice(7).every((w) => w === 300));
    assert.equal(await page.evaluate((id) => window.__qyxState.autoResumeRetries[id], chat.id), 100);
    // Each stop replaced the earlier timer: one retry is pending.
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__qyxState.autoResumeTimers)), [chat.id]);
    await ctx.close();
  });

  test("with qyx.autoResume \"0\" a retryable stop schedules nothing", async () => {
    const chat = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: chat.id, storage: { "qyx.autoResume": "0" } });
    const toasts = await retryableStops(page, 2);
    assert.deepEqual(waitsOf(toasts), []);
    assert.ok(toasts.includes("Ход завершён: transport / llm_stream"), JSON.stringify(toasts));
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__qyxState.autoResumeTimers)), []);
    await ctx.close();
  });

  test("when the first wait is over the chat's state is asked and the turn resumed, not before", async () => {
    const chat = await k.createChat(stack.srv);
    const resumes = [];
    const { ctx, page } = await k.openTurnPage(stack, {
      chat: chat.id,
      route: async (p) => {
        // The server reports the stopped turn as resumable; the resume itself ends at once.
        await p.route(new RegExp("/api/chats/" + chat.id + "/meta$"), (r) => k.json(r, { id: chat.id, active: false, pending: "вопрос 0", can_resume: true }));
        await p.route(new RegExp("/api/chats/" + chat.id + "/resume$"), (r) => {
          resumes.push(Date.now());
          return r.fulfill({ status: 200, contentType: "text/event-stream", headers: k.CORS, body: "event: done\ndata: {\"type\":\"done\"}\n\n" });
        });
      },
    });
    const stoppedAt = Date.now();
    const toasts = await retryableStops(page, 1);
    assert.deepEqual(waitsOf(toasts), [3]);
    await k.waitFor(() => resumes.length === 1, 30000, "the retry's resume");
    const waited = resumes[0] - stoppedAt;
    assert.ok(waited >= 2900 && waited < 8000, String(waited));
    await ctx.close();
  });
});

describe("refusals of the endpoint", () => {
  test("a rate limit and a refused key stop with the provider's words, and nothing resumes by itself", async () => {
    const cases = [
      {
        reply: { status: 429, headers: { "Retry-After": "3600" }, body: JSON.stringify({ error: { message: "Rate limit reached for requests" } }) },
        code: "rate_limit",
        words: ["ограничил частоту запросов (HTTP 429)", "«Rate limit reached for requests»", "повторить через 3600 с"],
      },
      {
        reply: { status: 401, body: JSON.stringify({ error: { message: "Incorrect API key provided" } }) },
        code: "auth",
        words: ["отклонил ключ API (HTTP 401)", "«Incorrect API key provided»"],
      },
    ];
    for (const c of cases) {
      await k.reset(stack.llm, [c.reply]);
      const chat = await k.createChat(stack.srv);
      const { ctx, page } = await k.openTurnPage(stack, { chat: chat.id });
      await k.typeAndSend(page, "вопрос");
      await page.waitForFunction(() => {
        const rows = [...document.querySelectorAll("#messages .msg.assistant .bubble")];
        return rows.length && rows[rows.length - 1].textContent.includes("Ход завершён");
      });
      await k.turnOver(page);
      const last = await k.lastAssistant(page);
      assert.ok(last.text.includes("код: " + c.code), last.text);
      for (const w of c.words) assert.ok(last.text.includes(w), w + " in " + last.text);
      assert.equal(last.error, true);
      // The stop is handled: no retry waits for it, and the endpoint was asked once.
      assert.deepEqual(await page.evaluate(() => Object.keys(window.__qyxState.autoResumeTimers)), [], c.code);
      const streamed = (await k.llmRequests(stack.llm)).filter((q) => q.json && q.json.stream === true);
      assert.equal(streamed.length, 1, c.code);
      await ctx.close();
    }
  });

  test("the page schedules no retry for a rate limit even when the stop says it is retryable", async () => {
    const chat = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: chat.id });
    const toasts = await retryableStops(page, 1, { reason: "rate_limit", code: "rate_limit" });
    assert.ok(toasts.includes("Ход завершён: rate_limit / rate_limit"), JSON.stringify(toasts));
    assert.deepEqual(waitsOf(toasts), []);
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__qyxState.autoResumeTimers)), []);
    await ctx.close();
  });
});
