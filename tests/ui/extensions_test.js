// The plugins, skills, services and archive panes of the settings window. Installed plugins,
// the chat's plugin choice, the catalogue, installs from the catalogue and from folders, and the
// archive come from the real server (plugin bundles, registry.json and bundle folders laid into
// its data folder), and so do the skill list and the editor's reads and changes (skills laid
// under its skills root); only failures the server cannot be made to give, the zip addresses
// that would need a remote https host, and services answer through page routes in the shapes
// the page relies on.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const { ServerStandIn, openPane, waitToast, textOf, until } = require("./lib/manage_kit");
const { ChatRoutes } = require("./lib/chat_routes");

let stack;
before(async () => {
  stack = await h.startStack();
  // Two bundles installed in the server's data folder, both active server-wide (no active.json).
  for (const [id, name, tools] of [["lint", "Линтер", ["check", "fix"]], ["notes", "", ["add"]]]) {
    const dir = path.join(stack.root, "h/data/plugins", id);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, "plugin.json"), JSON.stringify({ id, name, version: "1.2.0", tools: tools.map((t) => ({ name: t, command: "echo" })) }));
  }
});
after(async () => { if (stack) await stack.stop(); });

const texts = (page, sel) => page.$$eval(sel, (ns) => ns.map((n) => n.textContent));
const pluginsDir = () => path.join(stack.root, "h/data/plugins");
// Every request the page makes to the server's plugin routes, answered by a page route or not.
const pluginWatch = () => {
  const seen = [];
  return {
    seen,
    of: (method, pathname) => seen.filter((c) => c.method === method && c.path === pathname),
    install: async (p) => p.on("request", (r) => {
      const u = new URL(r.url());
      if (!r.url().startsWith(stack.srv.url) || !u.pathname.startsWith("/api/plugins")) return;
      let body = null;
      try { body = JSON.parse(r.postData() || "null"); } catch (e) { body = r.postData(); }
      seen.push({ method: r.method(), path: u.pathname, body });
    }),
  };
};
// A bundle folder outside the plugins folder; `manifest` null writes a broken plugin.json.
const layBundle = (name, manifest) => {
  const dir = path.join(stack.root, "bundles", name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "plugin.json"), manifest ? JSON.stringify(manifest) : "{\"id\":");
  return dir;
};
// What an install added to the shared data folder goes again, so later panes see the two bundles.
const uninstall = (...ids) => {
  for (const id of ids) fs.rmSync(path.join(pluginsDir(), id), { recursive: true, force: true });
  for (const f of ["active.json", "registry.json"]) fs.rmSync(path.join(pluginsDir(), f), { force: true });
};

