#!/usr/bin/env node
// Figures of the links body on the UI test harness: the graph overlay's frames per second and
// draw time at 120, 500 and 2000 nodes, the page's main-thread CPU while the overlay is hidden,
// and linkifyPaths over a 200 KB rendered answer (median of 10).
"use strict";
const path = require("path");
const h = require(path.join(__dirname, "../../tests/ui/lib/harness"));

const RUNS = 10;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };

// `n` nodes in files of 12 (a file and 11 symbols of mixed kinds) and `m` edges.
function graph(n, m) {
  const kinds = ["function", "class", "const", "fn", "struct"];
  const nodes = [];
  for (let i = 0; i < n; i++) {
    const f = Math.floor(i / 12);
    const file = "src/pkg" + (f % 7) + "/mod" + f + ".py";
    nodes.push(i % 12 === 0 ? { id: "n" + i, path: file, kind: "file" } : { id: "n" + i, name: "sym_" + i, file, kind: kinds[i % kinds.length] });
  }
  const edges = [];
  for (let i = 0; i < m; i++) {
    const a = (i * 7919) % n;
    let b = (i * 104729 + 13) % n;
    if (b === a) b = (b + 1) % n;
    edges.push({ from: "n" + a, to: "n" + b, kind: i % 3 === 0 ? "imports" : "defines" });
  }
  return { nodes, edges, mode: "symbols" };
}

function answer(size) {
  const block = "Изменён файл /srv/app/src/module/handler.py: см. строку 42 и https://example.org/docs/page?id=7.\n\n" +
    "```\n$ ls /home/user/My Project/build/out dir\n$ cat file:///srv/app/README.md\n```\n\n" +
    "Обычный текст без путей, но с запятыми, точками и (скобками). Ещё немного текста для объёма ответа.\n\n";
  let s = "";
  while (s.length + block.length < size) s += block;
  return s;
}

(async () => {
  const stack = await h.startStack();
  const figures = [];
  try {
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await h.pinPendingRoutes(page);
    await page.goto(stack.ui.url + "/?boot=" + encodeURIComponent(stack.srv.url + "|"));
    await page.waitForFunction(() => window.__qyxGraphFx && typeof window.linkifyPaths === "function");
    const cdp = await ctx.newCDPSession(page);
    await cdp.send("Performance.enable");
    const taskSeconds = async () => (await cdp.send("Performance.getMetrics")).metrics.find((x) => x.name === "TaskDuration").value;

    for (const [n, m] of [[120, 600], [500, 2500], [2000, 10000]]) {
      await page.evaluate((g) => window.__qyxGraphFx.show("aoci_graph", g), graph(n, m));
      await page.waitForTimeout(500);
      const r = await page.evaluate(async () => {
        const fx = window.__qyxGraphFx;
        const f0 = fx.peek().frames;
        const t0 = performance.now();
        await new Promise((res) => setTimeout(res, 3000));
        const p = fx.peek();
        return { fps: ((p.frames - f0) * 1000) / (performance.now() - t0), drawMs: p.drawMs };
      });
      const c0 = await taskSeconds();
      const w0 = Date.now();
      await page.waitForTimeout(2000);
      const cpu = ((await taskSeconds()) - c0) / ((Date.now() - w0) / 1000);
      figures.push(["overlay, " + n + " nodes / " + m + " edges: frames/s", r.fps]);
      figures.push(["overlay, " + n + " nodes / " + m + " edges: draw ms per frame", r.drawMs]);
      figures.push(["overlay, " + n + " nodes / " + m + " edges: main-thread CPU, %", cpu * 100]);
    }
    await page.evaluate(() => window.__qyxGraphFx.hide());
    await page.waitForTimeout(300);
    const f0 = await page.evaluate(() => window.__qyxGraphFx.peek().frames);
    const c0 = await taskSeconds();
    const w0 = Date.now();
    await page.waitForTimeout(3000);
    const hidden = ((await taskSeconds()) - c0) / ((Date.now() - w0) / 1000);
    figures.push(["overlay hidden: frames in 3 s", (await page.evaluate(() => window.__qyxGraphFx.peek().frames)) - f0]);
    figures.push(["overlay hidden: main-thread CPU, % (whole page)", hidden * 100]);

    const text = answer(200000);
    const lk = await page.evaluate(([t, runs]) => {
      const html = md(t, { breaks: true });
      const out = [];
      let links = 0;
      for (let i = 0; i < runs; i++) {
        const el = document.createElement("div");
        el.innerHTML = html;
        document.getElementById("messages").appendChild(el);
        const t0 = performance.now();
        linkifyPaths(el);
        out.push(performance.now() - t0);
        links = el.querySelectorAll("a").length;
        el.remove();
      }
      return { out, links, html: html.length };
    }, [text, RUNS]);
    figures.push(["linkifyPaths on a " + Math.round(lk.html / 1024) + " KB rendered answer (" + lk.links + " links), ms", median(lk.out)]);
    await ctx.close();
  } finally {
    await stack.stop();
  }
  for (const [k, v] of figures) console.log(k.padEnd(64) + Number(v).toFixed(1));
})().catch((e) => { console.error(e); process.exit(1); });
