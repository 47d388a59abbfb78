// Path and web links in rendered text, their clicks through the real client (the harness puts a
// recording xdg-open on its PATH), and openExternalUrl with the server on this machine or
// elsewhere.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const { until, closeContext } = require("./lib/links_kit");

let stack;
let files;
// What the client's xdg-open was handed since the last `clear()`.
const opener = {
  from: 0,
  opened: () => stack.ui.opened().slice(opener.from),
  clear: () => { opener.from = stack.ui.opened().length; },
};
before(async () => {
  stack = await h.startStack();
  files = path.join(stack.root, "demo");
  fs.mkdirSync(files);
  fs.writeFileSync(path.join(files, "a.txt"), "a");
  fs.writeFileSync(path.join(files, "run.sh"), "#!/bin/sh\n", { mode: 0o755 });
});
after(async () => { if (stack) await stack.stop(); });

async function open() {
  const ctx = await h.newContext(stack.browser);
  const page = await ctx.newPage();
  await h.openPage(ctx, stack.ui, stack.srv, { page });
  await page.waitForFunction(() => typeof window.linkifyPaths === "function" && window.__qyxChatLinks);
  // Toasts are kept with their duration.
  await page.evaluate(() => { window.__toasts = []; window.toast = (t, ms) => window.__toasts.push([t, ms]); });
  const posts = [];
  page.on("request", (r) => { if (r.url().includes("/api/local/open_")) posts.push([new URL(r.url()).pathname, r.postDataJSON()]); });
  return { ctx, page, posts };
}

// Puts `html` into the thread (links made by linkifyPaths) and returns the element's id.
function place(page, html) {
  return page.evaluate((x) => {
    const el = document.createElement("div");
    el.className = "msg assistant md";
    el.id = "m" + Math.random().toString(36).slice(2);
    el.innerHTML = x;
    document.getElementById("messages").appendChild(el);
    linkifyPaths(el);
    return el.id;
  }, html);
}

