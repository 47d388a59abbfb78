// The trace window over the server's trace routes and the trace files real turns wrote, and
// the diagnostics window with the anomaly report of every trace and the context audit.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");
const t = require("./lib/trace_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

// The trace box as the user reads it.
const traceView = (page) => page.evaluate(() => {
  const box = document.getElementById("traceMd");
  const head = box.querySelector(".trace-head");
  return {
    head: head ? head.textContent : "",
    table: head && head.querySelector("table") ? [...head.querySelectorAll("tbody tr")].map((r) => [...r.cells].map((c) => c.textContent)) : null,
    events: [...box.querySelectorAll(".trace-event")].map((e) => ({
      h: e.querySelector("h3") ? e.querySelector("h3").textContent : "",
      items: [...e.querySelectorAll("li")].map((li) => li.textContent),
      fences: [...e.querySelectorAll("pre")].map((p) => ({ text: p.textContent, lang: p.querySelector("code") ? p.querySelector("code").className : "" })),
    })),
    more: !!box.querySelector(".trace-more"),
    tooBig: !!box.querySelector(".md-too-big"),
    path: document.getElementById("tracePath").textContent,
    text: box.textContent,
  };
});
const openTraceWindow = async (page) => {
  await page.evaluate(() => window.openTrace());
  await page.waitForFunction(() => document.querySelector("#traceMd .trace-head"));
};
// Records each blob the page hands out for a download: its type and text.
const recordBlobs = (page) => page.evaluate(() => {
  window.__blobs = [];
  const orig = URL.createObjectURL.bind(URL);
  URL.createObjectURL = (b) => { b.text().then((s) => window.__blobs.push({ type: b.type, text: s })); return orig(b); };
});

describe("the trace window", () => {
  test("a real turn's trace: long text fenced, short text a list line, backticks made apostrophes, kinds by count", async () => {
    await k.reset(stack.llm, [k.text("первый ответ"), k.text("второй ответ")]);
    const c = await k.createChat(stack.srv);
    const shortMsg = "ab`cd`efgh";
    const longMsg = "начало ```код``` " + "x".repeat(500 - 23) + " конец";
    assert.equal(shortMsg.length, 10);
    assert.equal(longMsg.length, 500);
    await t.serverTurn(stack.srv, c.id, shortMsg);
    await t.serverTurn(stack.srv, c.id, longMsg);
    const lines = t.traceLines(t.traceFile(stack.root, c.id));
    assert.ok(lines.filter((l) => l.kind === "turn_start").length === 2, JSON.stringify(lines.map((l) => l.kind)));

    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await openTraceWindow(page);
    const v = await traceView(page);
    assert.equal(v.path, t.traceFile(stack.root, c.id) + " · событий: " + lines.length);
    assert.ok(v.head.includes("Траектория работы") && v.head.includes("Событий: " + lines.length), v.head);
    assert.equal(v.events.length, lines.length);
    // The kinds table: every kind once, the counts adding up, largest first.
    const counts = v.table.map((r) => Number(r[1]));
    assert.equal(counts.reduce((a, b) => a + b, 0), lines.length);
    assert.deepEqual(counts, [...counts].sort((a, b) => b - a));
    assert.equal(new Set(v.table.map((r) => r[0])).size, v.table.length);
    const starts = v.events.filter((e) => e.h.startsWith("▶ turn_start"));
    assert.equal(starts.length, 2);
    assert.match(starts[0].h, /^▶ turn_start {2}· {2}\d{4}-\d\d-\d\dT.* {2}· {2}#\d+$/);
    assert.ok(starts[0].items.includes("user: ab'cd'efgh"), JSON.stringify(starts[0].items));
    const fence = starts[1].fences.find((f) => f.text.includes("конец"));
    assert.ok(fence, JSON.stringify(starts[1]));
    assert.ok(fence.text.includes("начало '''код''' x"), fence.text.slice(0, 60));
    assert.ok(!starts[1].items.some((i) => i.startsWith("user:")));
    // Every event is numbered in order.
    v.events.forEach((e, i) => assert.ok(e.h.endsWith("#" + (i + 1)), e.h));
    // The second turn's start, its long message fenced, in view.
    await page.evaluate(() => { const hs = [...document.querySelectorAll("#traceMd h3")].filter((x) => x.textContent.includes("turn_start")); hs[1].scrollIntoView(); });
    await page.screenshot({ path: t.shot("trace-window.png") });

    // Download and copy hand out the whole kept text, one compact event a line.
    await recordBlobs(page);
    const dl = page.waitForEvent("download");
    await page.click("#traceDownload");
    const d = await dl;
    assert.equal(d.suggestedFilename(), "trace-" + c.id + ".jsonl");
    const blobs = await k.waitFor(() => page.evaluate(() => window.__blobs.length && window.__blobs), 30000, "blob");
    assert.equal(blobs[0].type, "application/x-ndjson");
    assert.deepEqual(blobs[0].text.split("\n").map((l) => JSON.parse(l)), lines);
    await ctx.close();
  });

  test("a chat without events: the count 0 and no table; a download before any load is an empty file", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await recordBlobs(page);
    await page.evaluate(() => document.getElementById("traceModal").classList.remove("hidden"));
    const dl = page.waitForEvent("download");
    await page.click("#traceDownload");
    assert.equal((await dl).suggestedFilename(), "trace-" + c.id + ".jsonl");
    const blobs = await k.waitFor(() => page.evaluate(() => window.__blobs.length && window.__blobs), 30000, "blob");
    assert.deepEqual(blobs, [{ type: "application/x-ndjson", text: "" }]);

    await openTraceWindow(page);
    const v = await traceView(page);
    assert.equal(v.table, null);
    assert.ok(v.head.includes("Событий: 0"), v.head);
    assert.equal(v.events.length, 0);
    assert.equal(v.more, false);
    // A backdrop click closes the window.
    await page.mouse.click(5, 5);
    assert.ok(await page.$eval("#traceModal", (m) => m.classList.contains("hidden")));
    await ctx.close();
  });

  test("3000 events stay structured, 200 a page; copy keeps all of them", async () => {
    const c = await k.createChat(stack.srv);
    const events = Array.from({ length: 3000 }, (_, i) => ({ ts: "2026-01-01T00:00:00Z", seq: i + 1, chat: c.id, kind: i % 3 ? "tool_call" : "llm_request",
      name: "read_file", arguments: JSON.stringify({ path: "src/file_" + i + ".txt", note: "y".repeat(250) }) }));
    t.writeTrace(stack.root, c.id, events);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await openTraceWindow(page);
    let v = await traceView(page);
    assert.equal(v.tooBig, false);
    assert.deepEqual(v.table, [["tool_call", "2000"], ["llm_request", "1000"]]);
    assert.equal(v.events.length, 200);
    assert.equal(v.more, true);
    assert.equal(v.events[199].h, "🔧 tool_call  ·  2026-01-01T00:00:00Z  ·  #200");
    assert.equal(v.events[0].fences.length, 1);
    await page.click("#traceMd .trace-more");
    v = await traceView(page);
    assert.equal(v.events.length, 400);
    assert.equal(v.events[399].h.endsWith("#400"), true);
    const copied = await page.evaluate(async () => {
      let got = null;
      window.copyText = async (s) => { got = s; return true; };
      document.getElementById("traceCopy").click();
      for (const end = Date.now() + 30000; got === null && Date.now() < end;) await new Promise((r) => setTimeout(r, 20));
      return got;
    });
    assert.equal(copied.split("\n").length, 3000);
    await k.waitToast(page, "Траектория скопирована");
    await ctx.close();
  });

  test("the anomaly report and the incident on the real routes: the chat as its own row, the saved file, a refused write", async () => {
    const c = await k.createChat(stack.srv);
    const call = { kind: "tool_result", name: "read_file", arguments: "{\"path\":\"a\"}", ok: true };
    t.writeTrace(stack.root, c.id, [{ kind: "turn_start", ts: "2026-01-01T00:00:00+00:00" }, { kind: "run_start" }, { kind: "run_start" }, call, call, call]);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await openTraceWindow(page);
    await page.click("#traceReport");
    await page.waitForFunction(() => document.querySelector("#traceMd .trace-report"));
    const r = await page.evaluate(() => ({
      path: document.getElementById("tracePath").textContent,
      h2: document.querySelector("#traceMd h2").textContent,
      rows: [...document.querySelectorAll("#traceMd tbody tr")].map((x) => [...x.cells].map((c) => c.textContent).join("=")),
      h3: [...document.querySelectorAll("#traceMd h3")].map((x) => x.textContent),
      li: [...document.querySelectorAll("#traceMd li")].map((x) => x.innerHTML),
    }));
    assert.equal(r.path, t.traceFile(stack.root, c.id) + " · найдено 2 аномалии (score 7)");
    assert.equal(r.h2, "Аномалии траектории");
    assert.deepEqual(r.rows, ["double_run_start=1", "repeated_tool_call=1", "bloated_reasoning=0", "empty_turn=0", "long_turn=0", "tool_timeout=0"]);
    assert.deepEqual(r.h3, [c.id + "  ·  score 7"]);
    assert.deepEqual(r.li, ["<code>double_run_start</code> — в одном ходу 2 параллельных run_start",
      "<code>repeated_tool_call</code> — read_file вызван 3 раза с одинаковыми аргументами"]);

    await page.click("#traceIncident");
    const saved = (await k.waitToast(page, "Инцидент сохранён: ")).replace(/^.*Инцидент сохранён: /, "");
    const incidents = path.join(stack.root, "h", "data", "incidents");
    assert.equal(path.dirname(saved), incidents);
    assert.match(path.basename(saved), new RegExp("^" + c.id + "-\\d{8}-\\d{6}(-\\d+)?\\.json$"));
    const doc = JSON.parse(fs.readFileSync(saved, "utf8"));
    assert.equal(doc.reason, "manual");
    assert.equal(doc.chat, c.id);
    assert.deepEqual(doc.events, t.traceLines(t.traceFile(stack.root, c.id)));

    // A file where the incidents folder should be: the write fails and the page says why.
    fs.renameSync(incidents, incidents + ".kept");
    fs.writeFileSync(incidents, "");
    try {
      await page.click("#traceIncident");
      const refused = await k.waitToast(page, "Инцидент: ");
      assert.match(refused, /Инцидент: incident: /);
    } finally {
      fs.rmSync(incidents);
      fs.renameSync(incidents + ".kept", incidents);
    }
    await ctx.close();
  });
});

describe("the diagnostics window", () => {
  // The trace folder holds only these two chats' traces (and the server's own start records).
  function fixtureTraces() {
    const dir = path.dirname(t.traceFile(stack.root, "x"));
    for (const f of fs.existsSync(dir) ? fs.readdirSync(dir) : []) if (f.endsWith(".jsonl") && f !== "system.jsonl") fs.rmSync(path.join(dir, f));
    t.writeTrace(stack.root, "aa11bb22", [{ kind: "turn_start" },
      { kind: "llm_response", round: 2, content_chars: 0, tool_calls: [] },
      { kind: "tool_result", name: "grep", ok: false, elapsed_ms: 120, result: "Timeout" }]);
    t.writeTrace(stack.root, "cc33dd44", [{ kind: "turn_start" }]);
  }
  // A real turn's answer with the provider's cache figures.
  const CACHED = { stream: [{ content: "ответ" }, { usage: { prompt_tokens: 1000, prompt_cache_hit_tokens: 600, completion_tokens: 3 } }, { done: true }] };
  const ANOMALY_PART = [
    "СВОДКА", "======", "bloated_reasoning: 0", "double_run_start: 0", "empty_turn: 0", "long_turn: 0", "repeated_tool_call: 0", "tool_timeout: 1",
    "", "ЧАТЫ С АНОМАЛИЯМИ", "================",
    "", "aa11bb22 · score 2 · найдено 2 аномалии (score 2)", "  - empty_llm_response: LLM вернул пустой ответ без tool_calls", "  - tool_timeout: grep: таймаут/ошибка за 120 мс",
    "", "cc33dd44 · score 0 · аномалий не найдено"].join("\n");

  async function diagPage(opts) {
    const seen = [];
    const route = async (p) => {
      // No chat in the list, so none opens by itself.
      if (!opts.chat) await p.route(h.CHAT_LIST, (r) => k.json(r, { chats: [] }));
      // The server's real report, unless the case makes it fail.
      await p.route(/\/api\/traces\/report\?/, (r) => { seen.push(new URL(r.request().url()).search); return opts.reportFails ? r.fulfill({ status: 500, body: "отчёт сломан", headers: k.CORS }) : r.continue(); });
      // The real audit of the server unless the case makes it fail.
      await p.route(/\/api\/context\/audit\?/, (r) => { seen.push(new URL(r.request().url()).search); return opts.auditFails ? r.fulfill({ status: 503, body: "audit off", headers: k.CORS }) : r.continue(); });
    };
    const x = await k.openTurnPage(stack, { chat: opts.chat, route });
    await x.page.evaluate(() => window.openDiag());
    await x.page.waitForFunction(() => document.getElementById("diagBody").textContent.length > 1);
    return Object.assign(x, { seen, body: () => x.page.$eval("#diagBody", (b) => b.textContent) });
  }

  test("the layout, with no chat open the audit asked with the limit only: the server's real audit of a real turn", async () => {
    const c = await k.createChat(stack.srv);
    await k.reset(stack.llm, [CACHED]);
    await t.serverTurn(stack.srv, c.id, "вопрос для аудита");
    const real = await (await fetch(stack.srv.url + "/api/context/audit?limit=8")).json();
    const g = real.aggregate;
    const e = real.latest;
    assert.equal(e.chat, c.id);
    assert.equal(e.phase, "usage");
    fixtureTraces();
    const { ctx, page, seen, body } = await diagPage({});
    await page.waitForFunction(() => document.getElementById("diagBody").textContent.includes("КОНТЕКСТ"));
    const text = await body();
    assert.ok(text.startsWith(ANOMALY_PART + "\n\n" + [
      "КОНТЕКСТ-МЕНЕДЖЕР", "==================",
      "score avg " + g.avg_score + " · cache " + g.avg_cache_hit_pct + "% · fill " + g.avg_fill_pct + "% · bad " + g.bad + " · requests " + g.count,
      "", c.id + " r1 · score " + e.score + " (" + e.status + ") · est " + e.tokens.total + " tok · cache 60% (provider) · fill " + e.context.actual_fill_pct + "%",
    ].join("\n") + "\n"), text);
    assert.ok(text.includes("\n  -> Первый запрос: кэш-префикс ещё не прогрет.\n"), text);
    assert.ok(g.count >= 1 && g.count <= 8, JSON.stringify(g));
    assert.deepEqual(seen, ["?limit=10000", "?limit=8"]);
    assert.equal(await page.$eval("#diagInfo", (e) => e.textContent), "2 trace-файла, 4 события, 2 аномалии");
    await ctx.close();
  });

  test("with a chat open the audit names it; a failed audit keeps the anomaly part; a failed report shows the error", async () => {
    const c = await k.createChat(stack.srv);
    fixtureTraces();
    const a = await diagPage({ chat: c.id, auditFails: true });
    await a.page.waitForFunction(() => document.getElementById("diagBody").textContent.includes("недоступен"));
    assert.equal(await a.body(), ANOMALY_PART + "\n\n(контекст-менеджер недоступен: audit off)");
    assert.deepEqual(a.seen, ["?limit=10000", "?chat=" + c.id + "&limit=8"]);
    await a.ctx.close();
    const b = await diagPage({ chat: c.id, reportFails: true });
    await b.page.waitForFunction(() => document.getElementById("diagBody").textContent.startsWith("Ошибка"));
    assert.equal(await b.body(), "Ошибка: отчёт сломан");
    await b.ctx.close();
  });
});
