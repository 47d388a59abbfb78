// The settings window: tabs and per-tab loading, the server pane (address, connection test,
// save, support report, imports), the settings file, the theme pane's switches, and the local
// tools pane with the command runner, against the real server and client.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const k = require("./lib/settings_kit");
const { ChatRoutes } = require("./lib/chat_routes");

const LOOPBACK_ONLY = "Только с этого ПК (loopback) — LAN/WireGuard-подключениям exec запрещён.";

let stack;
let toolsDir;
before(async () => {
  stack = await h.startStack();
  toolsDir = (await (await fetch(stack.ui.url + "/api/local/info")).json()).tools_dir;
});
after(async () => { if (stack) await stack.stop(); });

const open = (opts) => k.openSettingsPage(stack, opts);
// The runner's output as the command view draws it: its head line, the output lines and the
// failure mark.
const execView = (page) => page.$eval("#execOut", (o) => ({
  head: (o.querySelector(".ov-head") || { textContent: null }).textContent,
  lines: [...o.querySelectorAll(".ln-text")].map((l) => l.textContent),
  failed: o.classList.contains("failed"),
}));
const shown = (page) => page.evaluate(() => ({
  modal: !document.getElementById("settingsModal").classList.contains("hidden"),
  tab: [...document.querySelectorAll("#settingsModal .settings-tabs .tab.active")].map((b) => b.dataset.tab),
  panes: [...document.querySelectorAll("#settingsModal .pane:not(.hidden)")].map((p) => p.id),
  stored: localStorage.getItem("qyx.tab"),
}));

describe("window and tabs", () => {
  test("the sidebar button opens the stored tab and sets the boxes from storage", async () => {
    const { ctx, page } = await open({ storage: { "qyx.tab": "tools", "qyx.autoResume": "0", "qyx.font": "16", "qyx.theme": "graphite" } });
    await page.click("#settings");
    assert.deepEqual(await shown(page), { modal: true, tab: ["tools"], panes: ["pane-tools"], stored: "tools" });
    assert.deepEqual(await page.evaluate(() => [document.getElementById("autoResume").checked, document.getElementById("fontSel").value,
      document.getElementById("themeSel").value, document.getElementById("serverUrl").value]), [false, "16", "graphite", stack.srv.url]);
    await page.click('#settingsModal .tab[data-tab="theme"]');
    assert.deepEqual(await shown(page), { modal: true, tab: ["theme"], panes: ["pane-theme"], stored: "theme" });
    // The backdrop closes it; the close button too.
    await page.mouse.click(5, 5);
    assert.equal((await shown(page)).modal, false);
    await page.evaluate(() => openModal());
    assert.deepEqual(await shown(page), { modal: true, tab: ["server"], panes: ["pane-server"], stored: "server" });
    await page.click("#settingsClose");
    assert.equal((await shown(page)).modal, false);
    await page.evaluate(() => openFiles());
    assert.deepEqual((await shown(page)).panes, ["pane-files"]);
    await page.evaluate(() => openMcp());
    assert.deepEqual((await shown(page)).panes, ["pane-mcp"]);
    await page.evaluate(() => switchTab("nonsense"));
    assert.deepEqual((await shown(page)).panes, ["pane-server"]);
    await page.evaluate(() => openSettings("llm"));
    assert.deepEqual(await shown(page), { modal: true, tab: ["llm"], panes: ["pane-llm"], stored: "llm" });
    await ctx.close();
  });

  test("a pane's load and leave run on choosing and leaving it; the services refresh runs only while shown", async () => {
    const { ctx, page } = await open({ clock: true });
    await page.evaluate(() => {
      window.__calls = [];
      const kit = window.__qyxKit;
      kit.panes.mcp = { load: () => __calls.push("mcp.load"), leave: () => __calls.push("mcp.leave") };
      kit.panes.services = { load: () => __calls.push("services.load") };
      kit.panes.archive = { load: () => { throw new Error("broken pane"); } };
    });
    const calls = () => page.evaluate(() => window.__calls.splice(0));
    await page.evaluate(() => openSettings("mcp"));
    await page.evaluate(() => switchTab("services"));
    assert.deepEqual(await calls(), ["mcp.load", "mcp.leave", "services.load"]);
    await page.clock.runFor(10100);
    assert.deepEqual(await calls(), ["services.load", "services.load"]);
    // A broken pane still switches; the refresh stops on another tab and after closing.
    await page.evaluate(() => switchTab("archive"));
    assert.deepEqual((await shown(page)).panes, ["pane-archive"]);
    await page.clock.runFor(10100);
    assert.deepEqual(await calls(), []);
    await page.evaluate(() => switchTab("services"));
    await page.evaluate(() => closeSettings());
    await page.clock.runFor(10100);
    assert.deepEqual(await calls(), ["services.load"]);
    await page.evaluate(() => openSettings("mcp"));
    await page.keyboard.press("Escape");
    assert.deepEqual(await calls(), ["mcp.load", "mcp.leave"]);
    await ctx.close();
  });

  test("address fragments open their tab", async () => {
    for (const [hash, pane] of [["#settings", "pane-server"], ["#llm", "pane-llm"], ["#files", "pane-files"], ["#mcp", "pane-mcp"]]) {
      const { ctx, page } = await open({ query: "x=1" + hash });
      await page.waitForFunction(() => !document.getElementById("settingsModal").classList.contains("hidden"));
      assert.deepEqual((await shown(page)).panes, [pane], hash);
      await ctx.close();
    }
  });
});