describe("plugins", () => {
  test("without an open chat the installed plugins, on and off, are listed with their switches; the boxes wait for a chat", async () => {
    fs.writeFileSync(path.join(pluginsDir(), "registry.json"), JSON.stringify([{ id: "notes", name: "Notes" }]));
    const offDir = path.join(pluginsDir(), "k-off");
    fs.mkdirSync(offDir, { recursive: true });
    fs.writeFileSync(path.join(offDir, "plugin.json"), JSON.stringify({ id: "k-off", name: "Выкл", version: "1", enabled: false }));
    fs.writeFileSync(path.join(offDir, ".install.json"), JSON.stringify({ by: "model", set_up: false }));
    const watch = pluginWatch();
    const { ctx, page } = await openPane(stack, "plugins", { standIns: [watch] });
    await page.waitForSelector("#pluginList .plugin-off");
    const onRows = () => page.$$eval("#pluginList .plugin-row:not(.plugin-off)", (rs) => rs.map((r) => [r.dataset.id, r.querySelector("input").checked,
      r.querySelector("input").disabled, r.querySelector(".hint").textContent, [...r.querySelectorAll("button")].map((b) => b.textContent)]));
    assert.deepEqual(await onRows(), [
      ["lint", true, true, "1.2.0 · tools: 2", ["Выключить", "Удалить"]],
      ["notes", true, true, "1.2.0 · tools: 1", ["Выключить", "Удалить"]],
    ]);
    assert.equal(await textOf(page, "#pluginList .plugin-chat-note"), "Какие плагины работают в чате, выбирается в открытом чате.");
    assert.deepEqual(await page.$$eval("#pluginList .plugin-off", (rs) => rs.map((r) => [r.dataset.id, r.querySelector(".hint").textContent,
      [...r.querySelectorAll("button")].map((b) => b.textContent)])), [["k-off", "выключен · установила модель · 1 · tools: 0", ["Включить", "Удалить"]]]);
    await page.waitForSelector("#pluginCatalog .catalog-row");
    assert.deepEqual(await page.$$eval("#pluginCatalog button", (bs) => bs.map((b) => [b.textContent, b.disabled])), [["установлен", true]]);

    // The switches are the server's, chat or no chat: off, and on again.
    await page.click("#pluginList .plugin-row[data-id=notes] .plugin-switch-off");
    await waitToast(page, "Плагин выключен: notes");
    await page.waitForSelector("#pluginList .plugin-off[data-id=notes]");
    assert.equal(JSON.parse(fs.readFileSync(path.join(pluginsDir(), "notes", "plugin.json"), "utf8")).enabled, false);
    await page.click("#pluginList .plugin-off[data-id=notes] .plugin-on");
    await waitToast(page, "Включён: notes");
    await page.waitForFunction(() => document.querySelector("#pluginList .plugin-row:not(.plugin-off)[data-id=notes]"));
    assert.deepEqual(watch.of("POST", "/api/plugins/enable").map((c) => c.body), [{ id: "notes", enabled: false }, { id: "notes", enabled: true }]);
    assert.ok(watch.of("GET", "/api/plugins/switched_off").length >= 1);
    await page.screenshot({ path: h.screenshotPath("plugins-without-chat.png") });
    uninstall("k-off");
    await ctx.close();
  });

  test("the chat's plugins toggle through the server; a refused toggle puts the box back; catalogue items", async () => {
    const routes = new ChatRoutes(stack.srv);
    const chat = await routes.create({ title: "plugins" });
    let failToggle = false;
    // The catalogue: one entry installed already, one with a bundle folder, one with nowhere to
    // install from.
    const fmt = layBundle("fmt", { id: "fmt", name: "", version: "0.1", tools: [{ name: "go", command: "echo" }] });
    fs.writeFileSync(path.join(pluginsDir(), "registry.json"), JSON.stringify([
      { id: "notes", name: "Notes", version: "1.2.0", description: "заметки" },
      { id: "fmt", name: "", version: "0.1", description: "<b>formatter</b>", path: fmt },
      { id: "bad", name: "Bad", version: "9" },
    ]));
    const srv = new ServerStandIn(stack.srv)
      .on("POST", "/api/chats/" + chat.id + "/plugins", () => (failToggle ? [500, "store busy"] : null));
    const watch = pluginWatch();
    const { ctx, page } = await openPane(stack, "plugins", { standIns: [srv, watch], chat: chat.id });
    await page.waitForSelector("#pluginCatalog .catalog-row");
    assert.deepEqual(await page.$$eval("#pluginList .plugin-row", (rs) => rs.map((r) => [r.querySelector("input").checked, r.querySelector("b").textContent, r.querySelector(".hint").textContent])),
      [[true, "Линтер", "1.2.0 · tools: 2"], [true, "notes", "1.2.0 · tools: 1"]]);
    assert.deepEqual(await page.$$eval("#pluginCatalog .catalog-row", (rs) => rs.map((r) => [r.querySelector("b").textContent, r.querySelector("button").textContent, r.querySelector("button").disabled])),
      [["Notes", "установлен", true], ["fmt", "установить", false], ["Bad", "установить", false]]);
    // Descriptions are text, never markup.
    assert.equal(await page.$eval("#pluginCatalog .catalog-row:nth-child(2)", (r) => r.querySelectorAll("b").length), 1);
    await page.screenshot({ path: h.screenshotPath("../30/tab-plugins.png") });

    await page.click("#pluginList input[data-id=notes]");
    await waitToast(page, "Выключен: notes");
    assert.deepEqual((await routes.call("GET", "/api/chats/" + chat.id + "/plugins")).active, ["lint"]);
    failToggle = true;
    await page.click("#pluginList input[data-id=lint]");
    await waitToast(page, "Ошибка: store busy");
    assert.equal(await page.$eval("#pluginList input[data-id=lint]", (b) => b.checked), true);
    failToggle = false;
    await page.click("#pluginList input[data-id=notes]");
    await waitToast(page, "Включён: notes");
    assert.deepEqual((await routes.call("GET", "/api/chats/" + chat.id + "/plugins")).active, ["lint", "notes"]);

    await page.click("#pluginCatalog button[data-id=bad]");
    await waitToast(page, "Каталог: у bad нет path/url в registry");
    assert.deepEqual(await page.$eval("#pluginCatalog button[data-id=bad]", (b) => [b.textContent, b.disabled]), ["установить", false]);
    const reads = watch.of("GET", "/api/plugins/registry").length;
    await page.click("#pluginCatalog button[data-id=fmt]");
    await waitToast(page, "Установлен: fmt");
    await until(() => watch.of("GET", "/api/plugins/registry").length > reads, 30000, "the pane reloaded after an installation");
    assert.deepEqual(watch.of("POST", "/api/plugins/install_registry").map((c) => c.body), [{ id: "bad" }, { id: "fmt" }]);
    // Installed by copy, and the catalogue says so.
    assert.ok(fs.existsSync(path.join(pluginsDir(), "fmt", "plugin.json")));
    await page.waitForFunction(() => { const b = document.querySelector("#pluginCatalog button[data-id=fmt]"); return b && b.textContent === "установлен" && b.disabled; });
    await ctx.close();
    uninstall("fmt");
  });

  test("a plugin stored switched off is listed as off, with who installed it, its switch-on and its removal", async () => {
    const routes = new ChatRoutes(stack.srv);
    const chat = await routes.create({ title: "switched off" });
    // As the installer leaves them: the model's waits for its set-up, the user's was set up at
    // its install, one laid in by hand says nothing of who.
    const layOff = (manifest, record) => {
      const dir = path.join(pluginsDir(), manifest.id);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, "plugin.json"), JSON.stringify(Object.assign({ version: "1", enabled: false }, manifest)));
      if (record) fs.writeFileSync(path.join(dir, ".install.json"), JSON.stringify(record));
    };
    layOff({ id: "m-off", name: "Помощник", version: "2.0", tools: [{ name: "t", command: "echo" }], mcp: [{ name: "m-off-srv", command: "true" }],
      local_tools: [{ name: "lt", command: "echo hi", description: "d" }] }, { by: "model", set_up: false });
    layOff({ id: "u-off", name: "" }, { by: "user", set_up: true });
    layOff({ id: "x-off", name: "X" }, null);
    const watch = pluginWatch();
    const asked = [];
    let accept = false;
    const dialog = (d) => { asked.push(d.message()); return accept ? d.accept() : d.dismiss(); };
    const { ctx, page } = await openPane(stack, "plugins", { standIns: [watch], chat: chat.id, dialog });
    await page.waitForSelector("#pluginList .plugin-off");
    const offRows = () => page.$$eval("#pluginList .plugin-off", (rs) => rs.map((r) => [r.dataset.id, r.querySelector("b").textContent, r.querySelector(".hint").textContent,
      [...r.querySelectorAll("button")].map((b) => b.textContent)]));
    assert.deepEqual(await offRows(), [
      ["m-off", "Помощник", "выключен · установила модель · 2.0 · tools: 2 · MCP: m-off-srv", ["Включить", "Удалить"]],
      ["u-off", "u-off", "выключен · установил пользователь · 1 · tools: 0", ["Включить", "Удалить"]],
      ["x-off", "X", "выключен · 1 · tools: 0", ["Включить", "Удалить"]],
    ]);
    // The switched-on rows above them are the chat's choice as before.
    assert.deepEqual(await page.$$eval("#pluginList .plugin-row:not(.plugin-off) b", (ns) => ns.map((n) => n.textContent)), ["Линтер", "notes"]);
    await page.screenshot({ path: h.screenshotPath("plugins-switched-off.png") });

    // Switched on by the user: the server sets it up through this page's client, whose MCP list
    // then holds the plugin's server switched on, and the pane lists it among the others.
    await page.click("#pluginList .plugin-off[data-id=m-off] .plugin-on");
    await waitToast(page, "Включён: m-off");
    await page.waitForFunction(() => !document.querySelector("#pluginList .plugin-off[data-id=m-off]") && document.querySelector("#pluginList input[data-id=m-off]"));
    assert.deepEqual(watch.of("POST", "/api/plugins/enable").map((c) => c.body), [{ id: "m-off", enabled: true }]);
    assert.equal(JSON.parse(fs.readFileSync(path.join(pluginsDir(), "m-off", "plugin.json"), "utf8")).enabled, true);
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(pluginsDir(), "m-off", ".install.json"), "utf8")), { by: "model", set_up: true });
    const clientList = () => JSON.parse(fs.readFileSync(path.join(stack.ui.dataDir, "mcp_servers.json"), "utf8"));
    assert.equal(clientList().find((e) => e.name === "m-off-srv").enabled, true);
    const toolFile = path.join(stack.ui.dataDir, "../../..", "local_tools", "lt.json");
    assert.equal(JSON.parse(fs.readFileSync(toolFile, "utf8")).plugin, "m-off");

    // Removal asks first; a refused question removes nothing.
    await page.click("#pluginList .plugin-off[data-id=x-off] .plugin-remove");
    await until(() => asked.length === 1, 30000, "the question before a removal");
    assert.equal(asked[0], "Удалить плагин x-off?");
    accept = true;
    await page.click("#pluginList .plugin-off[data-id=u-off] .plugin-remove");
    await waitToast(page, "Удалён: u-off");
    await page.waitForFunction(() => !document.querySelector("#pluginList [data-id=u-off]"));
    assert.deepEqual(watch.of("POST", "/api/plugins/remove").map((c) => c.body), [{ id: "u-off" }]);
    assert.ok(!fs.existsSync(path.join(pluginsDir(), "u-off")));
    assert.ok(fs.existsSync(path.join(pluginsDir(), "x-off")));
    // A switch the server refuses says why and leaves the row.
    fs.rmSync(path.join(pluginsDir(), "x-off"), { recursive: true, force: true });
    await page.click("#pluginList .plugin-off[data-id=x-off] .plugin-on");
    await waitToast(page, "Ошибка: плагин x-off не установлен");
    assert.equal(await page.$eval("#pluginList .plugin-off[data-id=x-off] .plugin-on", (b) => b.disabled), false);

    // Removed, what its switch-on registered leaves the client too: nothing of it runs on.
    await page.click("#pluginList .plugin-row[data-id=m-off] .plugin-remove");
    await waitToast(page, "Удалён: m-off");
    assert.ok(!fs.existsSync(path.join(pluginsDir(), "m-off")));
    assert.equal(clientList().find((e) => e.name === "m-off-srv"), undefined);
    assert.ok(!fs.existsSync(toolFile));
    await ctx.close();
    uninstall("m-off", "u-off", "x-off");
  });

  test("a catalogue link without a digest or a signature installs only on the user's word", async () => {
    const routes = new ChatRoutes(stack.srv);
    const chat = await routes.create({ title: "catalogue link" });
    // A closed port: what the consent lets through fails at the download, nothing is installed.
    const link = "http://127.0.0.1:9/linked.zip";
    fs.writeFileSync(path.join(pluginsDir(), "registry.json"), JSON.stringify([
      { id: "linked", name: "Linked", url: link },
      { id: "checked", name: "Checked", url: link, sha256: "0".repeat(64) },
    ]));
    const watch = pluginWatch();
    const asked = [];
    let accept = false;
    const dialog = (d) => { asked.push(d.message()); return accept ? d.accept() : d.dismiss(); };
    const { ctx, page } = await openPane(stack, "plugins", { standIns: [watch], chat: chat.id, dialog });
    await page.waitForSelector("#pluginCatalog button[data-id=linked]");
    await page.click("#pluginCatalog button[data-id=linked]");
    await until(() => asked.length === 1, 30000, "the question on an unchecked link");
    assert.equal(asked[0], "Плагин без подписи и без sha256 — установить непроверенный код?");
    assert.deepEqual(watch.of("POST", "/api/plugins/install_registry"), []);
    accept = true;
    await page.click("#pluginCatalog button[data-id=linked]");
    await waitToast(page, "Каталог: скачивание " + link);
    // An entry with a digest is checked by it: no question.
    await page.click("#pluginCatalog button[data-id=checked]");
    await waitToast(page, "Каталог: скачивание " + link);
    assert.equal(asked.length, 2);
    assert.deepEqual(watch.of("POST", "/api/plugins/install_registry").map((c) => c.body),
      [{ id: "linked", allow_unsigned: true }, { id: "checked" }]);
    assert.ok(!fs.existsSync(path.join(pluginsDir(), "linked")));
    await ctx.close();
    uninstall();
  });

  test("a chat the server does not know, an empty and an unreachable catalogue", async () => {
    const routes = new ChatRoutes(stack.srv);
    const chat = await routes.create({ title: "gone" });
    // No registry.json: the server's own empty catalogue, until a failure it cannot give is pinned.
    let registry = null;
    const srv = new ServerStandIn(stack.srv).on("GET", "/api/plugins/registry", () => registry);
    const { ctx, page } = await openPane(stack, "plugins", { standIns: [srv], chat: chat.id });
    await page.waitForFunction(() => document.getElementById("pluginCatalog").textContent === "Каталог пуст (registry.json не найден).");
    registry = [503, "registry offline"];
    await page.evaluate(() => { window.__qyxState.current.id = "0badc0de"; return window.loadPlugins(); });
    assert.equal(await textOf(page, "#pluginList"), "Ошибка: chat not found");
    assert.equal(await textOf(page, "#pluginCatalog"), "Каталог недоступен: registry offline");
    await ctx.close();
  });

  test("installing from a folder or a zip address: http and https alike, never a link, unverified code only on consent", async () => {
    // Folders install on the real server; a zip address would need a remote https host, so only
    // those answer from a page route.
    const bundle = layBundle("bundle", { id: "p-bundle", name: "B", version: "1", tools: [] });
    const broken = layBundle("broken", null);
    const srv = new ServerStandIn(stack.srv).on("POST", "/api/plugins/install", (b) => (/^https?:\/\//.test(String(b.target)) ? [200, { id: "p-" + path.basename(b.target).replace(/\W/g, "") }] : null));
    const watch = pluginWatch();
    const dialogs = [];
    let consent = false;
    const { ctx, page } = await openPane(stack, "plugins", { standIns: [srv, watch], dialog: (d) => { dialogs.push(d.message()); return consent ? d.accept() : d.dismiss(); } });
    const cases = [
      // fields, consent, what is posted (null: nothing) and the toast
      [{}, false, null, "Укажите путь или URL"],
      [{ pluginPath: " " + bundle + " ", pluginLink: true }, false, { target: bundle, link: true, sha256: "", signature: "" }, "Установлен: p-bundle"],
      [{ pluginUrl: "file:///tmp/p.zip" }, true, null, "Ошибка установки: zip ставится по адресу http:// или https://"],
      [{ pluginUrl: "ftp://h.example/p.zip" }, true, null, "Ошибка установки: zip ставится по адресу http:// или https://"],
      // http as the server takes it: unverified only on consent, a digest or a signature without asking.
      [{ pluginUrl: "http://h.example/h.zip" }, false, null, null],
      [{ pluginUrl: "http://h.example/h.zip" }, true, { target: "http://h.example/h.zip", link: false, sha256: "", signature: "", allow_unsigned: true }, "Установлен: p-hzip"],
      [{ pluginUrl: "http://h.example/s.zip", pluginSha: "ab12" }, false, { target: "http://h.example/s.zip", link: false, sha256: "ab12", signature: "" }, "Установлен: p-szip"],
      [{ pluginUrl: "http://h.example/g.zip", pluginSignature: "c2ln" }, false, { target: "http://h.example/g.zip", link: false, sha256: "", signature: "c2ln" }, "Установлен: p-gzip"],
      [{ pluginUrl: "https://h.example/p.zip", pluginLink: true }, false, null, null],
      [{ pluginUrl: "https://h.example/p.zip", pluginPath: "/srv/ignored", pluginLink: true }, true,
        { target: "https://h.example/p.zip", link: false, sha256: "", signature: "", allow_unsigned: true }, "Установлен: p-pzip"],
      [{ pluginUrl: "https://h.example/q.zip", pluginSha: " ab12 ", pluginLink: true }, false, { target: "https://h.example/q.zip", link: false, sha256: "ab12", signature: "" }, "Установлен: p-qzip"],
      [{ pluginUrl: "https://h.example/r.zip", pluginSignature: "c2ln" }, false, { target: "https://h.example/r.zip", link: false, sha256: "", signature: "c2ln" }, "Установлен: p-rzip"],
      [{ pluginPath: broken }, false, { target: broken, link: false, sha256: "", signature: "" }, "Ошибка установки: bundle: нет корректного plugin.json"],
    ];
    const asked = [];
    for (const [fields, yes, body, said] of cases) {
      await page.evaluate(() => { for (const id of ["pluginPath", "pluginUrl", "pluginSha", "pluginSignature"]) document.getElementById(id).value = ""; document.getElementById("pluginLink").checked = false; });
      for (const [id, v] of Object.entries(fields)) {
        if (id === "pluginLink") await page.check("#pluginLink");
        else await page.fill("#" + id, v);
      }
      consent = yes;
      const before = watch.of("POST", "/api/plugins/install").length;
      const shown = dialogs.length;
      await page.evaluate(() => { document.getElementById("toast").classList.add("hidden"); });
      await page.click("#pluginInstall");
      if (said) await waitToast(page, said);
      await page.waitForTimeout(150);
      asked.push(dialogs.length - shown);
      const posted = watch.of("POST", "/api/plugins/install").slice(before).map((c) => c.body);
      assert.deepEqual(posted, body ? [body] : [], JSON.stringify(fields));
      if (said && said.startsWith("Установлен")) {
        assert.deepEqual(await page.evaluate(() => ["pluginPath", "pluginUrl", "pluginSha", "pluginSignature"].map((id) => document.getElementById(id).value)), ["", "", "", ""]);
      }
    }
    // Only the zip addresses without sha256 and signature asked first.
    assert.deepEqual(asked, [0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0]);
    assert.ok(dialogs.every((m) => m === "Плагин без подписи и без sha256 — установить непроверенный код?"));
    // The folder went in by reference.
    assert.equal(fs.readFileSync(path.join(pluginsDir(), "p-bundle", ".source"), "utf8"), fs.realpathSync(bundle));
    await ctx.close();
    uninstall("p-bundle");
  });
});

