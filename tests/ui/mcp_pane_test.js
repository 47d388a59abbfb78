// The MCP pane of the settings window: pasted definitions, presets, the manual form, the server
// rows with their tools, calls and schemas, editing with masked values, and the refusals a page
// opened from another computer gets. The client's MCP host is stood in for by page routes in
// the shapes of its local API; from the non-loopback page every change reaches the real client.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const { McpStandIn, openPane, waitToast, textOf, until } = require("./lib/manage_kit");
const { ChatRoutes } = require("./lib/chat_routes");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

// What server-memory lists, trimmed to two tools.
const MEMORY_TOOLS = [
  { name: "read_graph", description: "Read the entire knowledge graph", inputSchema: { type: "object", properties: {} } },
  { name: "create_entities", description: "Create multiple new entities", input_schema: { type: "object", properties: { entities: { type: "array" } }, required: ["entities"] } },
];
const memoryHost = (extra) => new McpStandIn(Object.assign({
  toolsFor: () => MEMORY_TOOLS,
  callAnswer: (server, tool, args) => (tool === "read_graph" ? [200, { content: [{ type: "text", text: JSON.stringify({ entities: [], relations: [] }) }], server, args }] : [500, { error: "boom" }]),
}, extra || {}));
const rowNames = (page) => page.$$eval("#mcpList .mcp-row .mcp-name", (ns) => ns.map((n) => n.textContent));
const badge = (page, name) => page.$eval("#mcpList", (l, n) => {
  const row = [...l.querySelectorAll(".mcp-row")].find((r) => r.querySelector(".mcp-name").textContent === n);
  const b = row.querySelector(".mcps");
  return { text: b.textContent, title: b.title, cls: b.className };
}, name);

describe("the client's own list on Linux", () => {
  // Against the real client, before any other test changes its list.
  test("the default entries come switched off with Linux paths; an edit switches one on; the row switches it off", async () => {
    const file = path.join(stack.ui.dataDir, "mcp_servers.json");
    const DEFAULTS = ["autocad", "tekla", "revit", "max", "robot"];
    const { ctx, page } = await openPane(stack, "mcp", { dialog: (d) => d.accept(d.defaultValue()) });
    await until(async () => { const shown = await rowNames(page); return DEFAULTS.every((n) => shown.includes(n)); }, 60000, "the default rows");
    for (const n of DEFAULTS) assert.deepEqual(await badge(page, n), { text: "off", title: "выключен", cls: "mcps ok" }, n);
    const commands = await page.$$eval("#mcpList .mcp-row .mcp-cmd", (ns) => ns.map((x) => x.textContent));
    for (const c of commands) assert.ok(!/\.exe\b|\\|%[A-Z_]+%|J:/.test(c), c);
    await page.screenshot({ path: h.screenshotPath("mcp-pane-linux-defaults.png") });

    // The token the entry asks for shows as missing, not as a mask.
    const max = "#mcpList .mcp-row:has(.mcp-name:text-is('max'))";
    await page.click(max + " button[title='Изменить']");
    assert.deepEqual(JSON.parse(await page.$eval("#mcpEditEnv", (n) => n.value)), { MAX_OWNER_ID: "", MAX_SESSION_ID: "", MAX_TOKEN: "" });
    await page.fill("#mcpEditEnv", JSON.stringify({ MAX_OWNER_ID: "", MAX_SESSION_ID: "", MAX_TOKEN: "t0ken" }));
    await page.click("#mcpEditSave");
    await waitToast(page, "Сохранено: max");
    const stored = () => JSON.parse(fs.readFileSync(file, "utf8")).find((e) => e.name === "max");
    assert.equal(stored().enabled, true);
    assert.equal(stored().env.MAX_TOKEN, "t0ken");
    await until(async () => (await badge(page, "max").catch(() => ({ text: "off" }))).text !== "off", 60000, "max switched on");
    await page.click(max + " button[title='Изменить']");
    assert.deepEqual(JSON.parse(await page.$eval("#mcpEditEnv", (n) => n.value)), { MAX_OWNER_ID: "", MAX_SESSION_ID: "", MAX_TOKEN: "••••" });
    await page.click("#mcpEditClose");

    // The row's own switch.
    await page.click(max + " button.mcp-switch");
    await until(async () => (await badge(page, "max").catch(() => ({ text: "" }))).text === "off", 60000, "max switched off");
    assert.equal(stored().enabled, false);
    assert.equal(stored().env.MAX_TOKEN, "t0ken");
    await page.click(max + " button.mcp-switch");
    await until(async () => stored().enabled === true, 60000, "max switched on by the row");
    await ctx.close();
  });
});