describe("server pane", () => {
  test("the help names the ports in use and the address the client really listens on", async () => {
    const { ctx, page } = await open();
    await page.evaluate(() => openSettings("server"));
    await page.waitForFunction(() => document.getElementById("hintUiBind").textContent.includes(":"));
    const hint = await page.evaluate(() => ({
      server: document.getElementById("hintServerPort").textContent,
      line: document.getElementById("hintUiBind").parentElement.textContent,
    }));
    // The test client is bound to loopback (QYX_UI_BIND=127.0.0.1): not served to the network.
    assert.deepEqual(hint, { server: String(stack.srv.port),
      line: "Клиент раздаёт этот GUI только на этом ПК (127.0.0.1:" + stack.ui.port + "). Сервер может быть удалённым." });
    await ctx.close();
  });

  test("normalizeServerUrl", async () => {
    const { ctx, page } = await open();
    const cases = [
      ["localhost", "http://localhost:47801"],
      ["10.0.0.5/", "http://10.0.0.5:47801"],
      ["https://h:9/", "https://h:9"],
      ["HTTP://Box:8080", "HTTP://Box:8080"],
      ["  192.168.1.2/api ", "http://192.168.1.2:47801/api"],
      ["", ""],
      ["   ", ""],
    ];
    const got = await page.evaluate((c) => c.map(([i]) => normalizeServerUrl(i)), cases);
    assert.deepEqual(got, cases.map((c) => c[1]));
    await ctx.close();
  });

  test("Проверить: any answer is a connection, a failure the red line with advice", async () => {
    const { ctx, page } = await open();
    await page.evaluate(() => openSettings("server"));
    // The client's own UI port answers the ping path with 404.
    await page.fill("#serverUrl", stack.ui.url + "/");
    await page.click("#testServer");
    await page.waitForFunction(() => document.getElementById("health").textContent.startsWith("✓"));
    assert.match(await k.text(page, "health"), new RegExp("^✓ " + stack.ui.url + " — 404, \\d+ мс$"));
    assert.equal(await page.evaluate(() => document.getElementById("health").style.color), "var(--ok, #36c98f)");
    assert.equal(await k.waitToast(page, "Связь есть: "), "Связь есть: " + stack.ui.url);
    assert.ok(await page.evaluate((u) => __qyxState.profiles.some((p) => p.url === u), stack.ui.url), "remembered");

    const closed = await h.freePort();
    await page.fill("#serverUrl", "127.0.0.1:" + closed);
    await page.click("#testServer");
    await page.waitForFunction(() => document.getElementById("health").textContent.startsWith("✗"));
    assert.match(await k.text(page, "health"), new RegExp("^✗ http://127\\.0\\.0\\.1:" + closed + " — .+ · проверьте порт/файрвол/интернет$"));
    assert.equal(await page.evaluate(() => document.getElementById("health").style.color), "var(--err, #ff6b6b)");
    assert.equal(await k.waitToast(page, "Нет связи: "), "Нет связи: http://127.0.0.1:" + closed);
    // A public address from a page opened on this machine: the NAT loopback advice.
    await page.fill("#serverUrl", "203.0.113.7");
    await page.click("#testServer");
    await page.waitForFunction(() => document.getElementById("health").textContent.includes("203.0.113.7"));
    assert.match(await k.text(page, "health"), /^✗ http:\/\/203\.0\.113\.7:47801 — .+ · клиент в той же сети: внешний IP не проходит NAT loopback, укажите LAN-IP сервера или localhost$/);
    await ctx.close();
  });

  test("Сохранить: base, storage, registration, reloads and the chosen profile's address", async () => {
    const { ctx, page } = await open({ storage: { "qyx.profiles": JSON.stringify([{ name: "main", url: stack.srv.url }, { name: "dev2", url: "http://127.0.0.1:47810" }]) } });
    await page.evaluate(() => openSettings("server"));
    await page.selectOption("#srvProfile", "1");
    const seen = [];
    page.on("request", (r) => { if (r.method() !== "OPTIONS") seen.push(r.method() + " " + r.url()); });
    const before_ = await page.evaluate(() => JSON.stringify([__qyxState.server, localStorage.getItem("qyx.server")]));
    // Choosing dev2 switched the page to it; saving an empty address changes nothing.
    await page.fill("#serverUrl", "  ");
    await page.click("#saveServer");
    assert.equal(await page.evaluate(() => JSON.stringify([__qyxState.server, localStorage.getItem("qyx.server")])), before_);
    seen.length = 0;
    const port = new URL(stack.srv.url).port;
    await page.fill("#serverUrl", "localhost:" + port + "/");
    await page.click("#saveServer");
    const want = "http://localhost:" + port;
    assert.equal(await k.waitToast(page, "Сервер: " + want), "Сервер: " + want);
    for (const end = Date.now() + 30000; !seen.some((s) => s.includes(want + "/api/chats")) && Date.now() < end;) await page.waitForTimeout(50);
    const r = await page.evaluate(() => ({
      server: __qyxState.server, base: window.__QYX_API_BASE, stored: localStorage.getItem("qyx.server"),
      profiles: JSON.parse(localStorage.getItem("qyx.profiles")), selected: document.getElementById("srvProfile").selectedOptions[0].textContent,
    }));
    assert.deepEqual(r, { server: want, base: want, stored: want, profiles: [{ name: "main", url: stack.srv.url }, { name: "dev2", url: want }], selected: "dev2 — " + want });
    for (const p of ["POST " + want + "/api/client/register", "GET " + want + "/api/config", "GET " + want + "/api/chats", "GET " + want + "/api/health"])
      assert.ok(seen.includes(p), p + " in " + seen.join(", "));
    await ctx.close();
  });

  test("support report: the size and path, or the failure; the button comes back", async () => {
    const { ctx, page } = await open();
    await page.evaluate(() => openSettings("server"));
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route(/\/api\/support\/report$/, async (r) => {
      if (r.request().method() === "OPTIONS") return r.fulfill({ status: 204, headers: k.CORS });
      await held;
      return r.fulfill({ status: 200, headers: k.CORS, contentType: "application/json", body: JSON.stringify({ path: "/tmp/qyx-report.zip", size_bytes: 20992 }) });
    });
    await page.click("#supportReportBtn");
    assert.equal(await page.evaluate(() => document.getElementById("supportReportBtn").disabled), true);
    release();
    assert.equal(await k.waitToast(page, "Отчёт готов"), "Отчёт готов (21 КБ): /tmp/qyx-report.zip");
    assert.equal(await page.evaluate(() => document.getElementById("supportReportBtn").disabled), false);
    await page.unroute(/\/api\/support\/report$/);
    // The real route: the toast names the archive it wrote in the program home.
    const reports = path.join(stack.root, "h", "reports");
    await page.evaluate(() => { window.__toasts.length = 0; });
    await page.click("#supportReportBtn");
    const done = await k.waitToast(page, "Отчёт готов");
    const m = /^Отчёт готов \((\d+) КБ\): (.+)$/.exec(done);
    assert.ok(m, done);
    assert.equal(path.dirname(m[2]), reports);
    assert.equal(Math.round(fs.statSync(m[2]).size / 1024), Number(m[1]));
    assert.equal(await page.evaluate(() => document.getElementById("supportReportBtn").disabled), false);
    // A file where the reports folder belongs: the server's failure text.
    fs.rmSync(reports, { recursive: true, force: true });
    fs.writeFileSync(reports, "not a folder");
    try {
      await page.click("#supportReportBtn");
      const failed = await k.waitToast(page, "Отчёт не собран: ");
      assert.ok(failed.startsWith("Отчёт не собран: reports dir: "), failed);
      assert.equal(await page.evaluate(() => document.getElementById("supportReportBtn").disabled), false);
    } finally {
      fs.rmSync(reports, { force: true });
    }
    await ctx.close();
  });

  test("imports: chats of the earlier agent from APPDATA, and skills", async () => {
    const { ctx, page } = await open();
    await page.evaluate(() => openSettings("server"));
    const dir = path.join(stack.root, "appdata", "Vandrel", "chats");
    fs.rmSync(dir, { recursive: true, force: true });
    page.answers.push(false);
    await page.click("#pyImportBtn");
    assert.deepEqual(page.dialogs, ["Импортировать все чаты Python-версии из APPDATA в текущую базу?"]);
    await page.click("#pyImportBtn");
    assert.equal(await k.waitToast(page, "Импорт чатов: "), "Импорт чатов: нет каталога: " + dir);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, "old00001.json"), JSON.stringify({ id: "old00001", title: "Старый", messages: [{ role: "user", content: "привет" }, { role: "assistant", content: "здравствуйте" }] }));
    fs.writeFileSync(path.join(dir, "old00002.json"), JSON.stringify({ id: "old00002", title: "Пустой", messages: [] }));
    const lists = [];
    page.on("request", (r) => { if (r.method() === "GET" && r.url() === stack.srv.url + "/api/chats") lists.push(1); });
    await page.click("#pyImportBtn");
    assert.equal(await k.waitToast(page, "Импорт: "), "Импорт: 1 чат, 2 сообщения, пропущено 1");
    for (const end = Date.now() + 30000; !lists.length && Date.now() < end;) await page.waitForTimeout(50);
    assert.ok(lists.length > 0, "the chat list reloads");
    await page.waitForSelector('#chatList .item[data-id="old00001"]');
    // A second run finds the chat stored already.
    await page.evaluate(() => { window.__toasts.length = 0; });
    await page.click("#pyImportBtn");
    assert.equal(await k.waitToast(page, "Импорт: "), "Импорт: 0 чатов, 0 сообщений, пропущено 2");

    // The skills of the earlier agent beside its chats, imported by the real route into the
    // server's user skills.
    const skillSrc = path.join(stack.root, "appdata", "Vandrel", "skills");
    for (const name of ["a1", "a2", "a3", "a4"]) {
      fs.mkdirSync(path.join(skillSrc, name), { recursive: true });
      fs.writeFileSync(path.join(skillSrc, name, "SKILL.md"), "---\nname: " + name + "\n---\nbody");
    }
    fs.mkdirSync(path.join(skillSrc, "not-a-skill"), { recursive: true });
    const health = [];
    page.on("request", (r) => { if (/\/api\/health$/.test(r.url())) health.push(1); });
    await page.click("#skillsImportBtn");
    assert.equal(await k.waitToast(page, "Скиллы: "), "Скиллы: импортировано 4");
    for (const name of ["a1", "a2", "a3", "a4"]) assert.ok(fs.existsSync(path.join(stack.root, "h/data/skills/user", name, "SKILL.md")), name);
    for (const end = Date.now() + 30000; !health.length && Date.now() < end;) await page.waitForTimeout(50);
    assert.ok(health.length > 0, "the health line reloads");
    fs.rmSync(skillSrc, { recursive: true, force: true });
    await page.evaluate(() => { window.__toasts.length = 0; });
    await page.click("#skillsImportBtn");
    assert.equal(await k.waitToast(page, "Скиллы: "), "Скиллы: Папка скиллов " + skillSrc + " не найдена: укажите папку, где каждый скилл " +
      "лежит в своей папке с SKILL.md, или задайте её в QYX_PY_SKILLS.");
    await page.screenshot({ path: h.screenshotPath("../30/settings-server.png") });
    await ctx.close();
  });
});