describe("skills", () => {
  const skillsRoot = () => path.join(stack.root, "h/data/skills");
  const lay = (dir, name, text) => { fs.mkdirSync(path.join(dir, name), { recursive: true }); fs.writeFileSync(path.join(dir, name, "SKILL.md"), text); };

  test("the list: categories in order, other categories counted but not listed, the filter, the roots, an empty list and a failed read", async () => {
    // The server's own built-ins (autocad, egm, marketing, spec-kit, ub-mode) list beside these.
    const proj = path.join(stack.root, "skills-list-project");
    const laid = [
      [path.join(skillsRoot(), "system"), "pdf-read", "---\nname: pdf-read\ncategory: office\nshort: PDF в текст\n---\nтекст\n"],
      [path.join(skillsRoot(), "system"), "plain", "---\nname: plain\nshort: общий\n---\nобщий\n"],
      [path.join(skillsRoot(), "user"), "my-web", "---\nname: my-web\ncategory: web\nshort: " + "x".repeat(300) + "\nrelated: [pdf-read, deploy]\n---\nweb"],
      [path.join(skillsRoot(), "user"), "csv", "---\nname: csv\ncategory: data\nshort: данные\n---\n"],
      [path.join(proj, ".qyx/skills"), "proj-x", "---\nname: proj-x\nshort: <i>проект</i>\n---\nx\n"],
    ];
    for (const [dir, name, t] of laid) lay(dir, name, t);
    const routes = new ChatRoutes(stack.srv);
    const chat = await routes.create({ title: "skill list", project_path: proj });
    const index = (await routes.call("GET", "/api/skills?project=" + encodeURIComponent(proj))).index;
    // Only a failing read stays routed: the server's list always answers.
    const srv = new ServerStandIn(stack.srv);
    const { ctx, page } = await openPane(stack, "skills", { standIns: [srv], chat: chat.id });
    const lists = [];
    page.on("request", (r) => { const u = new URL(r.url()); if (u.pathname === "/api/skills") lists.push(Object.fromEntries(u.searchParams)); });
    await page.waitForSelector("#skillList .skill-row");
    assert.equal(await textOf(page, "#skillRoots"), "system: " + skillsRoot() + "/system · user: " + skillsRoot() + "/user · project: " + proj + "/.qyx/skills");
    assert.equal(await textOf(page, "#skillInfo"), "10 / 10 · индекс " + index.length + " симв");
    const shown = () => page.$$eval("#skillList > *", (ns) => ns.map((n) => n.classList.contains("skill-cat") ? "# " + n.textContent : n.querySelector("b").textContent + " [" + n.querySelector(".skill-badge").className + "]"));
    assert.deepEqual(await shown(), [
      "# PROJECT · проекты", "proj-x [skill-badge project]", "# CAD/BIM · чертежи и модели", "autocad [skill-badge system]",
      "# OFFICE · документы", "pdf-read [skill-badge system]", "# WEB", "my-web [skill-badge user]",
      "# GENERAL", "egm [skill-badge system]", "marketing [skill-badge system]", "plain [skill-badge system]", "spec-kit [skill-badge system]", "ub-mode [skill-badge system]",
    ]);
    assert.deepEqual(await page.$$eval("#skillList .skill-row:has(b:text-is('my-web')) .ext-body > div", (ns) => ns.map((n) => n.textContent)),
      ["x".repeat(180), path.join(skillsRoot(), "user/my-web") + " · 3 симв · → pdf-read, deploy"]);
    assert.equal(await page.$eval("#skillList .skill-row:has(b:text-is('proj-x')) .skill-short", (n) => n.innerHTML), "&lt;i&gt;проект&lt;/i&gt;");
    assert.equal(await page.$eval("#skillList .skill-row:has(b:text-is('pdf-read')) .skill-short", (n) => n.textContent), "PDF в текст");
    await page.screenshot({ path: h.screenshotPath("../30/tab-skills.png") });

    await page.selectOption("#skillFilter", "user");
    await page.waitForFunction(() => document.getElementById("skillInfo").textContent.startsWith("2 / 10"));
    assert.deepEqual(await texts(page, "#skillList .skill-row b"), ["my-web"]);
    await page.selectOption("#skillFilter", "project");
    await page.waitForFunction(() => document.getElementById("skillInfo").textContent.startsWith("1 / 10"));
    assert.deepEqual(await texts(page, "#skillList .skill-row b"), ["proj-x"]);
    // The project's only skill removed on disk: nothing left under the filter.
    fs.rmSync(path.join(proj, ".qyx/skills/proj-x"), { recursive: true });
    await page.click("#skillRefresh");
    await page.waitForFunction(() => document.getElementById("skillList").textContent === "Скиллов нет — создайте user/project скилл.");
    assert.ok((await textOf(page, "#skillInfo")).startsWith("0 / 9 · "));
    assert.ok(lists.length >= 3 && lists.every((q) => JSON.stringify(q) === JSON.stringify({ project: proj })), JSON.stringify(lists));
    srv.on("GET", "/api/skills", () => [500, "index broken"]);
    await page.click("#skillRefresh");
    await page.waitForFunction(() => document.getElementById("skillList").textContent === "Ошибка: index broken");
    await ctx.close();
    for (const [dir, name] of laid) fs.rmSync(path.join(dir, name), { recursive: true, force: true });
  });

  test("the editor: system skills read-only and cloned, a new skill's template, saving, deleting", async () => {
    // The skills lie on disk under the server's skills root; only the answers the server cannot
    // be made to give (a failing read, a full disk) stay routed.
    const root = path.join(stack.root, "h/data/skills");
    const proj = path.join(stack.root, "skills-project");
    fs.mkdirSync(proj, { recursive: true });
    const pdf = "---\nname: pdf-read\ncategory: office\n---\n# pdf-read\n";
    lay(path.join(root, "system"), "pdf-read", pdf);
    lay(path.join(root, "system"), "plain", "---\nname: plain\n---\nобщий\n");
    lay(path.join(root, "user"), "my-web", "---\nname: my-web\ncategory: web\n---\nweb\n");
    const routes = new ChatRoutes(stack.srv);
    const chat = await routes.create({ title: "skills", project_path: proj });
    const srv = new ServerStandIn(stack.srv)
      .on("GET", "/api/skills/get", (b, u) => (u.searchParams.get("name") === "plain" ? [500, "read failed"] : null))
      .on("POST", "/api/skills/save", (b) => (b.name === "full" ? [507, "disk full"] : null));
    const dialogs = [];
    const { ctx, page } = await openPane(stack, "skills", { standIns: [srv], chat: chat.id, dialog: (d) => { dialogs.push(d.message()); return d.accept(); } });
    const sent = [];
    page.on("request", (r) => {
      if (!r.url().startsWith(stack.srv.url + "/api/skills")) return;
      const u = new URL(r.url());
      sent.push({ call: r.method() + " " + u.pathname, query: Object.fromEntries(u.searchParams), body: r.method() === "POST" ? r.postDataJSON() : undefined });
    });
    const of = (call) => sent.filter((x) => x.call === call);
    await page.waitForSelector("#skillList .skill-row:has(b:text-is('my-web'))");
    assert.equal(await textOf(page, "#skillRoots"), "system: " + root + "/system · user: " + root + "/user · project: " + proj + "/.qyx/skills");
    const editor = () => page.evaluate(() => ({
      name: document.getElementById("skillName").value, locked: document.getElementById("skillName").readOnly,
      scope: document.getElementById("skillEditScope").value, save: !document.getElementById("skillSave").disabled,
      del: !document.getElementById("skillDelete").disabled, clone: !document.getElementById("skillClone").disabled,
      info: document.getElementById("skillEdInfo").textContent, content: document.getElementById("skillContent").value,
    }));

    await page.click("#skillList .skill-row:has(b:text-is('pdf-read'))");
    await page.waitForFunction((t) => document.getElementById("skillContent").value === t, pdf);
    assert.deepEqual(await editor(), { name: "pdf-read", locked: true, scope: "system", save: false, del: false, clone: true, info: "system · " + path.join(root, "system/pdf-read"), content: pdf });
    assert.deepEqual(of("GET /api/skills/get")[0].query, { scope: "system", name: "pdf-read", project: proj });
    await page.evaluate(() => window.saveSkill());
    await waitToast(page, "system read-only — клонируйте в user");
    assert.equal(of("POST /api/skills/save").length, 0);
    await page.click("#skillClone");
    await waitToast(page, "Скопирован в user — теперь можно править");
    assert.equal(fs.readFileSync(path.join(root, "user/pdf-read/SKILL.md"), "utf8"), pdf);

    await page.click("#skillList .skill-row:has(b:text-is('plain'))");
    await page.waitForFunction(() => document.getElementById("skillEdInfo").textContent === "Не удалось прочитать: read failed");
    assert.equal(await page.$eval("#skillContent", (n) => n.value), "");

    await page.click("#skillNew");
    const template = "---\nname: new-skill\ndescription: >\n  Когда использовать этот скилл\nshort: Коротко о скилле\n---\n\n# new-skill\n";
    assert.deepEqual(await editor(), { name: "new-skill", locked: false, scope: "project", save: true, del: false, clone: false, info: "project: " + proj, content: template });
    assert.equal(await page.evaluate(() => document.activeElement.id), "skillContent");
    await page.fill("#skillName", " ");
    await page.click("#skillSave");
    await waitToast(page, "Укажите имя скилла");
    await page.fill("#skillName", "full");
    await page.click("#skillSave");
    await waitToast(page, "Ошибка сохранения: disk full");
    await page.fill("#skillName", "deploy");
    await page.selectOption("#skillEditScope", "user");
    const lists = of("GET /api/skills").length;
    await page.click("#skillSave");
    await waitToast(page, "Скилл сохранён: user/deploy");
    assert.deepEqual(of("POST /api/skills/save").map((c) => c.body).pop(), { scope: "user", name: "deploy", content: template, project: proj, create: true });
    assert.equal(fs.readFileSync(path.join(root, "user/deploy/SKILL.md"), "utf8"), template.replace("name: new-skill", "name: deploy"));
    await until(() => of("GET /api/skills").length > lists, 30000, "the list read again");
    await page.waitForSelector("#skillList .skill-row:has(b:text-is('deploy'))");
    await page.screenshot({ path: h.screenshotPath("../30/tab-skills-editor.png") });

    await page.click("#skillList .skill-row:has(b:text-is('my-web'))");
    await page.click("#skillDelete");
    await waitToast(page, "Удалён");
    assert.equal(dialogs.pop(), "Удалить скилл user/my-web?");
    assert.deepEqual(of("POST /api/skills/delete").map((c) => c.body), [{ scope: "user", name: "my-web", project: proj }]);
    assert.equal(fs.existsSync(path.join(root, "user/my-web")), false);
    assert.equal(await page.isVisible("#skillEditor"), false);
    await ctx.close();
  });

  test("a second new skill gets a name of its own, and a new skill never writes over one that exists", async () => {
    const userDir = path.join(stack.root, "h/data/skills/user");
    const { ctx, page } = await openPane(stack, "skills");
    const file = (n) => path.join(userDir, n, "SKILL.md");
    const saveNew = async (body) => {
      await page.click("#skillNew");
      if (body) await page.fill("#skillContent", body);
      const name = await page.$eval("#skillName", (n) => n.value);
      await page.click("#skillSave");
      return name;
    };
    const first = await saveNew("---\nname: new-skill\n---\nпервый\n");
    assert.equal(first, "new-skill");
    await waitToast(page, "Скилл сохранён: user/new-skill");
    await page.waitForSelector("#skillList .skill-row:has(b:text-is('new-skill'))");
    // Saving the skill just made again edits it: no refusal.
    await page.fill("#skillContent", "---\nname: new-skill\n---\nпервый, правка\n");
    await page.click("#skillSave");
    await waitToast(page, "Скилл сохранён: user/new-skill");
    const second = await saveNew();
    assert.equal(second, "new-skill-2");
    await waitToast(page, "Скилл сохранён: user/new-skill-2");
    assert.match(fs.readFileSync(file("new-skill"), "utf8"), /первый, правка/);
    // A new skill given the name of one that exists is refused, and the one that exists stays.
    await page.waitForSelector("#skillList .skill-row:has(b:text-is('new-skill-2'))");
    await page.click("#skillNew");
    await page.fill("#skillName", "new-skill");
    await page.fill("#skillContent", "чужой текст");
    await page.click("#skillSave");
    await waitToast(page, "Ошибка сохранения: Скилл user/new-skill уже есть");
    assert.match(fs.readFileSync(file("new-skill"), "utf8"), /первый, правка/);
    assert.equal(await page.$eval("#skillName", (n) => n.readOnly), false);
    await ctx.close();
  });

  test("a new skill without an open project is a user skill", async () => {
    const { ctx, page } = await openPane(stack, "skills");
    await page.click("#skillNew");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("skillEditScope").value, document.getElementById("skillEdInfo").textContent]), ["user", "user-global"]);
    await ctx.close();
  });
});