describe("parsing a pasted definition", () => {
  test("parseMcpSnippet", async () => {
    const { ctx, page } = await openPane(stack, "mcp", { standIns: [new McpStandIn()] });
    const cases = [
      ['{"mcpServers":{"a":{"command":"npx","args":["x"]},"b":{"url":"https://h/mcp","headers":{"K":"v"}}}}',
        [{ name: "a", command: "npx", args: ["x"], url: "" }, { name: "b", command: "", args: [], url: "https://h/mcp" }]],
      ['{"mcpServers":{"mem":{"command":"npx","args":["-y","@modelcontextprotocol/server-memory"],"name":"ignored"}}}',
        [{ name: "mem", command: "npx", args: ["-y", "@modelcontextprotocol/server-memory"], url: "" }]],
      ["npx -y @modelcontextprotocol/server-memory", [{ name: "", command: "npx", args: ["-y", "@modelcontextprotocol/server-memory"], url: "" }]],
      ["uvx mcp-server-fetch", [{ name: "", command: "uvx", args: ["mcp-server-fetch"], url: "" }]],
      ['python "/srv/a b/x.py"', [{ name: "", command: "python", args: ["/srv/a b/x.py"], url: "" }]],
      ["echo \"it's\" 'say \"hi\"'  ''", [{ name: "", command: "echo", args: ["it's", 'say "hi"', ""], url: "" }]],
      ["{}", [{ name: "", command: "{}", args: [], url: "" }]],
      ['[{"name":"s","command":"node","args":"not a list"},{"note":"no command"}]', [{ name: "s", command: "node", args: [], url: "" }]],
      ['{"command":"docker","args":["run",1]}', [{ name: "", command: "docker", args: ["run", "1"], url: "" }]],
      ["   ", []],
    ];
    const got = await page.evaluate((cs) => cs.map(([t]) => window.parseMcpSnippet(t).map((r) => ({ name: r.name, command: r.command, args: r.args, url: r.url }))), cases);
    assert.deepEqual(got, cases.map((c) => c[1]));
    // Every record carries all keys of the client's server record.
    const keys = await page.evaluate(() => Object.keys(window.parseMcpSnippet("uvx a")[0]).sort());
    assert.deepEqual(keys, ["args", "command", "env", "headers", "name", "oauth_auth_url", "oauth_client_id", "oauth_client_secret",
      "oauth_redirect_uri", "oauth_scope", "oauth_token_url", "transport", "url"]);
    await ctx.close();
  });
});