describe("settings file", () => {
  test("export writes exactly the file's keys, without keys or tokens", async () => {
    const storage = {
      "qyx.theme": "DARK", "qyx.font": "15", "qyx.reasonOpen": "1", "qyx.mdHtml": "0",
      "qyx.profiles": JSON.stringify([{ name: "main", url: stack.srv.url, token: "tok-1" }]),
      "qyx.localLlms": JSON.stringify([{ id: "x", name: "mine", apiKey: "sk-zzz" }]),
    };
    const { ctx, page } = await open({ storage });
    await page.evaluate(() => openSettings("server"));
    const [dl] = await Promise.all([page.waitForEvent("download"), page.click("#settingsExport")]);
    assert.equal(dl.suggestedFilename(), "qyx-settings.json");
    const body = fs.readFileSync(await dl.path(), "utf8");
    const want = { version: 1, theme: "graphite", font: "15", fontFamily: "system", reasonOpen: true, toolCompact: false, mdHtml: false,
      profiles: [{ name: "main", url: stack.srv.url }], server: stack.srv.url };
    assert.equal(body, JSON.stringify(want, null, 2));
    assert.doesNotMatch(body, /sk-zzz|tok-1|apiKey|token/);
    assert.equal(await k.waitToast(page, "Настройки"), "Настройки экспортированы");
    await ctx.close();
  });

  test("import: switches, profiles, server; an absent mdHtml turns HTML off; bad JSON is named", async () => {
    const keep = JSON.stringify([{ name: "main", url: stack.srv.url }, { name: "b", url: "http://127.0.0.1:9" }]);
    const { ctx, page } = await open({ storage: { "qyx.profiles": keep, "qyx.mdHtml": "1" } });
    await page.evaluate(() => openSettings("server"));
    const put = (obj, name) => page.setInputFiles("#settingsImport", { name: name || "qyx-settings.json", mimeType: "application/json", buffer: Buffer.from(typeof obj === "string" ? obj : JSON.stringify(obj)) });
    await put({ version: 1, theme: "graphite", font: "16", fontFamily: "noto", reasonOpen: true, toolCompact: true, profiles: [], server: stack.srv.url + "/" });
    assert.equal(await k.waitToast(page, "Настройки импортированы"), "Настройки импортированы");
    const r = await page.evaluate(() => ({
      ls: ["qyx.theme", "qyx.font", "qyx.fontFamily", "qyx.reasonOpen", "qyx.toolCompact", "qyx.mdHtml", "qyx.profiles", "qyx.server"].map((x) => localStorage.getItem(x)),
      boxes: ["reasonOpen", "toolCompact", "mdHtml"].map((x) => document.getElementById(x).checked),
      theme: document.documentElement.dataset.theme, field: document.getElementById("serverUrl").value, picker: document.getElementById("settingsImport").value,
    }));
    assert.deepEqual(r, { ls: ["graphite", "16", "noto", "1", "1", "0", keep, stack.srv.url, ], boxes: [true, true, false], theme: "graphite", field: stack.srv.url, picker: "" });
    // A non-empty list replaces the profiles (name and address only).
    await put({ profiles: [{ name: "x", url: "http://127.0.0.1:1", apiKey: "sk" }], mdHtml: true });
    await page.waitForFunction(() => window.__toasts.filter((t) => t === "Настройки импортированы").length === 2);
    assert.deepEqual(await page.evaluate(() => [JSON.parse(localStorage.getItem("qyx.profiles")), localStorage.getItem("qyx.mdHtml"),
      document.getElementById("srvProfile").options.length]), [[{ name: "x", url: "http://127.0.0.1:1" }], "1", 1]);
    await put("{not json");
    // The file and what to pick instead, not the parser's words.
    assert.equal(await k.waitToast(page, "Импорт: "), "Импорт: qyx-settings.json — не JSON: выберите файл, сохранённый через «Экспорт настроек».");
    assert.equal(await page.evaluate(() => localStorage.getItem("qyx.mdHtml")), "1");
    await ctx.close();
  });
});

