// The code graph overlay over tool results (graphs, search hits), its view and selection, its
// life with the chat view, the project map it asks for, and the Mermaid text of a graph row.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./lib/harness");
const { ChatRoutes } = require("./lib/chat_routes");
const { answerRoute, until, closeContext } = require("./lib/links_kit");

let stack;
let routes;
let plain;
let other;
let project;
let projRoot;
before(async () => {
  stack = await h.startStack();
  // A small code project, indexed by the real server, for the project map.
  projRoot = path.join(stack.root, "proj");
  const files = {
    "app/main.py": "from app import util\n\ndef main():\n    return util.helper()\n",
    "app/util.py": "def helper():\n    return 1\n\nclass Box:\n    pass\n",
    "web/index.js": "import { a } from './lib.js';\nexport function start() {}\n",
  };
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(projRoot, rel)), { recursive: true });
    fs.writeFileSync(path.join(projRoot, rel), text);
  }
  routes = new ChatRoutes(stack.srv);
  plain = await routes.add({ title: "plain", messages: [{ role: "user", content: "q" }, { role: "assistant", content: "a" }] });
  other = await routes.add({ title: "other", messages: [{ role: "user", content: "r" }, { role: "assistant", content: "b" }] });
  project = await routes.create({ title: "proj", project_path: projRoot });
  const built = await routes.call("POST", "/api/aoci/build", { project: projRoot });
  assert.equal(built.ok, true, JSON.stringify(built));
});
after(async () => { if (stack) await stack.stop(); });

async function open(chatId, pin) {
  const ctx = await h.newContext(stack.browser);
  const page = await ctx.newPage();
  await routes.install(page);
  const extra = pin ? await pin(page) : null;
  await h.openPage(ctx, stack.ui, stack.srv, { page, chat: chatId });
  await page.waitForFunction((id) => window.__qyxState.current && window.__qyxState.current.id === id, chatId);
  return { ctx, page, extra };
}
const peek = (page) => page.evaluate(() => window.__qyxGraphFx.peek());
const framesAdvance = async (page) => {
  const f = (await peek(page)).frames;
  await until(async () => (await peek(page)).frames > f + 1, "frames run");
};

// 10 files, each with 2 classes and 12 functions (150 nodes); every symbol is defined by its file.
function bigGraph() {
  const nodes = [];
  const edges = [];
  for (let f = 0; f < 10; f++) {
    const file = "src/mod" + f + ".py";
    nodes.push({ id: "f" + f, path: file, kind: "file" });
    for (let i = 0; i < 14; i++) {
      const id = "s" + f + "_" + i;
      nodes.push({ id, name: (i < 2 ? "Class" : "func") + f + "_" + i, file, kind: i < 2 ? "class" : "function" });
      edges.push({ from: file, to: id, kind: "defines" });
    }
  }
  return { nodes, edges, target: "src" };
}