describe("servers and tools", () => {
  test("a pasted entry becomes a row with its tools; a call shows the answer, ⓘ the schema", async () => {
    const mcp = memoryHost({
      servers: [
        { name: "broken", command: "python", args: ["srv.py"], env: {}, note: "", enabled: true, error: "spawn failed: no such file", tools: [] },
        { name: "idle", command: "uvx", args: ["x"], env: {}, note: "запасной", enabled: false, error: "", tools: [] },
        { name: "stopped", command: "uvx", args: [], env: {}, note: "", enabled: false, error: "exited 1", tools: [] },
      ],
    });
    let prompts = [];
    const { ctx, page } = await openPane(stack, "mcp", {
      standIns: [mcp],
      dialog: (d) => { prompts.push([d.message(), d.defaultValue()]); return d.accept(prompts.length === 2 ? "{bad" : d.defaultValue()); },
    });
    await page.waitForSelector("#mcpList .mcp-row");
    assert.deepEqual(await badge(page, "broken"), { text: "✗", title: "spawn failed: no such file", cls: "mcps bad" });
    assert.deepEqual(await badge(page, "idle"), { text: "off", title: "выключен", cls: "mcps ok" });
    assert.deepEqual(await badge(page, "stopped"), { text: "off", title: "выключен", cls: "mcps ok" });
    assert.equal(await page.$eval("#mcpList .mcp-row:nth-child(2) .mcp-cmd", (n) => n.textContent), "uvx x — запасной");

    await page.fill("#mcpPaste", '{"mcpServers":{"mem":{"command":"node","args":["/opt/mcp/server-memory/dist/index.js"]}}}');
    await page.click("#mcpImport");
    await page.waitForFunction(() => document.getElementById("mcpPasteInfo").textContent === "добавлено: mem");
    assert.equal(await page.$eval("#mcpPaste", (n) => n.value), "");
    assert.deepEqual(mcp.posts[0], { name: "mem", command: "node", args: ["/opt/mcp/server-memory/dist/index.js"], env: {}, url: "", transport: "", headers: {},
      oauth_token_url: "", oauth_client_id: "", oauth_client_secret: "", oauth_scope: "", oauth_auth_url: "", oauth_redirect_uri: "" });
    await page.waitForFunction(() => [...document.querySelectorAll("#mcpList .mcp-name")].some((n) => n.textContent === "mem"));
    assert.deepEqual(await badge(page, "mem"), { text: "● 2", title: "ok", cls: "mcps ok" });

    // "tools" works from the kept catalogue: no request of its own.
    const gets = mcp.gets.length;
    await page.click("#mcpList .mcp-row:has(.mcp-name:text-is('mem')) button:has-text('tools')");
    assert.deepEqual(await page.$$eval("#mcpList .mcp-tools .mcp-call", (bs) => bs.map((b) => [b.textContent, b.title])),
      [["read_graph", "Read the entire knowledge graph — клик: вызвать"], ["create_entities", "Create multiple new entities — клик: вызвать"]]);
    assert.deepEqual(await badge(page, "mem"), { text: "● 2", title: "отвечает: 2 инструмента", cls: "mcps ok" });
    assert.equal(mcp.gets.length, gets);
    await page.screenshot({ path: h.screenshotPath("../30/mcp-server-tools.png") });

    await page.click("#mcpList .mcp-tools .mcp-call:text-is('read_graph')");
    await page.waitForFunction(() => document.getElementById("mcpOut").textContent.includes("relations"));
    assert.deepEqual(prompts[0], ["arguments JSON для read_graph", "{}"]);
    assert.deepEqual(mcp.calls, [{ server: "mem", tool: "read_graph", arguments: {} }]);
    const shown = await textOf(page, "#mcpOut");
    assert.deepEqual(JSON.parse(shown), { content: [{ type: "text", text: '{"entities":[],"relations":[]}' }], server: "mem", args: {} });
    assert.ok(shown.includes('\n  "content"'), "two-space indent");

    // Text that is no JSON goes nowhere.
    await page.click("#mcpList .mcp-tools .mcp-call:text-is('create_entities')");
    await waitToast(page, "невалидный JSON");
    assert.equal(mcp.calls.length, 1);
    // A failure answer is shown whole too.
    await page.click("#mcpList .mcp-tools .mcp-call:text-is('create_entities')");
    await page.waitForFunction(() => document.getElementById("mcpOut").textContent.includes("boom"));
    assert.deepEqual(JSON.parse(await textOf(page, "#mcpOut")), { error: "boom" });

    await page.click("#mcpList .mcp-tools .mcp-info >> nth=1");
    assert.equal(await page.isVisible("#toolModal"), true);
    assert.equal(await textOf(page, "#toolTitle"), "create_entities");
    assert.equal(await textOf(page, "#toolDesc"), "Create multiple new entities");
    assert.equal(await textOf(page, "#toolSchema"), JSON.stringify(MEMORY_TOOLS[1].input_schema, null, 2));
    await page.mouse.click(5, 5);
    assert.equal(await page.isVisible("#toolModal"), false);

    // A server whose catalogue entry failed: the row turns ✗, the output names the error.
    await page.click("#mcpList .mcp-row:has(.mcp-name:text-is('broken')) button:has-text('tools')");
    assert.deepEqual(await badge(page, "broken"), { text: "✗", title: "не отвечает: spawn failed: no such file", cls: "mcps bad" });
    assert.equal(await textOf(page, "#mcpOut"), "Ошибка: spawn failed: no such file");
    assert.equal(await page.$$eval("#mcpList .mcp-tools", (b) => b.length), 1);

    // ✕ deletes without asking and reads the list again.
    const asked = prompts.length;
    await page.click("#mcpList .mcp-row:has(.mcp-name:text-is('idle')) button:has-text('✕')");
    await page.waitForFunction(() => ![...document.querySelectorAll("#mcpList .mcp-name")].some((n) => n.textContent === "idle"));
    assert.deepEqual(mcp.deletes, [{ name: "idle" }]);
    assert.equal(prompts.length, asked);
    await ctx.close();
  });

  test("a client still starting its servers shows MCP загружается… and is read again after 2500 ms", async () => {
    const mcp = memoryHost({ loadingReads: 1, servers: [{ name: "mem", command: "node", args: [], env: {}, enabled: true, error: "", tools: MEMORY_TOOLS }] });
    const { ctx, page } = await openPane(stack, "mcp", { standIns: [mcp], clock: true });
    await page.waitForFunction(() => document.getElementById("mcpList").textContent === "MCP загружается…");
    await page.screenshot({ path: h.screenshotPath("../30/mcp-loading.png") });
    // Page time stands still: the second read comes when 2500 ms have passed, not before.
    await page.clock.runFor(2400);
    await page.waitForTimeout(300);
    assert.equal(mcp.gets.length, 1);
    await page.clock.runFor(200);
    await page.waitForSelector("#mcpList .mcp-row", { timeout: 30000 });
    assert.equal(mcp.gets.length, 2);
    await page.screenshot({ path: h.screenshotPath("../30/tab-mcp.png") });
    // A catalogue that is no longer loading is not read again.
    await page.clock.runFor(6000);
    await page.waitForTimeout(300);
    assert.equal(mcp.gets.length, 2);
    await ctx.close();
  });

  test("OAuth opens the client's sign-in address and reads the list again 5 s later", async () => {
    const mcp = new McpStandIn({ servers: [
      { name: "cloud", command: "", args: [], env: {}, enabled: true, error: "", tools: [], oauth_auth_url: "https://auth.example/authorize" },
      { name: "plain", command: "node", args: [], env: {}, enabled: true, error: "", tools: [] },
    ] });
    const { ctx, page } = await openPane(stack, "mcp", { standIns: [mcp], clock: true });
    await page.waitForSelector("#mcpList .mcp-row");
    assert.deepEqual(await page.$$eval("#mcpList .mcp-row", (rs) => rs.map((r) => [...r.querySelectorAll("button")].map((b) => b.textContent + (b.title ? "|" + b.title : "")))),
      [["OAuth|OAuth authorization code", "выкл|Выключить", "tools", "✎|Изменить", "✕"], ["выкл|Выключить", "tools", "✎|Изменить", "✕"]]);
    // The new window asks for the address (the test's context keeps it from leaving the machine).
    const opened = ctx.waitForEvent("request", (r) => r.url().startsWith("https://auth.example/"));
    await page.click("#mcpList button:has-text('OAuth')");
    assert.equal((await opened).url(), "https://auth.example/authorize?state=st1");
    await waitToast(page, "OAuth: завершите вход в браузере");
    assert.deepEqual(mcp.posts, [{ name: "cloud" }]);
    const gets = mcp.gets.length;
    await page.clock.runFor(5100);
    await until(() => mcp.gets.length === gets + 1, 30000, "the list read again");
    // A refusal shows as the client's error.
    mcp.refuse = [400, { error: "no oauth for cloud" }];
    await page.click("#mcpList button:has-text('OAuth')");
    await waitToast(page, "OAuth: no oauth for cloud");
    await ctx.close();
  });

  test("an empty catalogue, and a failed read", async () => {
    const mcp = new McpStandIn();
    const { ctx, page } = await openPane(stack, "mcp", { standIns: [mcp] });
    await page.waitForFunction(() => document.getElementById("mcpList").textContent === "Пока нет серверов");
    // The real host never fails a listing; a refusing client is a page route.
    mcp.off = true;
    await page.route("**/api/local/mcp", (route) => route.fulfill({ status: 500, contentType: "text/plain; charset=utf-8", body: "boom" }));
    await page.evaluate(() => window.loadMcp());
    assert.equal(await textOf(page, "#mcpList"), "Ошибка: boom");
    await ctx.close();
  });
});

