#!/usr/bin/env node
// Trace window figures on the UI test harness, medians of 5 runs, for a trace of 3000 events
// (mixed kinds, a quarter with long fields): the trace fetch, building the JSON-lines text and
// the Markdown, the window's load to its first page (fetch, build, first 200 events rendered),
// and rendering every further page by "Показать ещё" (the DOM nodes it leaves).
"use strict";
const path = require("path");
const h = require(path.join(__dirname, "../../tests/ui/lib/harness"));
const k = require(path.join(__dirname, "../../tests/ui/lib/turn_kit"));

const RUNS = 5;
const N = 3000;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };
const KINDS = ["turn_start", "llm_request", "llm_response", "tool_call", "tool_result", "context_guard", "turn_done"];

function events(chat) {
  return Array.from({ length: N }, (_, i) => {
    const kind = KINDS[i % KINDS.length];
    const ev = { ts: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString(), seq: i + 1, chat, kind, round: i % 40 };
    if (kind === "tool_call") Object.assign(ev, { id: "call_" + i, name: "read_file", arguments: JSON.stringify({ path: "src/mod_" + i + ".rs" }) });
    if (kind === "tool_result") Object.assign(ev, { name: "read_file", ok: true, elapsed_ms: 12, result: ("fn f" + i + "() {\n    `x` ```\n}\n").repeat(40) });
    if (kind === "llm_request") Object.assign(ev, { messages: 40, tools: 120, chars: 90000, model: "deepseek-flash" });
    if (kind === "turn_start") ev.user = "Задача " + i + ": " + "поясни код ".repeat(30);
    return ev;
  });
}

(async () => {
  const stack = await h.startStack();
  const figures = {};
  try {
    const c = await k.createChat(stack.srv);
    const body = JSON.stringify({ events: events(c.id), path: "/data/traces/" + c.id + ".jsonl", count: N });
    const fetchMs = [], buildMs = [], loadMs = [], restMs = [], nodes = [];
    for (let i = 0; i < RUNS; i++) {
      const { ctx, page } = await k.openTurnPage(stack, { chat: c.id, route: (p) => p.route(/\/trace\?/, (r) => r.fulfill({ status: 200, contentType: "application/json", body, headers: k.CORS })) });
      const r = await page.evaluate(async (id) => {
        const t0 = performance.now();
        const ans = await window.api("/api/chats/" + id + "/trace?limit=3000");
        const t1 = performance.now();
        const text = ans.events.map((e) => JSON.stringify(e)).join("\n");
        const mdText = window.traceToMd(ans.events);
        const t2 = performance.now();
        document.getElementById("traceModal").classList.remove("hidden");
        const t3 = performance.now();
        await window.loadTrace();
        await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
        const t4 = performance.now();
        for (let b; (b = document.querySelector("#traceMd .trace-more"));) b.click();
        await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
        const t5 = performance.now();
        return { fetch: t1 - t0, build: t2 - t1, load: t4 - t3, rest: t5 - t4, chars: text.length + mdText.length,
          shown: document.querySelectorAll("#traceMd .trace-event").length, nodes: document.getElementById("traceMd").getElementsByTagName("*").length };
      }, c.id);
      if (r.shown !== N) throw new Error("shown " + r.shown);
      fetchMs.push(r.fetch); buildMs.push(r.build); loadMs.push(r.load); restMs.push(r.rest); nodes.push(r.nodes);
      figures.text_chars = r.chars;
      await ctx.close();
    }
    Object.assign(figures, {
      events: N,
      response_bytes: body.length,
      fetch_ms: +median(fetchMs).toFixed(1),
      build_jsonl_and_md_ms: +median(buildMs).toFixed(1),
      load_to_first_page_ms: +median(loadMs).toFixed(1),
      render_remaining_14_pages_ms: +median(restMs).toFixed(1),
      dom_nodes_all_pages: median(nodes),
    });
    console.log(JSON.stringify(figures, null, 2));
  } finally {
    await stack.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
