#!/usr/bin/env node
// Chat panel figures on the UI test harness, medians of 5 runs: opening a chat of 2000 messages
// and 5000 tool events until the bottom settles (and the DOM nodes it leaves), renderOutput of a
// 1 MB JSON result, the first render of 1000 chats and the DOM mutations of a quiet reload.
"use strict";
const path = require("path");
const h = require(path.join(__dirname, "../../tests/ui/lib/harness"));
const { ChatRoutes } = require(path.join(__dirname, "../../tests/ui/lib/chat_routes"));

const RUNS = 5;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };

function bigChat() {
  const messages = [];
  const events = [];
  for (let i = 0; i < 1000; i++) {
    messages.push({ role: "user", content: "вопрос " + i + " про `код`", ts: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString() });
    messages.push({ role: "assistant", content: "## Ответ " + i + "\n\nТекст **ответа** с `кодом`.\n\n- пункт\n- пункт", ts: new Date(Date.UTC(2026, 0, 1, 0, i, 30)).toISOString() });
  }
  for (let k = 0; k < 2500; k++) {
    const turn = 2 * Math.floor(k / 2.5);
    events.push({ kind: "call", name: "grep", id: "c" + k, arguments: JSON.stringify({ pattern: "p" + k, path: "src" }), turn });
    events.push({ kind: "result", name: "grep", id: "c" + k, ok: true, preview: JSON.stringify({ matches: [{ file: "a.rs", line: k, text: "fn x()" }] }), elapsed_ms: 12, turn });
  }
  return { title: "big", messages, tool_events: events };
}

(async () => {
  const stack = await h.startStack();
  const figures = {};
  try {
    const routes = new ChatRoutes(stack.srv);
    const big = await routes.add(bigChat());
    for (let i = 0; i < 1000; i++) await routes.add({ title: "chat " + i, project_path: "/p/proj" + (i % 40), updated_at: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString() });
    const open = [];
    const nodes = [];
    const listMs = [];
    const mutations = [];
    for (let i = 0; i < RUNS; i++) {
      const ctx = await h.newContext(stack.browser);
      const page = await ctx.newPage();
      await h.pinPendingRoutes(page);
      await routes.install(page);
      await page.goto(stack.ui.url + "/?boot=" + encodeURIComponent(stack.srv.url + "|"));
      await page.waitForFunction(() => document.querySelectorAll("#chatList .item").length >= 1000, null, { timeout: 120000 });
      listMs.push(await page.evaluate(() => { const t0 = performance.now(); renderChats(); return performance.now() - t0; }));
      mutations.push(await page.evaluate(async () => {
        let n = 0;
        const mo = new MutationObserver((l) => { n += l.length; });
        mo.observe(document.getElementById("chatList"), { subtree: true, childList: true, attributes: true, characterData: true });
        await loadChats(true);
        await new Promise((r) => setTimeout(r, 50));
        mo.disconnect();
        return n;
      }));
      const r = await page.evaluate(async (id) => {
        const t0 = performance.now();
        await openChat(id);
        const box = document.getElementById("messages");
        // Settled: the bottom holds for 3 frames in a row.
        let still = 0;
        while (still < 3) {
          await new Promise((res) => requestAnimationFrame(res));
          still = Math.abs(box.scrollHeight - box.clientHeight - box.scrollTop) <= 1 ? still + 1 : 0;
        }
        return { ms: performance.now() - t0, nodes: document.getElementsByTagName("*").length };
      }, big.id);
      open.push(r.ms);
      nodes.push(r.nodes);
      await ctx.close();
    }
    figures["open 2000 messages / 5000 events until the bottom settles, ms"] = median(open);
    figures["DOM elements after that opening"] = median(nodes);
    figures["renderChats() of 1000 chats, ms"] = median(listMs);
    figures["DOM mutations of a quiet reload of 1000 unchanged chats"] = Math.max(...mutations);

    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await h.pinPendingRoutes(page);
    await page.goto(stack.ui.url + "/?boot=" + encodeURIComponent(stack.srv.url + "|"));
    await page.waitForFunction(() => typeof window.renderOutput === "function");
    figures["renderOutput() of a 1 MB JSON result, ms"] = median(await page.evaluate((n) => {
      const rows = [];
      let s = "";
      for (let i = 0; s.length < 1000000; i++) { rows.push({ file: "src/f" + i + ".rs", line: i, text: "fn item_" + i + "() { call(" + i + ") }" }); if (i % 500 === 0) s = JSON.stringify({ matches: rows }); }
      const text = JSON.stringify({ matches: rows });
      const out = [];
      for (let i = 0; i < n; i++) { const pre = document.createElement("pre"); const t0 = performance.now(); renderOutput(pre, text); out.push(performance.now() - t0); }
      return out;
    }, RUNS));
    await ctx.close();
  } finally {
    await stack.stop();
  }
  for (const [k, v] of Object.entries(figures)) console.log(k + ": " + (Number.isInteger(v) ? v : v.toFixed(1)));
})().catch((e) => { console.error(e); process.exit(1); });