describe("the server's own list", () => {
  test("a server mcp_servers.json that does not read is said in the pane, not shown as no servers", async () => {
    const file = path.join(stack.root, "h/data/mcp_servers.json");
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '[{"name":"a","command":"c"},]');
    const said = "⚠ mcp_servers.json повреждён (" + file + "): trailing comma at line 1 column 29 — его записи не читаются; исправьте или удалите файл";
    const mcp = new McpStandIn();
    const { ctx, page } = await openPane(stack, "mcp", { standIns: [mcp] });
    await page.waitForFunction((t) => document.getElementById("mcpBroken").textContent === t, said);
    assert.equal(await page.$eval("#mcpBroken", (n) => n.classList.contains("hidden")), false);
    assert.equal(await textOf(page, "#mcpList"), "");
    // The client's servers are listed below it; a mended file takes the notice away.
    mcp.servers.push({ name: "mem", command: "node", args: [], env: {}, enabled: true, error: "", tools: [] });
    await page.evaluate(() => window.loadMcp());
    await page.waitForSelector("#mcpList .mcp-row");
    assert.equal(await textOf(page, "#mcpBroken"), said);
    fs.writeFileSync(file, "[]");
    mcp.servers.length = 0;
    await page.evaluate(() => window.loadMcp());
    await page.waitForFunction(() => document.getElementById("mcpList").textContent === "Пока нет серверов");
    assert.equal(await page.$eval("#mcpBroken", (n) => n.classList.contains("hidden")), true);
    fs.rmSync(file, { force: true });
    // The real client says the same of its own list.
    const own = path.join(stack.ui.dataDir, "mcp_servers.json");
    const kept = fs.readFileSync(own);
    fs.writeFileSync(own, '[{"command":"c"}]');
    mcp.off = true;
    await page.evaluate(() => window.loadMcp());
    await page.waitForFunction((t) => document.getElementById("mcpBroken").textContent === t,
      "⚠ mcp_servers.json повреждён (" + own + "): missing field `name` at line 1 column 16 — его записи не читаются; исправьте или удалите файл");
    fs.writeFileSync(own, kept);
    await ctx.close();
  });
});

