// The page under a streamed answer: a 200 KB answer at 500 events/s (main-thread tasks over
// 50 ms, key-to-paint latency in the composer while it streams) and the event-stream reader's
// time against the body size. Bodies are made in the page, so the figures are the page's own.
"use strict";
const h = require("../../tests/ui/lib/harness");
const k = require("../../tests/ui/lib/turn_kit");

(async () => {
  const stack = await h.startStack();
  try {
    const chat = await k.createChat(stack.srv);
    const { page } = await k.openTurnPage(stack, { chat: chat.id });
    const live = await page.evaluate(async () => {
      const long = [];
      new PerformanceObserver((l) => { for (const e of l.getEntries()) long.push(e.duration); }).observe({ type: "longtask", buffered: false });
      const enc = new TextEncoder();
      const piece = "слово ".repeat(33) + "\n"; // ~400 bytes
      const events = 500;
      window.__qyxTurnFetch = () => Promise.resolve(new Response(new ReadableStream({
        async start(c) {
          for (let i = 0; i < events; i++) {
            c.enqueue(enc.encode("event: text\ndata: " + JSON.stringify({ type: "text", content: piece }) + "\n\n"));
            if (i % 5 === 4) await new Promise((r) => setTimeout(r, 10));
          }
          c.enqueue(enc.encode("event: done\ndata: {}\n\n"));
          c.close();
        },
      }), { status: 200 }));
      const input = document.getElementById("input");
      const lat = [];
      const t0 = performance.now();
      const turn = window.send({ text: "длинный ответ" });
      // Keys while it streams: time from the key event to the next frame.
      const keys = setInterval(() => {
        input.focus();
        const t = performance.now();
        input.dispatchEvent(new KeyboardEvent("keydown", { key: "a", bubbles: true }));
        document.execCommand("insertText", false, "a");
        requestAnimationFrame(() => lat.push(performance.now() - t));
      }, 50);
      await turn;
      clearInterval(keys);
      const ms = performance.now() - t0;
      lat.sort((a, b) => a - b);
      return { ms, bytes: piece.length * events, longTasks: long.length, longestTask: Math.max(0, ...long),
        keyP50: lat[Math.floor(lat.length / 2)] || 0, keyP95: lat[Math.floor(lat.length * 0.95)] || 0, keys: lat.length };
    });
    console.log("200 KB at ~500 events/s: " + live.ms.toFixed(0) + " ms, " + live.longTasks + " main-thread tasks over 50 ms (longest " +
      live.longestTask.toFixed(0) + " ms), key-to-paint p50 " + live.keyP50.toFixed(1) + " ms, p95 " + live.keyP95.toFixed(1) + " ms over " + live.keys + " keys");
    const parse = await page.evaluate(async () => {
      const out = [];
      const enc = new TextEncoder();
      for (const kb of [50, 200, 800, 3200]) {
        const block = "event: text\ndata: " + JSON.stringify({ type: "text", content: "x".repeat(380) }) + "\n\n";
        const body = enc.encode(block.repeat(Math.round((kb * 1024) / block.length)));
        const t = performance.now();
        let n = 0;
        await window.readSSE(new Response(new ReadableStream({ start(c) { for (let i = 0; i < body.length; i += 16384) c.enqueue(body.subarray(i, i + 16384)); c.close(); } })).body, () => { n++; });
        out.push({ kb, ms: performance.now() - t, events: n });
      }
      return out;
    });
    for (const p of parse) console.log("readSSE " + p.kb + " KB (" + p.events + " events): " + p.ms.toFixed(1) + " ms, " + (p.ms / p.kb).toFixed(3) + " ms/KB");
  } finally {
    await stack.stop();
  }
})();
