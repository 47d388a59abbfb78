// Runs inside a network namespace of its own where 10.9.9.1 is an address of this machine that
// is not loopback: the real qyx-server and qyx-client listen on all addresses, and the page is
// opened through 10.9.9.1, so it meets the server as another machine's page does. Prints one
// JSON object with what the page showed and sent.
"use strict";
const fs = require("fs");
const path = require("path");
const h = require("./harness");

(async () => {
  const root = h.tempDir();
  const srv = await h.startServer(root, { env: { QYX_BIND: "0.0.0.0" } });
  const ui = await h.startUi(root, srv.url, { env: { QYX_UI_BIND: "0.0.0.0" } });
  const token = fs.readFileSync(path.join(root, "h", "data", "access_token"), "utf8").trim();
  const browser = await h.launchBrowser();
  const out = {};
  try {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
    const page = await ctx.newPage();
    const sent = [];
    page.on("request", (r) => { if (r.url().includes(":" + srv.port + "/api/chats")) sent.push(r.headers()["x-qyx-token"] || ""); });
    await page.goto("http://10.9.9.1:" + ui.port + "/");
    out.server = await page.evaluate(() => window.__qyxState.server);
    await page.waitForFunction(() => !document.getElementById("settingsModal").classList.contains("hidden") &&
      !document.getElementById("srvTokenAsk").classList.contains("hidden") &&
      document.getElementById("srvTokenHint").textContent.startsWith("сервер требует"), null, { timeout: 60000 });
    out.hint = await page.$eval("#srvTokenHint", (n) => n.textContent);
    out.focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
    out.ownShown = await page.evaluate(() => !document.getElementById("srvTokenOwn").classList.contains("hidden"));
    await page.fill("#srvTokenInput", token);
    await page.click("#srvTokenSave");
    await page.waitForFunction(() => document.getElementById("conn").classList.contains("ok"));
    out.stored = (await page.evaluate(() => localStorage.getItem("qyx.serverToken"))) === token;
    // A fresh load asks nothing: the stored token goes with every request to the server.
    sent.length = 0;
    await page.reload();
    await page.waitForFunction(() => document.getElementById("conn").classList.contains("ok"));
    out.askedAgain = await page.evaluate(() => !document.getElementById("settingsModal").classList.contains("hidden"));
    out.sentAfterReload = sent.length > 0 && sent.every((t) => t === token);
    // The local API never sees it.
    out.localSawToken = false;
    page.on("request", (r) => { if (r.url().includes(":" + ui.port + "/") && r.headers()["x-qyx-token"]) out.localSawToken = true; });
    await page.evaluate(() => fetch("/api/local/info").then((r) => r.text()));
    await ctx.close();
  } catch (e) {
    out.failure = String((e && e.stack) || e);
  } finally {
    await browser.close().catch(() => {});
    await ui.stop();
    await srv.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(out) + "\n");
})();