describe("linkifyPaths", () => {
  test("one table of texts: what becomes a link, what stays text, and linking twice changes nothing", async () => {
    const { ctx, page } = await open();
    // [html, expected links as [class, target, text]]
    const cases = [
      ["see /srv/demo/a.txt.", [["local-path", "/srv/demo/a.txt", "/srv/demo/a.txt"]]],
      ["a /a b and ~/x", []],
      ["foo/srv/demo/a and a/b/c stay text", []],
      ["(/srv//demo///a.txt), [/etc/hosts/]", [["local-path", "/srv/demo/a.txt", "/srv//demo///a.txt"], ["local-path", "/etc/hosts/", "/etc/hosts/"]]],
      ["plain /srv/my dir/a b.txt stops at the space", [["local-path", "/srv/my", "/srv/my"]]],
      ["<pre><code>cat /srv/my dir/a b.txt\nnext /x/y</code></pre>", [["local-path", "/srv/my dir/a b.txt", "/srv/my dir/a b.txt"], ["local-path", "/x/y", "/x/y"]]],
      ["<code>\"/srv/q u/a.txt\" rest</code>", [["local-path", "/srv/q u/a.txt", "/srv/q u/a.txt"]]],
      ["(see https://e.x/a?b=1&amp;c=2) and 'https://e.x/q' or \"http://e.x/z\"", [
        ["external-link", "https://e.x/a?b=1&c=2", "https://e.x/a?b=1&c=2"], ["external-link", "https://e.x/q", "https://e.x/q"],
        ["external-link", "http://e.x/z", "http://e.x/z"]]],
      ["file:///srv/demo/a%20b.txt; file://localhost/srv/x/y file://host/share/f", [
        ["local-path", "/srv/demo/a b.txt", "file:///srv/demo/a%20b.txt"], ["local-path", "/srv/x/y", "file://localhost/srv/x/y"]]],
      ["<a href=\"#x\">/srv/demo/a.txt</a><textarea>/srv/demo/a.txt</textarea><script type=\"text/plain\">/srv/demo/a.txt</script><style>/* /srv/demo/a.txt */</style>", [["", "", "/srv/demo/a.txt"]]],
      ["<a href=\"file:///srv/demo/a.txt\">x</a> <a href=\"https://e.x/\">y</a> <a href=\"javascript:alert(1)\">z</a>", [
        ["local-path", "/srv/demo/a.txt", "x"], ["", "https://e.x/", "y"], ["", "", "z"]]],
    ];
    const got = await page.evaluate((cs) => cs.map(([html]) => {
      const d = document.createElement("div");
      d.innerHTML = html;
      const text = d.textContent;
      linkifyPaths(d);
      const once = d.innerHTML;
      linkifyPaths(d);
      return {
        links: [...d.querySelectorAll("a")].map((a) => [a.className, a.dataset.openPath || a.dataset.externalUrl || "", a.textContent]),
        sameText: d.textContent === text,
        stable: d.innerHTML === once,
        hrefs: [...d.querySelectorAll("a.local-path")].map((a) => a.getAttribute("href") + " " + (a.title || "")),
      };
    }), cases);
    got.forEach((g, i) => {
      assert.deepEqual(g.links, cases[i][1], cases[i][0]);
      assert.ok(g.sameText && g.stable, cases[i][0]);
    });
    // Paths found in text carry their title; marked anchors lose their address.
    assert.deepEqual(got[0].hrefs, ["# Открыть: /srv/demo/a.txt"]);
    assert.deepEqual(got[10].hrefs, ["# "]);
    // A script body stays exactly as written.
    const d = await page.evaluate(() => {
      const el = document.createElement("div");
      el.innerHTML = "<script type='text/plain'>see /srv/demo/a.txt</script>";
      linkifyPaths(el);
      return el.querySelector("script").textContent;
    });
    assert.equal(d, "see /srv/demo/a.txt");
    await closeContext(ctx);
  });

  test("a rendered answer links its paths and addresses once the Markdown is filled in", async () => {
    const { ctx, page } = await open();
    const text = "Файл: /srv/demo/a.txt.\n\n```\nls /srv/my dir/x y\n```\n\nСм. https://example.org/doc).";
    const links = await page.evaluate((t) => {
      const el = document.createElement("div");
      document.getElementById("messages").appendChild(el);
      fillMarkdown(el, t);
      return [...el.querySelectorAll("a")].map((a) => [a.className, a.dataset.openPath || a.dataset.externalUrl]);
    }, text);
    // The address is an anchor of the Markdown already: it is marked, not made again.
    assert.deepEqual(links, [["local-path", "/srv/demo/a.txt"], ["local-path", "/srv/my dir/x y"], ["", "https://example.org/doc"]]);
    await closeContext(ctx);
  });
});

