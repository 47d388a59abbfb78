#!/usr/bin/env node
// The MCP pane while the client starts 5 servers, medians of 5 runs. The client's MCP catalogue
// is a page-route stand-in: from the first read on, one server becomes ready every 400 ms and the
// catalogue says `loading` until the fifth is up (2 s); each server lists 30 tools. Measured:
// the pane's catalogue reads until it shows all 5, the time from opening the pane until all 5
// rows are drawn, how long after the last server came up the page showed it (bounded by the
// 2.5 s re-read), and the page's cost of one catalogue read and draw (loadMcp, the read answered
// at once by the route) and of one tools listing.
"use strict";
const fs = require("fs");
const path = require("path");
const h = require(path.join(__dirname, "../../tests/ui/lib/harness"));
const { json } = require(path.join(__dirname, "../../tests/ui/lib/manage_kit"));

const RUNS = 5;
const SERVERS = 5;
const STEP_MS = 400;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };

function server(i) {
  const tools = [];
  for (let k = 0; k < 30; k++) tools.push({ name: "tool_" + k, description: "does thing " + k, inputSchema: { type: "object", properties: { a: { type: "string" } } } });
  return { name: "srv" + i, command: "node", args: ["/opt/mcp/srv" + i + "/index.js"], env: {}, note: "", enabled: true, error: "", tools, oauth_auth_url: "" };
}

(async () => {
  const root = h.tempDir();
  const ui = await h.startUi(root, "http://127.0.0.1:9");
  const browser = await h.launchBrowser();
  const figures = {};
  try {
    const reads = [];
    const toAll = [];
    const lag = [];
    const loadMs = [];
    const toolsMs = [];
    for (let run = 0; run < RUNS; run++) {
      const ctx = await h.newContext(browser);
      const page = await ctx.newPage();
      let first = 0;
      let n = 0;
      await page.route((u) => u.pathname === "/api/local/mcp", (route) => {
        if (route.request().method() !== "GET") return route.fallback();
        n++;
        const now = Date.now();
        if (!first) first = now;
        const up = Math.min(SERVERS, Math.floor((now - first) / STEP_MS));
        const servers = [];
        for (let i = 0; i < up; i++) servers.push(server(i));
        return json(route, 200, { servers, loading: up < SERVERS });
      });
      await page.goto(ui.url + "/?boot=" + encodeURIComponent("http://127.0.0.1:9|"));
      await page.waitForFunction(() => typeof window.openSettings === "function" && typeof window.loadMcp === "function");
      const t0 = Date.now();
      await page.evaluate(() => window.openSettings("mcp"));
      await page.waitForFunction((k) => document.querySelectorAll("#mcpList .mcp-row").length === k, SERVERS, { timeout: 20000, polling: 10 });
      const shown = Date.now();
      toAll.push(shown - t0);
      lag.push(shown - (first + SERVERS * STEP_MS));
      reads.push(n);
      // The page's share alone: reads of a ready catalogue answered at once.
      const r = await page.evaluate(async (k) => {
        const load = [];
        const tools = [];
        for (let i = 0; i < k; i++) {
          let t = performance.now();
          await window.loadMcp();
          load.push(performance.now() - t);
          t = performance.now();
          window.mcpTools("srv0");
          tools.push(performance.now() - t);
        }
        return { load, tools };
      }, 10);
      loadMs.push(median(r.load));
      toolsMs.push(median(r.tools));
      await ctx.close();
    }
    figures["catalogue reads until all 5 servers show"] = median(reads);
    figures["opening the pane until all 5 rows are drawn, ms"] = median(toAll);
    figures["last server up until the page shows it, ms"] = median(lag);
    figures["loadMcp() of 5 servers x 30 tools (read and draw), ms"] = median(loadMs);
    figures["mcpTools() block of 30 tools, ms"] = median(toolsMs);
  } finally {
    await browser.close().catch(() => {});
    await ui.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
  for (const [k, v] of Object.entries(figures)) console.log(k + ": " + (Number.isInteger(v) ? v : v.toFixed(1)));
})().catch((e) => { console.error(e); process.exit(1); });
