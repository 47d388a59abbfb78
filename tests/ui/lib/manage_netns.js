// Runs inside a network namespace of its own where 10.9.9.1 is an address of this machine that
// is not loopback: the real qyx-client listens on all addresses, the page is opened through
// 10.9.9.1, the MCP catalogue comes from the stand-in and every MCP change goes to the client.
// Prints one JSON object with what the page showed.
"use strict";
const fs = require("fs");
const h = require("./harness");
const { McpStandIn, recordToasts, waitToast } = require("./manage_kit");

(async () => {
  const root = h.tempDir();
  const ui = await h.startUi(root, "http://127.0.0.1:9", { env: { QYX_UI_BIND: "0.0.0.0" } });
  const browser = await h.launchBrowser();
  const out = {};
  try {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
    const page = await ctx.newPage();
    await page.addInitScript(recordToasts);
    const mcp = new McpStandIn({
      getOnly: true,
      servers: [{ name: "mem", command: "node", args: ["index.js"], env: {}, enabled: true, error: "", tools: [{ name: "read_graph", description: "Read", inputSchema: { type: "object" } }] }],
    });
    await mcp.install(page);
    page.on("dialog", (d) => d.accept(d.type() === "prompt" ? "{}" : undefined));
    await page.goto("http://10.9.9.1:" + ui.port + "/?boot=" + encodeURIComponent("http://127.0.0.1:9|"));
    await page.waitForFunction(() => typeof window.openSettings === "function" && typeof window.loadMcp === "function");
    await page.evaluate(() => window.openSettings("mcp"));
    await page.waitForSelector("#mcpList .mcp-row");

    await page.fill("#mcpName", "x");
    await page.fill("#mcpCmd", "node");
    await page.click("#mcpAdd");
    await page.waitForFunction(() => document.getElementById("mcpOut").textContent.startsWith("Ошибка"));
    out.add = await page.$eval("#mcpOut", (n) => n.textContent);
    out.addFieldKept = await page.$eval("#mcpName", (n) => n.value);

    await page.fill("#mcpPaste", "uvx mcp-server-fetch");
    await page.click("#mcpImport");
    await page.waitForFunction(() => document.getElementById("mcpPasteInfo").textContent.startsWith("Ошибка"));
    out.import = await page.$eval("#mcpPasteInfo", (n) => n.textContent);

    await page.click("#mcpList .mcp-row button:has-text('tools')");
    await page.click("#mcpList .mcp-tools button:has-text('read_graph')");
    await page.waitForFunction(() => document.getElementById("mcpOut").textContent.startsWith("Ошибка"));
    out.call = await page.$eval("#mcpOut", (n) => n.textContent);

    await page.click("#mcpList .mcp-row button:has-text('✕')");
    out.del = await waitToast(page, "Ошибка");

    // The same client answers its own machine past the guard.
    const r = await fetch("http://127.0.0.1:" + ui.port + "/api/local/mcp/delete", { method: "POST", headers: { "Content-Type": "application/json" }, body: '{"name":"mem"}' });
    out.loopbackStatus = r.status;
    await r.text();
    await ctx.close();
  } catch (e) {
    out.failure = String((e && e.stack) || e);
  } finally {
    await browser.close().catch(() => {});
    await ui.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(out) + "\n");
})();