describe("link clicks", () => {
  test("a file address opens through the client and xdg-open; the page stays", async () => {
    opener.clear();
    const { ctx, page, posts } = await open();
    const target = path.join(files, "a.txt");
    const before = page.url();
    const md = await page.evaluate((t) => {
      const el = document.createElement("div");
      el.id = "mdlink";
      document.getElementById("messages").appendChild(el);
      fillMarkdown(el, "[файл](file://" + t + ")");
      return el.querySelector("a").dataset.openPath;
    }, target);
    assert.equal(md, target);
    await page.click("#mdlink a");
    await until(() => opener.opened().length === 1, "xdg-open called");
    assert.deepEqual(posts, [["/api/local/open_path", { path: target }]]);
    assert.deepEqual(opener.opened(), [target]);
    // An anchor nobody marked: the delegate reads its address.
    await page.evaluate((t) => {
      const a = document.createElement("a");
      a.id = "bare";
      a.href = "file://" + t;
      a.textContent = "bare";
      document.getElementById("messages").appendChild(a);
    }, target);
    await page.click("#bare");
    await until(() => opener.opened().length === 2, "second open");
    assert.equal(page.url(), before);
    assert.deepEqual(await page.evaluate(() => window.__toasts), []);
    await closeContext(ctx);
  });

  test("a program-like target asks first; a refusal of the client shows for 5000 ms", async () => {
    opener.clear();
    const { ctx, page, posts } = await open();
    const script = path.join(files, "run.sh");
    const id = await place(page, "запуск: " + script);
    const asked = [];
    page.on("dialog", (d) => { asked.push([d.type(), d.message()]); if (asked.length === 1) d.dismiss(); else d.accept(); });
    await page.click("#" + id + " a.local-path");
    await until(() => asked.length === 1, "first confirm");
    await page.waitForTimeout(300);
    assert.deepEqual(posts, []);
    await page.click("#" + id + " a.local-path");
    await until(() => opener.opened().length === 1, "opened after consent");
    assert.deepEqual(asked, [["confirm", "Открыть «" + script + "»? Файл может запустить программу."], ["confirm", "Открыть «" + script + "»? Файл может запустить программу."]]);
    assert.deepEqual(opener.opened(), [script]);
    // Plain files never ask.
    const plain = await place(page, path.join(files, "a.txt"));
    await page.click("#" + plain + " a.local-path");
    await until(() => opener.opened().length === 2, "plain open");
    assert.equal(asked.length, 2);

    const missing = path.join(files, "nope", "b.txt");
    const gone = await place(page, missing);
    await page.click("#" + gone + " a.local-path");
    await until(() => page.evaluate(() => window.__toasts.length), "refusal toast");
    assert.deepEqual(await page.evaluate(() => window.__toasts), [["Не удалось открыть: не найдено: " + missing, 5000]]);
    await closeContext(ctx);
  });

  test("web links open through the client; javascript:, data: and vbscript: anchors do nothing", async () => {
    opener.clear();
    const { ctx, page, posts } = await open();
    const id = await place(page, "see https://example.org/p?a=1&amp;b=2 " +
      '<a class="bad" href="javascript:window.__ran=1">j</a> <a class="bad" href="data:text/html,<b>x</b>">d</a> <a class="bad" href="vbscript:msgbox(1)">v</a>');
    const popups = [];
    ctx.on("page", (p) => popups.push(p.url()));
    const before = page.url();
    await page.click("#" + id + " a.external-link");
    await until(() => opener.opened().length === 1, "browser opened");
    assert.deepEqual(opener.opened(), ["https://example.org/p?a=1&b=2"]);
    for (const a of await page.$$("#" + id + " a.bad")) await a.click();
    await page.waitForTimeout(400);
    assert.equal(page.url(), before);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.deepEqual(popups, []);
    assert.deepEqual(posts.map((p) => p[0]), ["/api/local/open_url"]);
    await closeContext(ctx);
  });
});

describe("openExternalUrl", () => {
  test("the server base decides: loopback asks the client (falling back to a window), elsewhere a window only", async () => {
    opener.clear();
    const { ctx, page, posts } = await open();
    await page.evaluate(() => { window.__windows = []; window.open = (u, t) => { window.__windows.push([u, t]); return {}; }; });
    const bases = await page.evaluate(() => ["http://127.0.0.1:47801", "http://localhost", "https://localhost/x", "http://127.0.0.1.evil.example",
      "http://localhost.evil:1", "http://10.0.0.4:47801", "ftp://127.0.0.1/"].map((b) => isLocalApiBase(b)));
    assert.deepEqual(bases, [true, true, true, false, false, false, false]);

    await page.evaluate(() => openExternalUrl("  https://example.org/x?a=1&b=2 "));
    await until(() => opener.opened().length === 1, "client opened");
    assert.deepEqual(posts, [["/api/local/open_url", { url: "https://example.org/x?a=1&b=2" }]]);
    assert.deepEqual(await page.evaluate(() => window.__windows), []);

    // The client refuses: the page opens the address itself.
    await page.route(/\/api\/local\/open_url$/, (r) => r.fulfill({ status: 500, contentType: "text/plain", body: "xdg-open: exit status 3" }));
    await page.evaluate(() => openExternalUrl("https://example.org/fallback"));
    await until(() => page.evaluate(() => window.__windows.length === 1), "fallback window");
    await page.unroute(/\/api\/local\/open_url$/);

    // A server on another machine: the client here is not the user's.
    posts.length = 0;
    await page.evaluate(() => { window.__QYX_API_BASE = "http://192.168.7.5:47801"; openExternalUrl("https://example.org/remote"); });
    await page.evaluate(() => openExternalUrl("javascript:alert(1)"));
    await page.evaluate(() => openExternalUrl(""));
    await page.waitForTimeout(300);
    assert.deepEqual(await page.evaluate(() => window.__windows), [["https://example.org/fallback", "_blank"], ["https://example.org/remote", "_blank"]]);
    assert.deepEqual(posts, []);
    assert.equal(opener.opened().length, 1);
    await closeContext(ctx);
  });
});
