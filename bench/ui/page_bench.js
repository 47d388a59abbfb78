#!/usr/bin/env node
// Page figures on the UI test harness, medians of 10 runs each: cold load to first paint, md()
// on a 240 KB answer, highlight() on 100 KB of code, and the first diagram with the mermaid load.
"use strict";
const path = require("path");
const h = require(path.join(__dirname, "../../tests/ui/lib/harness"));

const RUNS = 10;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };

function answerText(size) {
  const block = "## Раздел\n\nТекст с **жирным**, `кодом` и [ссылкой](https://example.com/a). Формула $x^2$.\n\n" +
    "| a | b |\n|---|---|\n| 1 | 2 |\n\n```js\nconst n = 42; // note\nfunction f(a) { return a + \"s\"; }\n```\n\n- пункт\n- пункт\n\n";
  let s = "";
  while (s.length + block.length < size) s += block;
  return s;
}

async function bootedPage(stack) {
  const ctx = await h.newContext(stack.browser);
  const page = await ctx.newPage();
  await h.pinPendingRoutes(page);
  await page.goto(stack.ui.url + "/?boot=" + encodeURIComponent(stack.srv.url + "|"));
  return { ctx, page };
}

(async () => {
  const stack = await h.startStack();
  const figures = {};
  try {
    const paint = [];
    for (let i = 0; i < RUNS; i++) {
      const { ctx, page } = await bootedPage(stack);
      await page.waitForFunction(() => performance.getEntriesByName("first-paint").length > 0);
      paint.push(await page.evaluate(() => performance.getEntriesByName("first-paint")[0].startTime));
      await ctx.close();
    }
    figures["cold load to first paint, ms"] = median(paint);

    const { ctx, page } = await bootedPage(stack);
    await page.waitForFunction(() => typeof window.md === "function");
    const text = answerText(239000);
    figures["md() on a " + text.length + "-character answer, ms"] = median(await page.evaluate(([t, n]) => {
      const out = [];
      for (let i = 0; i < n; i++) { const t0 = performance.now(); md(t); out.push(performance.now() - t0); }
      return out;
    }, [text, RUNS]));
    const code = "const value = \"text\"; // comment\nfunction f(a, b) { return a * 42 + b; }\n".repeat(1400).slice(0, 100000);
    figures["highlight() on 100 KB of code, ms"] = median(await page.evaluate(([c, n]) => {
      const out = [];
      for (let i = 0; i < n; i++) { const t0 = performance.now(); highlight(c, "js"); out.push(performance.now() - t0); }
      return out;
    }, [code, RUNS]));
    await ctx.close();

    const diagram = [];
    for (let i = 0; i < RUNS; i++) {
      const { ctx: c, page: p } = await bootedPage(stack);
      await p.waitForFunction(() => typeof window.fillMarkdown === "function");
      diagram.push(await p.evaluate(async () => {
        const el = document.createElement("div");
        document.getElementById("messages").appendChild(el);
        const t0 = performance.now();
        fillMarkdown(el, "```mermaid\ngraph TD\n  A[Start] --> B[End]\n```");
        while (!el.querySelector("pre.mermaid svg")) await new Promise((r) => setTimeout(r, 5));
        return performance.now() - t0;
      }));
      await c.close();
    }
    figures["first diagram with the mermaid load, ms"] = median(diagram);
  } finally {
    await stack.stop();
  }
  for (const [k, v] of Object.entries(figures)) console.log(k.padEnd(52) + v.toFixed(1));
})().catch((e) => { console.error(e); process.exit(1); });
