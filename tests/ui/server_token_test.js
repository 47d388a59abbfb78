// The server's access token in the page: shown masked with a copy button on the server's own
// machine, asked for once and kept by a page of another machine.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const { recordToasts, waitToast } = require("./lib/manage_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

describe("on the server's own machine", () => {
  test("the server pane shows the token masked, copies it whole and says how to connect another machine", async () => {
    const token = fs.readFileSync(path.join(stack.root, "h", "data", "access_token"), "utf8").trim();
    const ctx = await h.newContext(stack.browser);
    await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: stack.ui.url });
    const page = await ctx.newPage();
    await page.addInitScript(recordToasts);
    await h.openPage(ctx, stack.ui, stack.srv, { page });
    await page.waitForFunction(() => typeof window.openSettings === "function");
    await page.evaluate(() => window.openSettings("server"));
    await page.waitForFunction(() => { const n = document.getElementById("srvTokenOwn"); return n && !n.classList.contains("hidden") && document.getElementById("srvTokenHint").textContent !== ""; });
    const shown = await page.evaluate(() => ({
      masked: document.getElementById("srvTokenMasked").textContent,
      hint: document.getElementById("srvTokenHint").textContent,
      ask: !document.getElementById("srvTokenAsk").classList.contains("hidden"),
      html: document.getElementById("pane-server").innerHTML,
    }));
    assert.equal(shown.masked, "•".repeat(12) + token.slice(-4));
    assert.equal(shown.html.includes(token), false);
    assert.equal(shown.ask, false);
    assert.match(shown.hint, /QYX_SERVER_TOKEN/);
    assert.ok(shown.hint.includes(path.join(stack.root, "h", "data", "access_token")), shown.hint);
    await page.click("#srvTokenCopy");
    assert.equal(await waitToast(page, "Токен"), "Токен скопирован");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);
    // A page of this machine needs no token and keeps none.
    assert.equal(await page.evaluate(() => localStorage.getItem("qyx.serverToken")), null);
    await ctx.close();
  });
});

describe("a page opened from another computer", () => {
  test("asks for the token once, keeps it and sends it to the server only", (t) => {
    const { skip, out } = h.runInOwnNetns(path.join(__dirname, "lib/token_netns.js"), 240000);
    if (skip) return t.skip(skip);
    assert.equal(out.failure, undefined, out.failure);
    assert.match(out.server, /^http:\/\/10\.9\.9\.1:\d+$/);
    assert.deepEqual({ ...out, server: undefined }, {
      server: undefined,
      hint: "сервер требует токен доступа: введите его здесь (он показан в настройках на машине сервера).",
      focused: "srvTokenInput",
      ownShown: false,
      stored: true,
      askedAgain: false,
      sentAfterReload: true,
      localSawToken: false,
    });
  });
});