describe("graph overlay", () => {
  test("graphs from results: hits on one path make one node, self-loops drop, other tools draw nothing", async () => {
    const { ctx, page } = await open(plain.id);
    const q = await page.evaluate(() => {
      const shown = window.__qyxGraphFx.show("aoci_query", { results: [{ path: "src/a.py", line: 1 }, { path: "src/a.py", line: 9 }, { file: "src/b.py" }] });
      return [shown, window.__qyxGraphFx.peek()];
    });
    assert.equal(q[0], true);
    assert.equal(q[1].title, "AOCI SEARCH");
    assert.deepEqual(q[1].nodes.map((n) => [n.label, n.kind]), [["AOCI query", "query"], ["a.py", "file"], ["b.py", "file"]]);
    assert.deepEqual(q[1].edges.map((e) => e.kind), ["query", "query"]);
    assert.equal(await page.$eval("#gfxTitle", (e) => e.textContent), "AOCI SEARCH");
    assert.equal(await page.$eval("#gfxMeta", (e) => e.textContent), "3 nodes · 2 edges · heartbeat live");
    const s = await page.evaluate(() => { window.__qyxGraphFx.show("semantic_search", { results: [{ file: "x/y.rs" }, { path: "x/y.rs" }] }); return window.__qyxGraphFx.peek(); });
    assert.deepEqual([s.title, s.nodes.length, s.nodes[0].label], ["SEMANTIC MAP", 2, "semantic search"]);

    const g = await page.evaluate(() => {
      window.__qyxGraphFx.show("aoci_graph", {
        mode: "symbols",
        nodes: [{ id: "a", path: "src/a.py", kind: "file" }, { id: "b", name: "run", file: "src/a.py", kind: "fn" }, { path: "lib/c.py" }],
        edges: [{ from: "a", to: "src/a.py" }, { from: "src/a.py", to: "b", kind: "defines" }, { from: "b", to: "" }, { from: "lib/c.py", to: "n2" }],
      });
      return window.__qyxGraphFx.peek();
    });
    assert.equal(g.title, "AOCI MAP");
    assert.deepEqual(g.nodes.map((n) => [n.id, n.label, n.kind]), [["a", "a.py", "file"], ["b", "run", "fn"], ["n2", "c.py", "node"]]);
    assert.deepEqual(g.edges, [{ from: "a", to: "b", kind: "defines" }]);
    const none = await page.evaluate(() => [
      window.__qyxGraphFx.show("grep", { results: [{ path: "a" }] }), window.__qyxGraphFx.show("aoci_graph", { nodes: [] }),
      window.__qyxGraphFx.show("aoci_query", { results: [] }), window.__qyxGraphFx.show("aoci_graph", { nodes: [{ id: "z" }] }, -5),
      window.__qyxGraphFx.peek().title]);
    assert.deepEqual(none, [false, false, false, false, "AOCI MAP"]);
    await page.click("#gfxTitle");
    await page.keyboard.press("Escape");
    assert.deepEqual(await page.evaluate(() => [window.__qyxGraphFx.peek().open, document.getElementById("graphFx").classList.contains("hidden"),
      document.getElementById("graphFx").getAttribute("aria-hidden")]), [false, true, "true"]);
    await closeContext(ctx);
  });

  test("150 nodes label files, classes and the selection; the card names the neighbours; wheel zoom stays in 0.04..8", async () => {
    const { ctx, page } = await open(plain.id);
    await page.evaluate((g) => window.__qyxGraphFx.show("aoci_graph", g), bigGraph());
    await framesAdvance(page);
    let p = await peek(page);
    assert.equal(p.title, "AOCI GRAPH");
    assert.equal(p.labelled, 30);
    // Press on a function: it is selected, its file is its only neighbour.
    const fn = p.nodes.find((n) => n.id === "s3_5");
    const box = await page.$eval("#gfxCanvas", (c) => { const r = c.getBoundingClientRect(); return { x: r.left, y: r.top }; });
    await page.mouse.click(box.x + fn.x, box.y + fn.y);
    await framesAdvance(page);
    p = await peek(page);
    assert.equal(p.selected, "s3_5");
    assert.equal(p.labelled, 31);
    assert.deepEqual(await page.$$eval("#gfxCard > *", (els) => els.map((e) => e.textContent)), ["func3_5", "функция", "src/mod3.py", "связей: 1 · mod3.py"]);
    assert.deepEqual(await page.$$eval("#gfxLegend span", (els) => els.map((e) => e.textContent)), ["файл", "функция", "тип", "переменная", "semantic"]);
    await page.screenshot({ path: h.screenshotPath("../31/graph-overlay-selected.png") });
    // A file with 14 neighbours: the card lists 8 and counts the rest.
    const file = p.nodes.find((n) => n.id === "f3");
    await page.mouse.click(box.x + file.x, box.y + file.y);
    const links = await page.$eval("#gfxCard .gfx-links", (e) => e.textContent);
    assert.ok(/^связей: 14 · Class3_0, Class3_1, func3_2, .* \+6$/.test(links), links);

    await page.mouse.move(box.x + 300, box.y + 200);
    for (let i = 0; i < 40; i++) await page.mouse.wheel(0, -100);
    await until(async () => (await peek(page)).scale === 8, "zoomed in to 8");
    for (let i = 0; i < 90; i++) await page.mouse.wheel(0, 100);
    await until(async () => Math.abs((await peek(page)).scale - 0.04) < 1e-9, "zoomed out to 0.04");
    await page.click("#gfxClose");
    assert.equal((await peek(page)).open, false);
    await closeContext(ctx);
  });

  test("another chat view closes the overlay at its next frame, and no frame runs while it is hidden", async () => {
    const { ctx, page } = await open(plain.id);
    await page.evaluate((g) => window.__qyxGraphFx.show("aoci_graph", g), bigGraph());
    await framesAdvance(page);
    // The view token moves on without the page hiding anything itself.
    await page.evaluate(() => { window.__qyxChatViewToken += 1; });
    await until(async () => !(await peek(page)).running, "animation stopped");
    const p = await peek(page);
    assert.equal(p.open, false);
    assert.equal(await page.$eval("#graphFx", (e) => e.classList.contains("hidden")), true);
    await page.waitForTimeout(400);
    assert.equal((await peek(page)).frames, p.frames);
    // A real chat switch does the same.
    await page.evaluate((g) => window.__qyxGraphFx.show("aoci_graph", g), bigGraph());
    await framesAdvance(page);
    await page.evaluate((id) => openChat(id), other.id);
    await until(async () => !(await peek(page)).running, "closed by the switch");
    // A token of an earlier view shows nothing.
    const token = await page.evaluate(() => window.__qyxChatViewToken);
    assert.equal(await page.evaluate(([g, t]) => window.__qyxGraphFx.show("aoci_graph", g, t - 1), [bigGraph(), token]), false);
    await closeContext(ctx);
  });

  test("a small graph in a project chat is replaced by the project map, asked once a minute", async () => {
    // The server's own map of the indexed project, as the page should draw it.
    const map = await routes.call("POST", "/api/aoci/graph", { project: projRoot, mode: "map", limit: 120 });
    assert.equal(map.ok, true, JSON.stringify(map));
    assert.ok(map.nodes.length > 2 && map.nodes.length < 40, JSON.stringify(map.nodes));
    const { ctx, page, extra: asked } = await open(project.id, (pg) => {
      const seen = [];
      pg.on("request", (req) => {
        if (/\/api\/aoci\/graph$/.test(req.url()) && req.method() !== "OPTIONS") seen.push({ method: req.method(), body: req.postDataJSON() });
      });
      return seen;
    });
    const small = { nodes: [{ id: "a", path: "a.py", kind: "file" }, { id: "b", path: "b.py", kind: "file" }], edges: [{ from: "a", to: "b" }] };
    await page.evaluate((g) => window.__qyxGraphFx.show("aoci_graph", g), small);
    await until(async () => (await peek(page)).nodes.length === map.nodes.length, "map shown");
    assert.deepEqual(asked.map((r) => [r.method, r.body]), [["POST", { project: projRoot, mode: "map", limit: 120 }]]);
    assert.equal((await peek(page)).title, "AOCI MAP");
    await page.evaluate((g) => window.__qyxGraphFx.show("aoci_graph", g), small);
    await until(async () => (await peek(page)).nodes.length === map.nodes.length, "kept map shown");
    // A graph with a mode or of 40 nodes asks nothing.
    await page.evaluate((g) => window.__qyxGraphFx.show("aoci_graph", Object.assign({ mode: "deps" }, g)), small);
    const forty = { nodes: Array.from({ length: 40 }, (_, i) => ({ id: "x" + i })) };
    await page.evaluate((g) => window.__qyxGraphFx.show("aoci_graph", g), forty);
    await until(async () => (await peek(page)).nodes.length === 40, "forty drawn");
    assert.equal(asked.length, 1);
    await closeContext(ctx);

    // Without a project no map is asked; a failed map leaves the small graph.
    const second = await open(plain.id, (pg) => answerRoute(pg, /\/api\/aoci\/graph$/, () => ({ status: 500, text: "no index" })));
    await second.page.evaluate((g) => window.__qyxGraphFx.show("aoci_graph", g), small);
    await second.page.waitForTimeout(300);
    assert.equal(second.extra.length, 0);
    await second.page.evaluate((id) => openChat(id), project.id);
    await second.page.waitForFunction((id) => window.__qyxState.current.id === id, project.id);
    await second.page.evaluate((g) => window.__qyxGraphFx.show("aoci_graph", g), small);
    await until(() => second.extra.length === 1, "map asked");
    await until(async () => (await peek(second.page)).nodes.length === 2, "the map drawn");
    await closeContext(second.ctx);
  });

  test("a graph row gets its Mermaid text once", async () => {
    const { ctx, page } = await open(plain.id);
    const long = 'src/"quoted"/' + "d".repeat(60) + ".py";
    const res = {
      nodes: [{ id: "a", path: long }, { id: "b" }, { path: "c.py" }, { name: "nameless" }],
      edges: [{ from: "a", to: "b" }, { from: "c.py", to: "zzz" }, { from: "nope", to: "a" }],
    };
    const text = await page.evaluate((r) => {
      const row = makeToolRow("aoci_graph", "{}", new Date().toISOString());
      row.id = "grow";
      document.querySelector("#messages .messages-inner").appendChild(row);
      addGraphMermaid(row, r);
      addGraphMermaid(row, r);
      const pre = row.querySelector(".graph-mermaid pre.mermaid");
      return [row.querySelectorAll(".graph-mermaid").length, pre._mmSrc !== undefined ? pre._mmSrc : pre.textContent];
    }, res);
    assert.equal(text[0], 1);
    assert.equal(text[1], [
      "graph LR",
      '  n0["' + (long.replace(/"/g, " ")).slice(0, 42) + '"]',
      '  n1["b"]',
      '  n2["c.py"]',
      '  n3["n3"]',
      "  n0 --> n1",
      "  n2 --> n2",
    ].join("\n"));
    await page.waitForSelector("#grow .graph-mermaid svg", { timeout: 60000 });
    // Rows of other tools and results without nodes stay as they are.
    const others = await page.evaluate(() => {
      const a = makeToolRow("grep", "{}", new Date().toISOString());
      addGraphMermaid(a, { nodes: [{ id: "x" }] });
      const b = makeToolRow("aoci_graph", "{}", new Date().toISOString());
      addGraphMermaid(b, { nodes: [] });
      return [a.querySelectorAll(".graph-mermaid").length, b.querySelectorAll(".graph-mermaid").length];
    });
    assert.deepEqual(others, [0, 0]);
    await closeContext(ctx);
  });
});