describe("services", () => {
  const STATUS = {
    services: [
      { name: "sourcegraph", label: "Sourcegraph", kind: "docker", url: "http://127.0.0.1:7080", ok: true, latency_ms: 12, action: "restarted", error: "" },
      { name: "zoekt", label: "", kind: "binary", url: "http://127.0.0.1:6070", ok: false, latency_ms: 0, action: "", error: "connection refused" },
    ],
    indexer: { state: "error", repos: 4, changed: ["a", "b", "c", "d", "e", "f", "g"], last: "", error: "" },
    updated_at: "2026-12-16T10:00:00Z",
  };

  test("cards, restart with its re-read, index everything", async () => {
    let restart = [200, { ok: true }];
    let index = [200, { ok: true, state: "indexing-all" }];
    const srv = new ServerStandIn(stack.srv)
      .on("GET", "/api/services/status", () => [200, STATUS])
      .on("POST", "/api/services/restart", () => restart)
      .on("POST", "/api/services/index", () => index);
    const { ctx, page } = await openPane(stack, "services", { standIns: [srv], clock: true });
    await page.waitForSelector("#svcList .svc-card");
    assert.deepEqual(await page.$$eval("#svcList .svc-card", (cs) => cs.map((c) => [c.className, c.innerText.split("\n").filter(Boolean)])), [
      ["svc-card ok", ["Sourcegraph", "docker", "http://127.0.0.1:7080", "OK · 12 ms · restarted", "Перезапустить"]],
      ["svc-card down", ["zoekt", "binary", "http://127.0.0.1:6070", "DOWN · 0 ms", "connection refused", "Перезапустить"]],
      ["svc-card indexer down", ["SCIP / Sourcegraph индексы", "worker", "error · repos 4 · changed: a, b, c, d, e, f"]],
    ]);
    assert.equal(await textOf(page, "#svcInfo"), "обновлено: " + (await page.evaluate(() => new Date("2026-12-16T10:00:00Z").toLocaleString())));
    await page.screenshot({ path: h.screenshotPath("../30/tab-services.png") });

    const reads = () => srv.count("GET", "/api/services/status");
    const btn = "#svcList .svc-card.down button";
    await page.click(btn);
    await waitToast(page, "Перезапущено: zoekt");
    // Read again 1500 ms later (page time stands still in between).
    await page.clock.runFor(1400);
    await page.waitForTimeout(300);
    assert.equal(reads(), 1);
    await page.clock.runFor(200);
    await until(() => reads() === 2, 30000, "the status read again");
    assert.deepEqual(srv.of("POST", "/api/services/restart").map((c) => c.body), [{ name: "zoekt" }]);
    assert.deepEqual(await page.$eval(btn, (b) => [b.textContent, b.disabled]), ["Перезапустить", false]);

    restart = [200, { ok: false, error: "docker missing" }];
    await page.click(btn);
    await waitToast(page, "Ошибка: docker missing");
    restart = [500, "supervisor down"];
    await page.click(btn);
    await waitToast(page, "Ошибка: supervisor down");
    await page.waitForFunction((s) => { const b = document.querySelector(s); return b && !b.disabled && b.textContent === "Перезапустить"; }, btn);

    await page.click("#svcIndex");
    await waitToast(page, "Запущена индексация всех репозиториев для Sourcegraph (SCIP): ход и итог — на карточке «SCIP / Sourcegraph индексы»");
    assert.deepEqual(srv.of("POST", "/api/services/index").map((c) => c.body), [{ all: true }]);
    index = [200, { ok: false, error: "index script not found" }];
    await page.click("#svcIndex");
    await waitToast(page, "Индексация не запущена: не найден скрипт индексации (QYX_SG_INDEX_SCRIPT)");
    await ctx.close();
  });

  test("the 5 s refresh runs while the pane is shown and stops on another tab; a failed read", async () => {
    // The server's own route (its supervisor off: the empty document) until a failure is pinned.
    let status = null;
    const srv = new ServerStandIn(stack.srv).on("GET", "/api/services/status", () => status)
      .on("GET", "/api/chats/archived", () => [200, { chats: [] }]);
    const seen = [];
    const watch = { install: async (p) => p.on("request", (r) => {
      if (r.method() === "GET" && new URL(r.url()).pathname === "/api/services/status") seen.push(r.url());
    }) };
    const { ctx, page } = await openPane(stack, "services", { standIns: [srv, watch], clock: true });
    await page.waitForSelector("#svcList .svc-card.indexer.ok");
    assert.equal(await textOf(page, "#svcInfo"), "—");
    assert.equal(await page.$eval("#svcList .svc-card.indexer", (c) => c.innerText.split("\n").filter(Boolean).join("|")), "SCIP / Sourcegraph индексы|worker|idle · repos 0");
    const reads = () => seen.length;
    const settle = () => page.waitForTimeout(300);
    assert.equal(reads(), 1);
    await page.clock.runFor(4900);
    await settle();
    assert.equal(reads(), 1);
    await page.clock.runFor(200);
    await until(() => reads() === 2, 30000, "the 5 s refresh");
    // Another tab stops it; so does a closed window, though the timer runs on.
    await page.evaluate(() => window.switchTab("archive"));
    await page.clock.runFor(15000);
    await settle();
    assert.equal(reads(), 2);
    status = [502, "monitor offline"];
    await page.evaluate(() => window.switchTab("services"));
    await page.waitForFunction(() => document.getElementById("svcList").textContent === "Ошибка мониторинга: monitor offline");
    assert.equal(reads(), 3);
    await page.clock.runFor(5000);
    await until(() => reads() === 4, 30000, "the refresh running again");
    await page.evaluate(() => document.getElementById("settingsModal").classList.add("hidden"));
    await page.clock.runFor(10000);
    await settle();
    assert.equal(reads(), 4);
    await ctx.close();
  });
});

