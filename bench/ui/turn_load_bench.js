// The page and the server under many chats: 10 chats streaming at once with one of them on
// screen (the page's paint of that one, and the server's CPU), and 1, 10 and 20 idle pages
// (the requests per second they send the server and the server's CPU while nothing happens).
// Real qyx-server, real qyx-client, the fake LLM; CPU is read from /proc of the server process.
"use strict";
const fs = require("fs");
const h = require("../../tests/ui/lib/harness");
const k = require("../../tests/ui/lib/turn_kit");

const TICK = 100; // clock ticks per second on Linux
function cpuTicks(pid) {
  const stat = fs.readFileSync("/proc/" + pid + "/stat", "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(f[11]) + Number(f[12]); // utime + stime
}
const cpuPct = (ticks, ms) => ((ticks / TICK) * 1000 * 100) / ms;

// Reads a turn's stream until its closing event, as the page does: the server keeps the body
// open, silent, until the reader goes.
async function readStream(r) {
  const reader = r.body.getReader();
  const dec = new TextDecoder();
  let n = 0;
  let text = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    n += value.length;
    text = (text + dec.decode(value, { stream: true })).slice(-4096);
    if (/event: (done|terminal)\n[^\n]*\n\n/.test(text)) { await reader.cancel(); break; }
  }
  return n;
}

(async () => {
  const stack = await h.startStack();
  const pid = stack.srv.child.pid;
  try {
    // ---------------------------------------------------------------- 10 chats at once
    const parts = 200;
    const reply = k.slowText(Array.from({ length: parts }, (_, i) => "часть " + i + " ответа. "), 0.01);
    await k.setChat(stack.llm, Array.from({ length: 10 }, () => reply));
    const chats = [];
    for (let i = 0; i < 10; i++) chats.push(await k.createChat(stack.srv));
    const { page } = await k.openTurnPage(stack, { chat: chats[0].id });
    await page.evaluate(() => {
      window.__long = [];
      new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(e.duration); }).observe({ type: "longtask", buffered: false });
    });
    const c0 = cpuTicks(pid);
    const t0 = Date.now();
    // Nine chats stream to readers that are not pages; the tenth is the page's, on screen.
    const others = chats.slice(1).map((c) => fetch(stack.srv.url + "/api/chats/" + c.id + "/send", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ message: "вопрос" }),
    }).then(readStream));
    await k.typeAndSend(page, "вопрос");
    await k.turnOver(page, 120000);
    const pageMs = Date.now() - t0;
    const bytes = await Promise.all(others);
    const allMs = Date.now() - t0;
    const ticks = cpuTicks(pid) - c0;
    const long = await page.evaluate(() => window.__long);
    const painted = await page.evaluate(() => {
      const rows = [...document.querySelectorAll("#messages .msg.assistant .bubble")];
      return rows.length ? rows[rows.length - 1].textContent.length : 0;
    });
    console.log("10 chats streaming at once (" + parts + " parts each), one on screen: that one done in " + pageMs + " ms (" + painted +
      " characters painted), all done in " + allMs + " ms; the other nine read " + bytes.reduce((a, b) => a + b, 0) + " bytes; page tasks over 50 ms: " +
      long.length + " (longest " + Math.max(0, ...long).toFixed(0) + " ms); server CPU " + cpuPct(ticks, allMs).toFixed(1) + " %");
    await page.context().close();

    // ---------------------------------------------------------------- idle pages
    const chat = await k.createChat(stack.srv);
    const opened = [];
    const windowMs = 20000;
    for (const n of [1, 10, 20]) {
      while (opened.length < n) {
        const p = await k.openTurnPage(stack, { chat: chat.id });
        p.count = 0;
        p.page.on("request", (r) => { if (r.url().startsWith(stack.srv.url)) p.count++; });
        opened.push(p);
      }
      // Let start-up calls settle before counting.
      await new Promise((r) => setTimeout(r, 4000));
      for (const p of opened) p.count = 0;
      const c1 = cpuTicks(pid);
      await new Promise((r) => setTimeout(r, windowMs));
      const reqs = opened.reduce((a, p) => a + p.count, 0);
      const t = cpuTicks(pid) - c1;
      console.log(n + " idle page" + (n > 1 ? "s" : "") + ": " + (reqs / (windowMs / 1000)).toFixed(2) + " requests/s to the server (" +
        (reqs / n / (windowMs / 1000)).toFixed(2) + " per page), server CPU " + cpuPct(t, windowMs).toFixed(2) + " %");
    }
    for (const p of opened) await p.ctx.close();
  } finally {
    await stack.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