describe("the real host", () => {
  test("pasted server-memory and server-filesystem show their tools and answer calls; ✕ removes one", async () => {
    // Only this server: the built-in list would try to start programs this machine lacks.
    fs.mkdirSync(stack.ui.dataDir, { recursive: true });
    fs.writeFileSync(path.join(stack.ui.dataDir, "mcp_servers.json"), "[]");
    const memory = path.join(path.dirname(path.dirname(h.SERVER_BIN)), "npm/mcp/node_modules/@modelcontextprotocol/server-memory/dist/index.js");
    const { ctx, page } = await openPane(stack, "mcp", { dialog: (d) => d.accept(d.defaultValue()) });
    const def = { mcpServers: { mem: { command: "node", args: [memory], env: { MEMORY_FILE_PATH: path.join(stack.root, "memory.jsonl") } } } };
    await page.fill("#mcpPaste", JSON.stringify(def));
    await page.click("#mcpImport");
    await page.waitForFunction(() => document.getElementById("mcpPasteInfo").textContent === "добавлено: mem");
    // The page reads again while the client starts the server and lists it.
    await until(async () => /^● \d+$/.test((await badge(page, "mem").catch(() => ({ text: "" }))).text), 90000, "server-memory listed");
    await page.click("#mcpList .mcp-row:has(.mcp-name:text-is('mem')) button:has-text('tools')");
    const tools = await page.$$eval("#mcpList .mcp-tools .mcp-call", (bs) => bs.map((b) => b.textContent));
    assert.ok(tools.includes("read_graph") && tools.includes("create_entities"), tools.join(","));
    await page.click("#mcpList .mcp-tools .mcp-call:text-is('read_graph')");
    await page.waitForFunction(() => document.getElementById("mcpOut").textContent.includes("relations"), null, { timeout: 60000 });
    assert.deepEqual(JSON.parse(await textOf(page, "#mcpOut")), { entities: [], relations: [] });
    await page.click("#mcpList .mcp-row:has(.mcp-name:text-is('mem')) button:has-text('✕')");
    await page.waitForFunction(() => ![...document.querySelectorAll("#mcpList .mcp-name")].some((n) => n.textContent === "mem"), null, { timeout: 60000 });
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(stack.ui.dataDir, "mcp_servers.json"), "utf8")), []);

    // server-filesystem, allowed the stack's folder: a call whose answer is plain text.
    const filesystem = path.join(path.dirname(memory), "../../server-filesystem/dist/index.js");
    await page.fill("#mcpPaste", JSON.stringify({ mcpServers: { files: { command: "node", args: [filesystem, stack.root] } } }));
    await page.click("#mcpImport");
    await page.waitForFunction(() => document.getElementById("mcpPasteInfo").textContent === "добавлено: files");
    await until(async () => /^● \d+$/.test((await badge(page, "files").catch(() => ({ text: "" }))).text), 90000, "server-filesystem listed");
    await page.click("#mcpList .mcp-row:has(.mcp-name:text-is('files')) button:has-text('tools')");
    await page.click("#mcpList .mcp-tools .mcp-call:text-is('list_allowed_directories')");
    await page.waitForFunction(() => document.getElementById("mcpOut").textContent.includes("Allowed directories"), null, { timeout: 60000 });
    // Its structured answer is shown as the client rendered it.
    const out = await textOf(page, "#mcpOut");
    assert.ok(!JSON.parse(out).isError && out.includes(JSON.stringify(fs.realpathSync(stack.root)).slice(1, -1)), out);
    await ctx.close();
  });
});

