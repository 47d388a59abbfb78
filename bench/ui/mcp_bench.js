#!/usr/bin/env node
// The MCP pane while the real client starts 5 stdio servers, medians of 5 runs. Each server is
// the scripted python peer, 400 ms slow to start and listing 30 tools; the client's pool starts
// them one after another, so the catalogue says `loading` until the fifth is up (about 2 s).
// Every run changes the servers' settings, so each run starts them afresh. Measured: the pane's
// catalogue reads until it shows all 5, the time from opening the pane until all 5 rows are
// drawn, how long after the client's catalogue was ready the page showed it (bounded by the
// 2.5 s re-read), and the page's cost of one catalogue read and draw (loadMcp, from the
// client's cache) and of one tools listing.
"use strict";
const fs = require("fs");
const path = require("path");
const h = require(path.join(__dirname, "../../tests/ui/lib/harness"));

const RUNS = 5;
const SERVERS = 5;
const STEP_MS = 400;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };

const PEER = path.join(__dirname, "../../tests/fixtures/mcp_stdio_peer.py");
const server = (i, run) => ({ name: "srv" + i, command: "python3", args: [PEER], env: { MODE: "slow_start", DELAY: String(STEP_MS / 1000), TOOLS: "30", RUN: String(run) } });

(async () => {
  const root = h.tempDir();
  const ui = await h.startUi(root, "http://127.0.0.1:9");
  fs.mkdirSync(ui.dataDir, { recursive: true });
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
      // New settings for this run; the save drops the client's cached catalogue.
      const list = [];
      for (let i = 0; i < SERVERS; i++) list.push(server(i, run));
      fs.writeFileSync(path.join(ui.dataDir, "mcp_servers.json"), JSON.stringify(list.slice(1), null, 2));
      const saved = await fetch(ui.url + "/api/local/mcp", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(list[0]) });
      if (saved.status !== 200) throw new Error("save: " + saved.status + " " + (await saved.text()));
      // The page's reads; and, read from here every 20 ms, when the client's catalogue was ready.
      let n = 0;
      page.on("request", (req) => {
        if (new URL(req.url()).pathname === "/api/local/mcp" && req.method() === "GET") n++;
      });
      await page.goto(ui.url + "/?boot=" + encodeURIComponent("http://127.0.0.1:9|"));
      await page.waitForFunction(() => typeof window.openSettings === "function" && typeof window.loadMcp === "function");
      const t0 = Date.now();
      await page.evaluate(() => window.openSettings("mcp"));
      let ready = 0;
      const watch = (async () => {
        while (!ready) {
          const body = await (await fetch(ui.url + "/api/local/mcp")).json();
          if (body.loading !== true && body.servers.length === SERVERS) ready = Date.now();
          else await new Promise((r) => setTimeout(r, 20));
        }
      })();
      await page.waitForFunction((k) => document.querySelectorAll("#mcpList .mcp-row .mcps.ok").length === k, SERVERS, { timeout: 60000, polling: 10 });
      const shown = Date.now();
      await watch;
      toAll.push(shown - t0);
      lag.push(shown - ready);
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
