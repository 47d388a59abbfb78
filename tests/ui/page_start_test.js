// The page's assets, skeleton, server base, identity and its JSON calls.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const { readAssetTable } = h;

const ASSETS = path.join(h.SOURCE_DIR, "client/assets");

const DIALOGS = ["settingsModal", "mcpEditModal", "approvalModal", "cmdModal", "traceModal", "exportModal", "toolModal",
  "logsModal", "queueModal", "diagModal", "specModal", "changedModal", "fileModal", "paramsModal", "kbModal", "todoModal",
  "sgModal", "mmModal", "imgModal", "subagentModal", "statsModal", "subchatModal"];
const REGION_IDS = ["newChat", "importChat", "importFile", "chatSearch", "chatGroupToggle", "chatList", "tagFilter",
  "tagFilterName", "searchResults", "themeQuick", "settings", "navToggle", "chatTitle", "genSpeed", "llmChip",
  "projectChip", "todoChip", "changedChip", "resume", "subagentChip", "subagentCount", "stTokens", "moreChip", "moreMenu",
  "conn", "updChip", "updVer", "stop", "superChip", "kanbanChip", "paramsChip", "exportChip", "search", "stTurns", "stCtx",
  "semanticProgress", "messages", "empty", "embedBanner", "embedTitle", "embedPct", "embedBar", "embedMsg", "queueBar",
  "queueBarOpen", "queueBarCount", "queueBarList", "attachPreview", "skillSuggest", "pdfProgress", "pdfProgressLabel",
  "attachBtn", "input", "queueBadge", "send", "fileInput", "graphFx", "gfxTitle", "gfxMeta", "gfxClose", "gfxCanvas", "toast"];

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

async function fetchBytes(url) {
  const r = await fetch(url);
  return { status: r.status, type: r.headers.get("content-type"), body: Buffer.from(await r.arrayBuffer()) };
}

