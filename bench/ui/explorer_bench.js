#!/usr/bin/env node
// The file explorer on a folder of 10000 entries, medians of 10 runs each: the listing request
// alone, loading the folder (request, rows made and drawn, layout), a filter keystroke that
// keeps about a tenth of the rows, one that keeps none, and clearing the filter (all rows back).
"use strict";
const fs = require("fs");
const path = require("path");
const h = require(path.join(__dirname, "../../tests/ui/lib/harness"));

const RUNS = 10;
const ENTRIES = 10000;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };

(async () => {
  const stack = await h.startStack();
  const figures = {};
  try {
    const dir = path.join(stack.root, "big");
    fs.mkdirSync(dir);
    for (let i = 0; i < ENTRIES; i++) {
      const name = (i % 10 === 0 ? "match_" : "file_") + String(i).padStart(5, "0") + (i % 7 === 0 ? "" : ".txt");
      if (i % 7 === 0) fs.mkdirSync(path.join(dir, name));
      else fs.writeFileSync(path.join(dir, name), "x".repeat(i % 3000));
    }
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await h.pinPendingRoutes(page);
    await h.openPage(ctx, stack.ui, stack.srv, { page, storage: { "qyx.fsPath": dir } });
    await page.evaluate(() => openFiles());
    await page.waitForFunction((n) => document.querySelectorAll("#fsList .fs-row").length === n, ENTRIES);

    figures["listing request of " + ENTRIES + " entries, ms"] = median(await page.evaluate(async ([d, n]) => {
      const out = [];
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        await (await fetch("/api/local/fs?path=" + encodeURIComponent(d))).json();
        out.push(performance.now() - t0);
      }
      return out;
    }, [dir, RUNS]));
    figures["fsLoad: request, rows made and drawn, ms"] = median(await page.evaluate(async ([d, n]) => {
      const list = document.getElementById("fsList");
      const out = [];
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        await fsLoad(d);
        void list.scrollHeight;
        out.push(performance.now() - t0);
      }
      return out;
    }, [dir, RUNS]));
    // From the filter `from` to `to`, one keystroke: the redraw and its layout.
    const typed = (from, to) => page.evaluate(([a, b, n]) => {
      const f = document.getElementById("fsFilter");
      const list = document.getElementById("fsList");
      const out = [];
      for (let i = 0; i < n; i++) {
        f.value = a;
        renderFsRows();
        void list.scrollHeight;
        const t0 = performance.now();
        f.value = b;
        f.dispatchEvent(new Event("input"));
        void list.scrollHeight;
        out.push(performance.now() - t0);
      }
      return out;
    }, [from, to, RUNS]);
    figures["filter keeping 1000 rows, ms"] = median(await typed("", "match"));
    figures["filter keeping none, ms"] = median(await typed("", "zzz"));
    figures["filter cleared (10000 rows back), ms"] = median(await typed("match", ""));
    await ctx.close();
  } finally {
    await stack.stop();
  }
  for (const [k, v] of Object.entries(figures)) console.log(k.padEnd(52) + v.toFixed(1));
})().catch((e) => { console.error(e); process.exit(1); });
