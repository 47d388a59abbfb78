// The real qyx-client's UI port as a browser meets it: the config script the page reads, and
// the desktop action that only the page of this port may use.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const http = require("http");
const path = require("path");
const h = require("./lib/harness");

let root, ui, browser, recorder, foreign;

before(async () => {
  root = h.tempDir();
  // A recorder in place of xdg-open: each address it is handed, one a line.
  const bin = path.join(root, "bin");
  fs.mkdirSync(bin);
  recorder = path.join(root, "opened.txt");
  fs.writeFileSync(path.join(bin, "xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + recorder + "'\n", { mode: 0o755 });
  ui = await h.startUi(root, null, { env: { PATH: bin + ":" + process.env.PATH } });
  browser = await h.launchBrowser();
  // A page of another site on this machine: another loopback port.
  foreign = http.createServer((req, res) => { res.writeHead(200, { "Content-Type": "text/html" }); res.end("<!doctype html><p>other</p>"); });
  await new Promise((r) => foreign.listen(0, "127.0.0.1", r));
});
after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (foreign) foreign.close();
  if (ui) await ui.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

const opened = () => (fs.existsSync(recorder) ? fs.readFileSync(recorder, "utf8") : "");

test("the page served by the client is told the loopback server by default", async () => {
  const ctx = await h.newContext(browser);
  const page = await ctx.newPage();
  await page.goto(ui.url + "/config.js?v=ui40");
  assert.match(await page.evaluate(() => document.body.innerText),
    /^window\.QYX_SERVER = "http:\/\/127\.0\.0\.1:47801";\nwindow\.QYX_CLIENT_ID = "client-[0-9a-f]{8}";$/);
  await page.goto(ui.url + "/");
  assert.equal(await page.evaluate(() => window.QYX_SERVER), "http://127.0.0.1:47801");
  assert.match(await page.evaluate(() => window.QYX_CLIENT_ID), /^client-[0-9a-f]{8}$/);
  await ctx.close();
});

test("the port's own page may open an address; a page of another port reaches no opener", async () => {
  const ctx = await h.newContext(browser);
  const page = await ctx.newPage();
  await page.goto(ui.url + "/icon.svg");
  const own = await page.evaluate(async () => {
    const r = await fetch("/api/local/open_url", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ url: "https://e.x/?a=1&b=2" }) });
    return { status: r.status, body: await r.text() };
  });
  assert.deepEqual(own, { status: 200, body: '{"ok":true}' });
  for (const end = Date.now() + 30000; !opened() && Date.now() < end;) await page.waitForTimeout(50);
  assert.equal(opened(), "https://e.x/?a=1&b=2\n");

  const other = await ctx.newPage();
  await other.goto("http://127.0.0.1:" + foreign.address().port + "/");
  const tries = await other.evaluate(async (target) => {
    const out = [];
    // JSON needs a preflight the port never grants; text/plain goes out as a simple request.
    for (const [type, mode] of [["application/json", "cors"], ["text/plain", "no-cors"]]) {
      try {
        await fetch(target, { method: "POST", mode, headers: { "Content-Type": type }, body: JSON.stringify({ url: "https://evil.example/" }) });
        out.push("sent");
      } catch (e) {
        out.push("refused");
      }
    }
    return out;
  }, ui.url + "/api/local/open_url");
  assert.deepEqual(tries, ["refused", "sent"]);
  await other.waitForTimeout(1000);
  assert.equal(opened(), "https://e.x/?a=1&b=2\n");
  await ctx.close();
});