describe("assets", () => {
  test("the table holds the 32 names and the page's modules in order, each file present, vendor files from the pinned packages", () => {
    const table = readAssetTable(ASSETS);
    const all = [...table.keys()];
    // The page's modules follow index.html, one for each file under js/, in name order.
    const modules = fs.readdirSync(path.join(ASSETS, "js")).filter((f) => f.endsWith(".js")).sort().map((f) => "js/" + f);
    assert.ok(modules.length > 0);
    assert.deepEqual(all.slice(5, 5 + modules.length), modules);
    const names = all.filter((n) => !n.startsWith("js/"));
    assert.equal(names.length, 32);
    assert.deepEqual(names.slice(0, 7), ["admin.html", "app.js", "favicon.png", "icon.svg", "index.html", "style.css",
      "vendor/katex/contrib/auto-render.min.js"]);
    assert.deepEqual(names.slice(27), ["vendor/katex/katex.min.css", "vendor/katex/katex.min.js", "vendor/marked/marked.umd.js",
      "vendor/mermaid/mermaid.min.js", "vendor/purify/purify.min.js"]);
    const fonts = names.slice(7, 27);
    assert.equal(fonts.length, 20);
    assert.ok(fonts.every((f) => /^vendor\/katex\/fonts\/KaTeX_[A-Za-z0-9-]+\.woff2$/.test(f)));
    for (const [name, file] of table) assert.ok(fs.statSync(file).size > 0, name + " is missing or empty");
    assert.match(table.get("vendor/marked/marked.umd.js"), /node_modules\/marked\/lib\/marked\.umd\.js$/);
    for (const n of ["katex/katex.min.js", "mermaid/mermaid.min.js", "purify/purify.min.js"]) assert.match(table.get("vendor/" + n), /\/dist\//);
    const lock = JSON.parse(fs.readFileSync(path.join(ASSETS, "package-lock.json"), "utf8"));
    const want = { katex: "0.16.11", marked: "9.1.6", dompurify: "3.1.6", mermaid: "11.17.2" };
    for (const [pkg, v] of Object.entries(want)) assert.equal(lock.packages["node_modules/" + pkg].version, v, pkg);
    const png = fs.readFileSync(table.get("favicon.png"));
    assert.equal(png.readUInt32BE(16), 64);
    assert.equal(png.readUInt32BE(20), 64);
  });

  test("the UI port answers the files' bytes by the table's paths", async () => {
    const base = stack.ui.url;
    const cases = [
      ["/vendor/purify/purify.min.js", "node_modules/dompurify/dist/purify.min.js"],
      ["/vendor/katex/katex.min.css", "node_modules/katex/dist/katex.min.css"],
      ["/vendor/katex/fonts/KaTeX_Main-Regular.woff2", "node_modules/katex/dist/fonts/KaTeX_Main-Regular.woff2"],
      ["/favicon.ico", "favicon.png"],
      ["/app.js", "app.js"],
    ];
    for (const [url, file] of cases) {
      const r = await fetchBytes(base + url);
      assert.equal(r.status, 200, url);
      assert.ok(r.body.equals(fs.readFileSync(path.join(ASSETS, file))), url + " bytes");
    }
    assert.equal((await fetchBytes(base + "/vendor/katex/fonts/KaTeX_Main-Regular.woff2")).body.length, 26272);
    assert.equal((await fetchBytes(base + "/App.js")).status, 404);
  });

  test("index.html keeps CR LF line ends and names the page in its first block", () => {
    const text = fs.readFileSync(path.join(ASSETS, "index.html"), "utf8");
    assert.ok(!/[^\r]\n/.test(text), "every line ends in CR LF");
    assert.match(text.slice(0, 512), /qyx/);
  });
});

describe("skeleton", () => {
  test("regions exist as app.js runs, dialogs are hidden modals, scripts load in order without mermaid", async () => {
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    const seenAtStart = [];
    await page.exposeFunction("__probeIds", (missing) => seenAtStart.push(...missing));
    // Runs as the page's own script starts: every id must already stand.
    await page.route(/\/app\.js/, async (route) => {
      const r = await route.fetch();
      const probe = "window.__probeIds(" + JSON.stringify([...REGION_IDS, ...DIALOGS]) + ".filter(id => !document.getElementById(id)));\n";
      route.fulfill({ response: r, body: probe + (await r.text()) });
    });
    const scripts = [];
    page.on("request", (req) => { if (req.resourceType() === "script") scripts.push(new URL(req.url()).pathname + new URL(req.url()).search); });
    await h.openPage(ctx, stack.ui, stack.srv, { page });
    await page.waitForLoadState("load");
    assert.deepEqual(seenAtStart, []);
    const info = await page.evaluate((dialogs) => ({
      lang: document.documentElement.lang,
      title: document.title,
      dialogs: dialogs.map((id) => { const e = document.getElementById(id); return e.classList.contains("modal") && e.classList.contains("hidden"); }),
      scriptSrc: [...document.querySelectorAll("script[src]")].map((s) => s.getAttribute("src") + (s.defer ? " defer" : "")),
      empty: document.getElementById("empty").innerText,
      chatTitle: document.getElementById("chatTitle").textContent,
    }), DIALOGS);
    assert.equal(info.lang, "ru");
    assert.equal(info.title, "Vandrel");
    assert.ok(info.dialogs.every(Boolean));
    assert.deepEqual(info.scriptSrc, ["/config.js?v=ui40", "/vendor/marked/marked.umd.js", "/vendor/purify/purify.min.js",
      "/vendor/katex/katex.min.js defer", "/vendor/katex/contrib/auto-render.min.js defer", "/app.js?v=ui60"]);
    assert.match(info.empty, /Отдельный сервер, отдельный клиент\./);
    assert.equal(info.chatTitle, "Выберите чат");
    assert.ok(!scripts.some((s) => s.includes("mermaid")));
    await ctx.close();
  });
});

describe("helpers", () => {
  test("esc, escHtml and the toast that a newer one replaces and restarts", async () => {
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await h.openPage(ctx, stack.ui, stack.srv, { page, clock: true });
    assert.deepEqual(await page.evaluate(() => [esc(`&<>"'`), escHtml(`&<>"'`), $("toast") === document.getElementById("toast")]),
      ["&amp;&lt;&gt;&quot;&#39;", `&amp;&lt;&gt;"'`, true]);
    const shown = () => page.evaluate(() => [!document.getElementById("toast").classList.contains("hidden"), document.getElementById("toast").textContent]);
    await page.evaluate(() => toast("<b>one</b>"));
    await page.clock.runFor(3000);
    await page.evaluate(() => toast("two"));
    await page.clock.runFor(3000);
    assert.deepEqual(await shown(), [true, "two"]);
    await page.clock.runFor(600);
    assert.deepEqual(await shown(), [false, "two"]);
    await page.evaluate(() => toast("<i>three</i>", 1000));
    assert.deepEqual(await shown(), [true, "<i>three</i>"]);
    await page.clock.runFor(1001);
    assert.equal((await shown())[0], false);
    await ctx.close();
  });
});

describe("server base", () => {
  const cases = [
    { name: "boot server wins over ?server and config.js", boot: "http://127.0.0.1:5001/|", query: "server=http://127.0.0.1:5002", want: "http://127.0.0.1:5001" },
    { name: "?server when boot gives none", boot: "|", query: "server=http://127.0.0.1:5002/", want: "http://127.0.0.1:5002" },
    { name: "config.js next", boot: null, want: "CONFIG" },
    { name: "a stored address wins over boot", boot: "http://127.0.0.1:5001|", storage: { "qyx.server": "http://127.0.0.1:5003" }, want: "http://127.0.0.1:5003" },
    { name: "only one trailing slash is dropped", boot: "http://127.0.0.1:5001//|", want: "http://127.0.0.1:5001/" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const ctx = await h.newContext(stack.browser);
      const page = await ctx.newPage();
      await h.openPage(ctx, stack.ui, null, { page, boot: c.boot, query: c.query, storage: c.storage });
      const got = await page.evaluate(() => [window.__QYX_API_BASE, window.__qyxState.server]);
      const want = c.want === "CONFIG" ? stack.srv.url : c.want;
      assert.deepEqual(got, [want, want]);
      await ctx.close();
    });
  }

  test("nothing given: the loopback default", async () => {
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await page.route(/\/config\.js/, (r) => r.fulfill({ status: 200, contentType: "application/javascript", body: "" }));
    await page.route(/:47801\//, (r) => r.abort());
    await h.openPage(ctx, stack.ui, null, { page, boot: null });
    assert.equal(await page.evaluate(() => window.__QYX_API_BASE), "http://127.0.0.1:47801");
    await ctx.close();
  });

  test("a boot chat opens 1200 ms after start, with the usual server order", async () => {
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await page.addInitScript(() => {
      window.__opened = [];
      window.__qyxOpenChat = (id) => window.__opened.push(id);
    });
    await h.openPage(ctx, stack.ui, null, { page, boot: "|abc123", clock: true });
    assert.equal(await page.evaluate(() => window.__QYX_API_BASE), stack.srv.url);
    await page.clock.runFor(1100);
    assert.deepEqual(await page.evaluate(() => window.__opened), []);
    await page.clock.runFor(200);
    assert.deepEqual(await page.evaluate(() => window.__opened), ["abc123"]);
    await ctx.close();
  });
});

describe("identity", () => {
  test("the page names itself as the client that served it, else with an id made once, on every /api/ request", async () => {
    // A page whose /config.js names no client (served by something else): an id of its own, kept.
    const bare = await h.newContext(stack.browser);
    const own = await bare.newPage();
    await own.route("**/config.js*", (route) =>
      route.fulfill({ contentType: "application/javascript", body: "window.QYX_SERVER = " + JSON.stringify(stack.srv.url) + ";" }));
    await h.openPage(bare, stack.ui, stack.srv, { page: own, clock: true });
    const made = await own.evaluate(() => localStorage.getItem("qyx.clientId"));
    assert.match(made, /^client-[0-9a-z]{8}$/);
    await own.reload();
    await own.waitForFunction(() => !!window.__qyxState);
    assert.equal(await own.evaluate(() => localStorage.getItem("qyx.clientId")), made);
    assert.equal(await own.evaluate(() => window.__qyxState.clientId), made);
    await bare.close();

    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    const seen = [];
    page.on("request", (req) => seen.push({ url: req.url(), headers: req.headers() }));
    await h.openPage(ctx, stack.ui, stack.srv, { page, clock: true });
    const id = await page.evaluate(() => window.QYX_CLIENT_ID);
    assert.match(id, /^client-[0-9a-f]{8}$/);
    assert.equal(await page.evaluate(() => window.__qyxState.clientId), id);

    seen.length = 0;
    await page.evaluate(async (srv) => {
      await fetch(srv + "/api/config", { headers: { "X-Mine": "1" } });
      await fetch("/api/local/clientlog", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
      // A URL of its own, past the browser's cache: a cached answer's request event carries no
      // headers, and the page's own loads of the icon must not be taken for this one.
      await fetch("/icon.svg?probe=identity", { headers: { "X-Mine": "2" }, cache: "no-store" });
    }, stack.srv.url);
    const cfg = seen.find((s) => s.url.endsWith("/api/config"));
    assert.equal(cfg.headers["x-qyx-client"], id);
    assert.equal(cfg.headers["x-qyx-client-name"], id);
    assert.equal(cfg.headers["x-mine"], "1");
    const local = seen.find((s) => s.url.endsWith("/api/local/clientlog"));
    assert.equal(local.headers["x-qyx-client"], id);
    const icon = seen.find((s) => s.url.endsWith("/icon.svg?probe=identity"));
    assert.equal(icon.headers["x-qyx-client"], undefined);
    assert.equal(icon.headers["x-mine"], "2");
    await ctx.close();
  });

  test("registration goes out at start and again after 60 s", async () => {
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    let count = 0;
    page.on("request", (req) => { if (req.method() === "POST" && req.url() === stack.srv.url + "/api/client/register") count++; });
    await h.openPage(ctx, stack.ui, stack.srv, { page, clock: true, storage: { "qyx.clientName": "desk-7" } });
    // The request is seen once the page's own work has run: poll for it rather than guess a delay.
    const seen = async (n) => {
      for (const end = Date.now() + 30000; count < n && Date.now() < end;) await page.waitForTimeout(50);
      return count;
    };
    assert.equal(await seen(1), 1);
    await page.clock.runFor(60000);
    assert.equal(await seen(2), 2);
    const name = await page.evaluate(() => window.CLIENT_NAME);
    assert.equal(name, "desk-7");
    await ctx.close();
  });
});

describe("api", () => {
  test("2xx parsed, 204 null, failures throw the body text or the status text", async () => {
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await page.route(/\/api\/__t\/(\w+)$/, (r) => {
      const kind = new URL(r.request().url()).pathname.split("/").pop();
      const hdr = { "Access-Control-Allow-Origin": "*" };
      if (kind === "nocontent") return r.fulfill({ status: 204, headers: hdr, body: "" });
      return r.fulfill({ status: 503, headers: hdr, body: "" });
    });
    await h.openPage(ctx, stack.ui, stack.srv, { page });
    const out = await page.evaluate(async () => {
      const res = {};
      const run = async (k, f) => { try { res[k] = { ok: await f() }; } catch (e) { res[k] = { err: e.message }; } };
      await run("created", () => api("/api/chats", { method: "POST", body: JSON.stringify({ title: "t" }) }));
      await run("missing", () => api("/api/chats/zzzz0000"));
      await run("nocontent", () => api("/api/__t/nocontent"));
      await run("empty", () => api("/api/__t/empty"));
      return res;
    });
    assert.match(out.created.ok.id, /^[0-9a-f]{8}$/);
    assert.deepEqual(out.missing, { err: "chat not found" });
    assert.deepEqual(out.nocontent, { ok: null });
    assert.equal(out.empty.err, "Service Unavailable");
    await ctx.close();
  });

  test("the connection dot follows a stopped and a restarted server", async () => {
    const root = h.tempDir();
    const srv = await h.startServer(root, { llmBase: stack.llm.base });
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await h.openPage(ctx, stack.ui, srv, { page });
    await page.waitForFunction(() => document.getElementById("conn").classList.contains("ok"));
    await srv.stop();
    await page.evaluate(() => loadConfig());
    assert.equal(await page.evaluate(() => document.getElementById("conn").className), "conn bad");
    const again = await h.startServer(root, { llmBase: stack.llm.base, port: srv.port });
    await page.evaluate(() => loadConfig());
    assert.equal(await page.evaluate(() => document.getElementById("conn").className), "conn ok");
    await ctx.close();
    await again.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });
});