describe("archive", () => {
  test("archived chats listed; restoring three with one failing counts both; both lists reload", async () => {
    const routes = new ChatRoutes(stack.srv);
    const chats = [];
    for (const title of ["первый", "второй", "третий"]) {
      const c = await routes.add({ title, messages: [{ role: "user", content: "a" }, { role: "assistant", content: "b" }] });
      await routes.call("DELETE", "/api/chats/" + c.id);
      chats.push(c);
    }
    const kept = await routes.create({ title: "живой" });
    const { ctx, page } = await openPane(stack, "archive", { routes });
    await page.waitForSelector("#archiveList .archive-row");
    assert.equal(await textOf(page, "#archiveInfo"), "3 в архиве");
    const rows = await page.$$eval("#archiveList .archive-row", (rs) => rs.map((r) => [r.querySelector("b").textContent, r.querySelector(".hint").textContent]));
    assert.deepEqual(rows.map((r) => r[0]), ["третий", "второй", "первый"]);
    for (const [, line] of rows) assert.match(line, /^2 сообщения · \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.deepEqual(await texts(page, "#chatList .item-name"), ["живой"]);
    await page.screenshot({ path: h.screenshotPath("../30/tab-archive.png") });

    await page.click("#archiveRestore");
    await waitToast(page, "Выберите чаты");
    await page.$$eval("#archiveList input[type=checkbox]", (bs) => bs.forEach((b) => { b.checked = true; }));
    routes.failNext = { match: new RegExp("^POST /api/chats/" + chats[1].id + "/restore$"), status: 500, text: "store locked" };
    await page.click("#archiveRestore");
    assert.equal(await waitToast(page, "Восстановлено"), "Восстановлено: 2 · не удалось: второй");
    await page.waitForFunction(() => document.getElementById("archiveInfo").textContent === "1 в архиве");
    assert.deepEqual(await texts(page, "#archiveList .archive-row b"), ["второй"]);
    await page.waitForFunction(() => document.querySelectorAll("#chatList .item-name").length === 3);
    assert.deepEqual((await texts(page, "#chatList .item-name")).sort(), ["живой", "первый", "третий"]);
    assert.equal(routes.calls.filter((c) => c.startsWith("POST") && c.includes("/restore")).length, 3);

    await page.$$eval("#archiveList input[type=checkbox]", (bs) => bs.forEach((b) => { b.checked = true; }));
    await page.click("#archiveRestore");
    assert.equal(await waitToast(page, "Восстановлено: 1"), "Восстановлено: 1");
    await page.waitForFunction(() => document.getElementById("archiveList").textContent === "Архив пуст");
    assert.equal(await textOf(page, "#archiveInfo"), "0 в архиве");
    void kept;
    await ctx.close();
  });
});