describe("theme pane switches", () => {
  test("usdRate stores only a positive number, a comma counting as the point", async () => {
    const { ctx, page } = await open();
    await page.evaluate(() => openSettings("theme"));
    assert.equal(await page.inputValue("#usdRate"), "85");
    const cases = [["92,5", "92.5"], ["0", "92.5"], ["abc", "92.5"], ["-3", "92.5"], ["100", "100"], ["", "100"]];
    for (const [typed, stored] of cases) {
      await page.fill("#usdRate", typed);
      assert.equal(await page.evaluate(() => localStorage.getItem("qyx.usdRate")), stored, typed);
    }
    assert.equal(await page.evaluate(() => usdRate()), 100);
    await ctx.close();
  });

  test("toolCompact, mdHtml, reasonOpen, autoResume", async () => {
    const chats = new ChatRoutes(stack.srv);
    const c = await chats.create({ title: "Открыт" });
    const { ctx, page } = await open({ storage: { "qyx.autoResume": "0" }, pin: (p) => chats.install(p), chat: c.id });
    await page.waitForFunction((id) => __qyxState.current && __qyxState.current.id === id, c.id);
    await page.evaluate(() => {
      const box = document.getElementById("messages");
      for (let i = 0; i < 3; i++) { const r = makeToolRow("read_file", { path: "a" + i }); if (i === 1) r.classList.add("open"); box.appendChild(r); }
    });
    await page.evaluate(() => openSettings("theme"));
    await page.screenshot({ path: h.screenshotPath("../30/settings-theme.png") });
    assert.deepEqual(await page.evaluate(() => ["toolCompact", "mdHtml", "reasonOpen", "autoResume"].map((x) => document.getElementById(x).checked)), [false, true, false, false]);
    await page.check("#toolCompact");
    const rows = () => page.evaluate(() => [...document.querySelectorAll(".toolrow")].map((r) => [r.classList.contains("compact"), r.classList.contains("open")]));
    assert.deepEqual(await rows(), [[true, false], [true, false], [true, false]]);
    assert.equal(await page.evaluate(() => localStorage.getItem("qyx.toolCompact")), "1");
    await page.uncheck("#toolCompact");
    assert.deepEqual(await rows(), [[false, false], [false, false], [false, false]]);
    await page.uncheck("#mdHtml");
    assert.equal(await k.waitToast(page, "HTML"), "HTML экранируется");
    await page.check("#mdHtml");
    await page.waitForFunction(() => window.__toasts.includes("HTML в ответах разрешён (новые сообщения)"));
    await page.check("#reasonOpen");
    assert.deepEqual(await page.evaluate(() => ["qyx.mdHtml", "qyx.reasonOpen"].map((x) => localStorage.getItem(x))), ["1", "1"]);
    // Switched on with a chat open, a resume of that chat is scheduled; switched off, none.
    await page.evaluate(() => {
      const real = window.scheduleAutoResume;
      window.__sched = [];
      window.scheduleAutoResume = (chat) => { __sched.push(chat && chat.id); return real(chat); };
    });
    await page.check("#autoResume");
    await page.uncheck("#autoResume");
    await page.check("#autoResume");
    assert.deepEqual(await page.evaluate(() => [window.__sched, localStorage.getItem("qyx.autoResume")]), [[c.id, c.id], "1"]);
    await ctx.close();
  });
});