describe("adding, importing and editing", () => {
  test("the manual form: checks, headers as JSON, a masked secret, fields cleared after success", async () => {
    const mcp = new McpStandIn();
    const { ctx, page } = await openPane(stack, "mcp", { standIns: [mcp] });
    await page.waitForFunction(() => document.getElementById("mcpList").textContent === "Пока нет серверов");
    await page.fill("#mcpCmd", "node");
    await page.click("#mcpAdd");
    await waitToast(page, "нужны name и command/URL");
    await page.fill("#mcpName", "remote");
    await page.fill("#mcpCmd", "");
    await page.fill("#mcpUrl", " https://h.example/mcp ");
    await page.fill("#mcpHeaders", "{bad");
    await page.click("#mcpAdd");
    const t = await waitToast(page, "headers: ");
    assert.match(t, /^headers: .+/);
    await page.fill("#mcpHeaders", "[1]");
    await page.click("#mcpAdd");
    await waitToast(page, "headers: ожидается JSON-объект");
    assert.equal(mcp.posts.length, 0);

    assert.equal(await page.$eval("#mcpOauthSecret", (n) => n.type), "password");
    await page.fill("#mcpHeaders", '{"Authorization":"Bearer t0k"}');
    await page.fill("#mcpArgs", "  --a  b ");
    await page.fill("#mcpOauthUrl", "https://h.example/token ");
    await page.fill("#mcpOauthClient", "cid");
    await page.fill("#mcpOauthSecret", "sec");
    await page.click("#mcpAdd");
    await page.waitForFunction(() => [...document.querySelectorAll("#mcpList .mcp-name")].some((n) => n.textContent === "remote"));
    assert.deepEqual(mcp.posts, [{ name: "remote", command: "", args: ["--a", "b"], url: "https://h.example/mcp", headers: { Authorization: "Bearer t0k" },
      oauth_token_url: "https://h.example/token", oauth_client_id: "cid", oauth_client_secret: "sec", oauth_scope: "", oauth_auth_url: "", oauth_redirect_uri: "" }]);
    const values = await page.$$eval("#pane-mcp .mcp-form input", (ns) => ns.map((n) => n.value).join(""));
    assert.equal(values, "");

    // A refusal keeps the form and shows the body text.
    mcp.refuse = [400, "name taken"];
    await page.fill("#mcpName", "remote");
    await page.fill("#mcpCmd", "node");
    await page.click("#mcpAdd");
    await page.waitForFunction(() => document.getElementById("mcpOut").textContent === "Ошибка: name taken");
    assert.equal(await page.$eval("#mcpName", (n) => n.value), "remote");
    await ctx.close();
  });

  test("an import stops at the first refusal, keeping what went before", async () => {
    const mcp = new McpStandIn();
    const { ctx, page } = await openPane(stack, "mcp", { standIns: [mcp] });
    await page.click("#mcpImport");
    await waitToast(page, "Вставьте конфиг или команду");
    await page.fill("#mcpPaste", '[{"name":"one","command":"node"},{"name":"two","url":""},{"name":"three","command":"uvx"}]');
    // The second element has neither command nor URL and is dropped by the parser.
    await page.click("#mcpImport");
    await page.waitForFunction(() => document.getElementById("mcpPasteInfo").textContent === "добавлено: one, three");
    await page.waitForFunction(() => document.querySelectorAll("#mcpList .mcp-row").length === 2);
    mcp.refuse = (p, body) => (body.name === "five" ? [409, { error: "five: exists" }] : null);
    await page.fill("#mcpPaste", '{"mcpServers":{"four":{"command":"node"},"five":{"url":"https://h/mcp"},"six":{"command":"uvx"}}}');
    await page.click("#mcpImport");
    await page.waitForFunction(() => document.getElementById("mcpPasteInfo").textContent === "Ошибка: five: exists");
    assert.deepEqual(mcp.posts.map((x) => x.name), ["one", "three", "four", "five"]);
    assert.notEqual(await page.$eval("#mcpPaste", (n) => n.value), "");
    await page.waitForFunction(() => [...document.querySelectorAll("#mcpList .mcp-name")].map((x) => x.textContent).join() === "one,three,four");
    await ctx.close();
  });

  test("editing shows stored credentials masked, other values as they are, and sends an untouched mask back as it came", async () => {
    const env = { GITHUB_TOKEN: "ghp_s3cret", EMPTY: "", AUTOCAD_MCP_BACKEND: "com", "api-key": "k3y", DB_Password: "pw0rd" };
    const mcp = new McpStandIn({ servers: [{ name: "gh", command: "npx", args: ["-y", "gh-mcp"], env, enabled: true, error: "", tools: [] }] });
    const { ctx, page } = await openPane(stack, "mcp", { standIns: [mcp] });
    await page.waitForSelector("#mcpList .mcp-row");
    await page.click("#mcpList .mcp-row button[title='Изменить']");
    assert.equal(await textOf(page, "#mcpEditTitle"), "MCP: gh");
    assert.equal(await page.$eval("#mcpEditCmd", (n) => n.value), "npx");
    assert.equal(await page.$eval("#mcpEditArgs", (n) => n.value), '["-y","gh-mcp"]');
    assert.equal(await page.$eval("#mcpEditEnv", (n) => n.value), '{"GITHUB_TOKEN":"••••","EMPTY":"","AUTOCAD_MCP_BACKEND":"com","api-key":"••••","DB_Password":"••••"}');
    const everything = await page.evaluate(() => document.documentElement.outerHTML + [...document.querySelectorAll("input, textarea")].map((n) => n.value).join("\n"));
    for (const secret of ["ghp_s3cret", "k3y", "pw0rd"]) assert.ok(!everything.includes(secret), secret + " is nowhere on the page");
    await page.screenshot({ path: h.screenshotPath("../30/mcp-edit.png") });

    await page.fill("#mcpEditArgs", "[1,");
    await page.click("#mcpEditSave");
    assert.match(await textOf(page, "#mcpEditInfo"), /^JSON: /);
    await page.fill("#mcpEditArgs", '"x"');
    await page.click("#mcpEditSave");
    assert.equal(await textOf(page, "#mcpEditInfo"), "JSON: args — ожидается массив");
    assert.equal(mcp.posts.length, 0);

    await page.fill("#mcpEditArgs", '["-y","gh-mcp","--ro"]');
    await page.fill("#mcpEditEnv", '{"GITHUB_TOKEN":"••••","EMPTY":"","NEW":"v"}');
    await page.fill("#mcpEditCmd", " npx ");
    await page.click("#mcpEditSave");
    await waitToast(page, "Сохранено: gh");
    assert.equal(await page.isVisible("#mcpEditModal"), false);
    assert.deepEqual(mcp.posts, [{ name: "gh", command: "npx", args: ["-y", "gh-mcp", "--ro"], env: { GITHUB_TOKEN: "••••", EMPTY: "", NEW: "v" } }]);

    // A refusal keeps the window open with the error.
    mcp.refuse = [500, '{"error":"config not writable"}'];
    await page.click("#mcpList .mcp-row button[title='Изменить']");
    await page.click("#mcpEditSave");
    await page.waitForFunction(() => document.getElementById("mcpEditInfo").textContent === "Ошибка: config not writable");
    assert.equal(await page.isVisible("#mcpEditModal"), true);
    await page.click("#mcpEditClose");
    assert.equal(await page.isVisible("#mcpEditModal"), false);
    await ctx.close();
  });

  test("presets put the open chat's project into their paths, else a path to edit", async () => {
    const routes = new ChatRoutes(stack.srv);
    const chat = await routes.create({ title: "proj", project_path: "/home/u/my work" });
    const presets = async (page) => page.$$eval("#mcpPresets .chip", (bs) => bs.map((b) => [b.textContent, b.title]));
    let { ctx, page } = await openPane(stack, "mcp", { standIns: [new McpStandIn()] });
    assert.deepEqual(await presets(page), [
      ["filesystem", '{"mcpServers":{"fs":{"command":"npx","args":["-y","@modelcontextprotocol/server-filesystem","/path/to/work"]}}}'],
      ["git", "uvx mcp-server-git --repository /path/to/repo"],
      ["fetch", "uvx mcp-server-fetch"],
      ["memory", "npx -y @modelcontextprotocol/server-memory"],
      ["thinking", "npx -y @modelcontextprotocol/server-sequential-thinking"],
    ]);
    await page.click("#mcpPresets .chip:text-is('fetch')");
    assert.equal(await page.$eval("#mcpPaste", (n) => n.value), "uvx mcp-server-fetch");
    assert.equal(await page.evaluate(() => document.activeElement.id), "mcpPaste");
    await ctx.close();

    ({ ctx, page } = await openPane(stack, "mcp", { standIns: [new McpStandIn()], chat: chat.id }));
    const p = await presets(page);
    assert.equal(p[0][1], '{"mcpServers":{"fs":{"command":"npx","args":["-y","@modelcontextprotocol/server-filesystem","/home/u/my work"]}}}');
    assert.equal(p[1][1], 'uvx mcp-server-git --repository "/home/u/my work"');
    // Parsing the preset back keeps the folder as one argument.
    assert.deepEqual(await page.evaluate((t) => window.parseMcpSnippet(t)[0].args, p[1][1]), ["mcp-server-git", "--repository", "/home/u/my work"]);
    assert.equal(await page.$eval("#mcpPaste", (n) => n.placeholder), p[0][1]);
    await ctx.close();
  });
});

describe("a page opened from another computer", () => {
  test("adding, importing, calling and deleting are refused by the client and the refusal is shown", (t) => {
    const { skip, out } = h.runInOwnNetns(path.join(__dirname, "lib/manage_netns.js"), 180000);
    if (skip) return t.skip(skip);
    assert.equal(out.failure, undefined, out.failure);
    assert.deepEqual(out, {
      add: "Ошибка: local API: loopback only",
      addFieldKept: "x",
      import: "Ошибка: local API: loopback only",
      call: "Ошибка: local API: loopback only",
      del: "Ошибка: local API: loopback only",
      loopbackStatus: 200,
    });
  });
});