describe("local tools and runner", () => {
  test("the local line, the tool list and running a tool, as written or edited", async () => {
    fs.mkdirSync(toolsDir, { recursive: true });
    for (const f of fs.readdirSync(toolsDir)) fs.rmSync(path.join(toolsDir, f));
    const { ctx, page } = await open();
    await page.evaluate(() => openSettings("tools"));
    await page.waitForFunction(() => document.getElementById("toolList").textContent !== "");
    assert.equal(await k.text(page, "toolList"), "Нет манифестов в local_tools/");
    const info = await (await fetch(stack.ui.url + "/api/local/info")).json();
    assert.equal(await k.text(page, "localHost"), "хост: " + info.host + " · GUI: " + info.gui + " · exec: включён · " + info.tools_dir);
    fs.writeFileSync(path.join(toolsDir, "b.json"), JSON.stringify({ name: "greet me", kind: "bash", command: "echo tool-ok", description: "says ok" }));
    fs.writeFileSync(path.join(toolsDir, "a.json"), JSON.stringify({ name: "alpha", command: "echo a" }));
    await page.evaluate(() => switchTab("files"));
    await page.evaluate(() => switchTab("tools"));
    await page.waitForFunction(() => document.querySelectorAll("#toolList .tool-item").length === 2);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#toolList .tool-item .tool-text")].map((t) => t.textContent)),
      ["alphacmd: echo a", "greet mesays ok"]);
    const row = page.locator("#toolList .tool-item").nth(1);
    await row.locator("button", { hasText: "▶ Выполнить" }).click();
    await page.waitForFunction(() => document.getElementById("execOut").textContent.includes("tool-ok"));
    assert.deepEqual(await execView(page), { head: "✓ exit 0 · stdout 1 стр", lines: ["tool-ok"], failed: false });
    page.answers.push("echo edited; echo err >&2");
    await row.locator("button", { hasText: "✎" }).click();
    await page.waitForFunction(() => document.getElementById("execOut").textContent.includes("edited"));
    const edited = { head: "✓ exit 0 · stdout 1 стр · stderr 1 стр", lines: ["edited", "err"], failed: false };
    assert.deepEqual(await execView(page), edited);
    assert.deepEqual(page.dialogs, ["Команда (bash):"]);
    page.answers.push("  ");
    await row.locator("button", { hasText: "✎" }).click();
    assert.deepEqual(await execView(page), edited);
    await page.screenshot({ path: h.screenshotPath("../30/settings-tools.png") });
    await ctx.close();
  });

  test("the runner: bash by default, Enter runs, the exit code and a failure shown as the command view does", async () => {
    const { ctx, page } = await open();
    await page.evaluate(() => openSettings("tools"));
    assert.equal(await page.inputValue("#execKind"), "bash");
    await page.fill("#execCmd", "echo hi");
    await page.press("#execCmd", "Enter");
    await page.waitForFunction(() => document.getElementById("execOut").textContent.includes("hi"));
    assert.deepEqual(await execView(page), { head: "✓ exit 0 · stdout 1 стр", lines: ["hi"], failed: false });
    await page.fill("#execCmd", "true");
    await page.click("#execRun");
    await page.waitForFunction(() => document.getElementById("execOut").textContent.includes("пустой вывод"));
    assert.equal(await k.text(page, "execOut"), "✓ exit 0(пустой вывод)");
    // A failed exit: its code and the mark, with both streams.
    await page.fill("#execCmd", "echo partial; echo broken >&2; exit 3");
    await page.click("#execRun");
    await page.waitForFunction(() => document.getElementById("execOut").textContent.includes("exit 3"));
    assert.deepEqual(await execView(page), { head: "✗ exit 3 · stdout 1 стр · stderr 1 стр", lines: ["partial", "broken"], failed: true });
    await page.screenshot({ path: h.screenshotPath("../30/settings-runner-exit.png") });
    await page.selectOption("#execKind", "python");
    await page.fill("#execCmd", "print(6*7)");
    await page.click("#execRun");
    await page.waitForFunction(() => document.getElementById("execOut").textContent.includes("42"));
    assert.equal((await execView(page)).failed, false);
    // Answers without an exit code: shown by their fields, a failed run marked.
    const cases = [[null, "нет ответа"], ["plain", "plain"], [{ error: "boom" }, "Ошибка: boom"], [{ stdout: "o", stderr: "e", error: "x" }, "o\ne\nОшибка: x"], [{ ok: true }, '{\n  "ok": true\n}'],
      [{ ok: false, error: "timeout (дерево процессов убито)" }, "✗ Ошибка: timeout (дерево процессов убито)"]];
    assert.deepEqual(await page.evaluate((cs) => cs.map(([v]) => { showOut(v); return document.getElementById("execOut").textContent; }), cases), cases.map((c) => c[1]));
    await ctx.close();
  });

  test("a client with QYX_LOCAL_EXEC 0 refuses, shown as the loopback rule", async () => {
    const ui = await h.startUi(stack.root, stack.srv.url, { env: { QYX_LOCAL_EXEC: "0" } });
    try {
      const { ctx, page } = await open({ ui });
      await page.evaluate(() => openSettings("tools"));
      await page.waitForFunction(() => document.getElementById("localHost").textContent.includes("exec: выключен"));
      await page.fill("#execCmd", "echo hi");
      await page.click("#execRun");
      await page.waitForFunction(() => document.getElementById("execOut").textContent.startsWith("Только"));
      assert.equal(await k.text(page, "execOut"), LOOPBACK_ONLY);
      await ctx.close();
    } finally {
      await ui.stop();
    }
  });

  test("from an address that is not loopback: exec, files and client settings are refused", async (t) => {
    const r = await k.runInNetns("10.77.0.1");
    if (r.skip) return t.skip(r.skip);
    assert.equal(r.error, undefined);
    assert.match(r.localHost, /^хост: .+ · exec: включён · /);
    assert.equal(r.execOut, LOOPBACK_ONLY);
    assert.equal(r.fsList, "Ошибка: local API: loopback only");
    assert.deepEqual(r.settingsPost, { status: 403, text: "local settings: loopback only" });
  });
});
