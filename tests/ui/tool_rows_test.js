// Tool rows and their output views, the live-card functions and the semantic progress line.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const { ChatRoutes } = require("./lib/chat_routes");
const k = require("./lib/turn_kit");
const tk = require("./lib/trace_kit");

let stack;
let ctx;
let page;
let routes;
let chat;
before(async () => {
  stack = await h.startStack();
  routes = new ChatRoutes(stack.srv);
  chat = await routes.add({ title: "tools", messages: [{ role: "user", content: "q" }, { role: "assistant", content: "a" }] });
  ctx = await h.newContext(stack.browser);
  page = await ctx.newPage();
  await routes.install(page);
  await h.openPage(ctx, stack.ui, stack.srv, { page, chat: chat.id });
  await page.waitForFunction((id) => window.__qyxState.current && window.__qyxState.current.id === id, chat.id);
});
after(async () => {
  if (ctx) await ctx.close();
  if (stack) await stack.stop();
});

// A finished row for a stored result, placed in the thread so that it can be looked at.
function row(name, args, preview, extra) {
  return page.evaluate(([n, a, p, x]) => {
    const r = makeToolRow(n, a, new Date().toISOString());
    document.querySelector("#messages .messages-inner").appendChild(r);
    applyToolResult(r, x.ok !== false, p, x.elapsed_ms || 5, null, x.diff, x.spill);
    r.id = "r" + Math.random().toString(36).slice(2);
    return r.id;
  }, [name, typeof args === "string" ? args : JSON.stringify(args), typeof preview === "string" ? preview : JSON.stringify(preview), extra || {}]);
}
const look = (id, fn) => page.$eval("#" + id, fn);
async function shot(id, name) {
  await page.$eval("#" + id, (r) => { r.classList.add("open"); r.scrollIntoView(); });
  await page.screenshot({ path: h.screenshotPath("../28/" + name + ".png") });
}

describe("output views", () => {
  test("command view: empty output, exit code, traceback lines", async () => {
    const a = await row("run_command", { command: "true" }, { stdout: "", stderr: "", code: 0 });
    assert.equal(await look(a, (r) => r.querySelector(".tr-status").textContent), "✓ exit 0");
    assert.equal(await look(a, (r) => r.querySelector(".tr-out").textContent), "✓ exit 0(пустой вывод)");
    const b = await row("run_command", { command: "python x.py" }, { stdout: "ok 1\n", stderr: "Traceback (most recent call last):\n  x\nWARNING: y", code: 1 });
    const cls = await look(b, (r) => [...r.querySelectorAll(".ln")].map((l) => l.className.replace("ln", "").trim()));
    assert.deepEqual(cls, ["ln-ok", "ln-err", "", "ln-warn"]);
    assert.equal(await look(b, (r) => r.querySelector(".ov-head").textContent), "✗ exit 1 · stdout 1 стр · stderr 3 стр");
    await shot(b, "view-command");
    // A failed command's result comes with the hint after its JSON: the command view stays, the
    // hint goes below it.
    const hint = "⚠ HINT: Команда выполнилась и завершилась с кодом 7: смотри stderr.";
    const f = await row("run_command", { command: "exit 7" }, JSON.stringify({ ok: false, code: 7, stdout: "a\n", stderr: "boom\n" }) + "\n\n" + hint, { ok: false });
    assert.equal(await look(f, (r) => r.querySelector(".ov-head").textContent), "✗ exit 7 · stdout 1 стр · stderr 1 стр");
    assert.equal(await look(f, (r) => r.querySelector(".tr-status").textContent), "✗ exit 7");
    assert.deepEqual(await look(f, (r) => [...r.querySelectorAll(".ln-text")].map((l) => l.textContent)), ["a", "boom"]);
    assert.equal(await look(f, (r) => r.querySelector(".ov-after").textContent), hint);
    await shot(f, "view-command-failed");
  });

  test("a trailing line break ends the last line: a 3-line file is 3 numbered lines", async () => {
    const a = await row("read_file", { path: "notes.txt" }, "one\ntwo\nthree\n");
    assert.deepEqual(await look(a, (r) => [...r.querySelectorAll(".ln-no")].map((l) => l.textContent)), ["1", "2", "3"]);
    assert.match(await look(a, (r) => r.querySelector(".tr-meta").textContent), /^3 стр · /);
    const b = await row("run_command", { command: "x" }, { stdout: "", stderr: "only\n", code: 1 });
    assert.equal(await look(b, (r) => r.querySelector(".ov-head").textContent), "✗ exit 1 · stderr 1 стр");
    await shot(a, "view-three-lines");
  });

  test("nested JSON is decoded; cut arguments show as text", async () => {
    // A JSON string holding JSON is the inner object.
    const a = await row("t", {}, JSON.stringify(JSON.stringify({ todos: [{ content: "x", status: "completed" }] })));
    assert.equal(await look(a, (r) => r.querySelector(".ov-head").textContent), "📋 План · 1");
    // String values holding JSON are decoded six levels deep; the seventh stays text.
    let v = { z: 1 };
    for (let i = 0; i < 7; i++) v = { k: JSON.stringify(v) };
    const tree = await row("t", {}, v);
    const text = await look(tree, (r) => r.querySelector(".tree").textContent);
    assert.equal(text.split("\n").length, 7, text);
    assert.ok(text.endsWith('k: {"z":1}'), text);
    const cut = '{"path":"a.txt","content":"' + "x".repeat(50) + "\n…[предпросмотр обрезан]…";
    const c = await row("write_file", cut, "ok");
    assert.equal(await look(c, (r) => r.querySelector(".tr-in").textContent), cut);
  });

  test("symbols, graph, plan and health views", async () => {
    const syms = Array.from({ length: 250 }, (_, i) => ({ name: "f" + i, kind: "fn", file: "a.rs", line: i + 1 }));
    const s = await row("find_symbol", {}, { symbols: syms, count: 250 });
    assert.equal(await look(s, (r) => r.querySelector(".ov-head").textContent), "🔎 250 символов · 1 файл · count: 250");
    assert.equal(await look(s, (r) => r.querySelectorAll(".sym").length), 200);
    assert.equal(await look(s, (r) => r.querySelector(".sym-file .hint").textContent), "показаны первые 200 из 250");
    await shot(s, "view-symbols");
    const nodes = Array.from({ length: 100 }, (_, i) => ({ id: "n" + i, path: "src/" + i + ".rs", deps: 1 }));
    const edges = Array.from({ length: 150 }, (_, i) => ({ from: "n" + i % 100, to: "n" + (i + 1) % 100, kind: "use" }));
    const g = await row("aoci_graph", {}, { nodes, edges });
    assert.deepEqual(await look(g, (r) => [r.querySelector(".ov-head").textContent, r.querySelectorAll(".g-node").length, r.querySelectorAll(".g-edge").length]),
      ["🕸 AOCI graph · 100 узлов · 150 рёбер", 80, 120]);
    await shot(g, "view-graph");
    const p = await row("todo_write", {}, { todos: [{ content: "a", status: "completed" }, { title: "b", status: "in_progress" }, { content: "c", status: "pending", note: "n".repeat(600) }] });
    assert.deepEqual(await look(p, (r) => [...r.querySelectorAll(".plan-mark")].map((m) => m.textContent)), ["✓", "◐", "○"]);
    assert.equal(await look(p, (r) => r.querySelector(".plan-note").textContent.length), 500);
    await shot(p, "view-plan");
    const hv = await row("aoci_health", {}, { index_root: "/p", age_secs: 600, chunks: 5, layers: [1, 2], ok: false });
    assert.deepEqual(await look(hv, (r) => [r.querySelector(".ov-head").textContent, [...r.querySelectorAll(".hk")].map((k) => k.textContent)]),
      ["⚠️ AOCI health", ["index_root", "age", "chunks", "layers"]]);
    assert.equal(await look(hv, (r) => r.querySelectorAll(".hv")[1].textContent), "10 мин");
    await shot(hv, "view-health");
  });

  test("source and web views; only http(s) links, without referrer", async () => {
    const s = await row("semantic_search", {}, { results: [{ path: "a.py", line: 3, score: 0.5, text: "def a" }], chunks: 9 });
    assert.equal(await look(s, (r) => r.querySelector(".ov-head").textContent), "🧠 1 источник · чанков: 9");
    assert.equal(await look(s, (r) => r.querySelector(".src-file").textContent), "a.py:3");
    await shot(s, "view-source");
    const w = await row("web_search", {}, { results: [{ url: "https://www.example.org/x", title: "Ex", snippet: "s" }, { url: "javascript:alert(1)", title: "bad" }] });
    const links = await look(w, (r) => [...r.querySelectorAll("a.web-link")].map((a) => [a.getAttribute("href"), a.rel, a.target]));
    assert.deepEqual(links, [["https://www.example.org/x", "noopener noreferrer", "_blank"], ["#", "noopener noreferrer", "_blank"]]);
    assert.equal(await look(w, (r) => r.querySelector(".web-host").textContent), " example.org");
    await shot(w, "view-web");
  });

  test("diff list, diff text, insight clean-up, highlighted python", async () => {
    const d = await row("edit_file", { path: "a" }, "ok", { diff: [{ t: "+", n: "new" }, { t: "-", n: "old" }, { t: " ", n: "same" }] });
    assert.deepEqual(await look(d, (r) => [...r.querySelectorAll(".diff-line")].map((l) => l.className)), ["diff-line diff-add", "diff-line diff-del", "diff-line"]);
    const t = await row("git_diff", {}, "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y");
    assert.deepEqual(await look(t, (r) => [...r.querySelectorAll(".ln")].map((l) => l.className.replace("ln", "").trim())), ["", "", "diff-hunk", "diff-del", "diff-add"]);
    await shot(t, "view-diff");
    const e = await row("grep", {}, "──── ENRICH ────\nENRICH (auto):\nпункт\n");
    assert.deepEqual(await look(e, (r) => [...r.querySelectorAll(".ln-text")].map((l) => l.textContent)), ["Инсайды:", "пункт"]);
    const py = await row("read_file", { path: "x.py" }, "def f():\n    return 1\n");
    assert.ok(await look(py, (r) => !!r.querySelector(".tr-out code.lang-python .tok-kw")));
  });

  test("the line count is that of the output each view draws", async () => {
    const cases = [
      ["plain text", "grep", {}, "a\nb\nc", 3],
      ["stdout and stderr rows", "run_command", { command: "x" }, { stdout: "one\ntwo", stderr: "err", code: 1 }, 3],
      ["highlighted code", "read_file", { path: "x.py" }, "def f():\n    return 1\n", 2],
      ["diff list", "edit_file", { path: "a" }, "ok", 3, { diff: [{ t: "+", n: "a" }, { t: "-", n: "b" }, { t: " ", n: "c" }] }],
      ["plan items", "todo_write", {}, { todos: [{ content: "a", status: "completed" }, { content: "b", status: "pending" }] }, 3],
      ["one word", "t", {}, "готово", 1],
    ];
    for (const [what, name, args, out, lines, extra] of cases) {
      const id = await row(name, args, out, extra);
      const meta = await look(id, (r) => r.querySelector(".tr-meta").textContent);
      assert.match(meta, new RegExp("^" + lines + " стр · \\d+ симв$"), what + ": " + meta);
    }
  });

  test("a spill links to the full output and loads its preview once", async () => {
    let hits = 0;
    await page.route(/\/api\/tool-outputs\//, (route) => {
      hits++;
      route.fulfill({ status: 200, contentType: "application/json", headers: { "Access-Control-Allow-Origin": "*" }, body: JSON.stringify({ stdout: "full", code: 0 }) });
    });
    const url = "/api/tool-outputs/" + chat.id + "/out1.json";
    const s = await row("run_command", { command: "big" }, { stdout: "cut", code: 0 }, { spill: { url, size: "1.2 MB", path: "/d/out1.json" } });
    await page.waitForSelector("#" + s + " .spill-head", { state: "attached" });
    const got = await look(s, (r) => [r.querySelector(".spill-link").textContent, r.querySelector(".spill-link").getAttribute("href"), r.querySelector(".spill-link").title,
      r.querySelector(".spill-head").textContent]);
    assert.deepEqual(got, ["⤓ Открыть полный вывод · 1.2 MB", stack.srv.url + url, "Полный вывод: /d/out1.json", "📦 preview из spill · 1.2 MB · run_command"]);
    assert.equal(hits, 1);
    await shot(s, "view-spill");
    const bad = await row("run_command", {}, { stdout: "", code: 0 }, { spill: { url: "javascript:alert(1)", size: "1 B" } });
    assert.equal(await look(bad, (r) => r.querySelector(".spill-link").getAttribute("href")), "#");
  });

  test("confirmation assist box and the sub-chat button", async () => {
    const a = await row("delete_file", {}, { needs_confirmation: true, reason: "удаление" });
    assert.equal(await look(a, (r) => r.querySelector(".ta-warn").textContent), "⚠ Требуется подтверждение: удаление");
    await page.$eval("#" + a, (r) => r.classList.add("open"));
    await page.click("#" + a + " .ta-ok");
    assert.equal(await page.$eval("#input", (i) => i.value), "ок");
    const sub = await routes.add({ title: "", parent_id: chat.id, messages: [{ role: "user", content: "sub-q" }, { role: "reasoning", content: "th" }] });
    const s = await row("spawn_subtask", {}, { child_chat_id: sub.id });
    await page.$eval("#" + s, (r) => r.classList.add("open"));
    await page.click("#" + s + " .subchat-open");
    await page.waitForFunction(() => !document.getElementById("subchatModal").classList.contains("hidden"));
    // The server names a chat without a title "Новый чат".
    assert.equal(await page.$eval("#subchatTitle", (e) => e.textContent), "Новый чат");
    await page.click("#subchatModal .modal-close");
  });

  test("what the model added waits switched off: the card says so and switches an MCP server or a plugin on", async () => {
    // The client's own list, as the model's mcp_add left it: the server stored switched off.
    fs.mkdirSync(stack.ui.dataDir, { recursive: true });
    const list = path.join(stack.ui.dataDir, "mcp_servers.json");
    fs.writeFileSync(list, JSON.stringify([{ name: "fsx", command: "true", args: [], enabled: false }]));
    const told = "MCP-сервер добавлен выключенным: включит его пользователь (панель MCP); до этого он не запускается";
    const a = await row("mcp_add", { name: "fsx", command: "true" }, { enabled: false, name: "fsx", ok: true, user_action: told });
    assert.equal(await look(a, (r) => r.querySelector(".user-switch .ta-warn").textContent), "⚠ " + told);
    await page.$eval("#" + a, (r) => r.classList.add("open"));
    await page.click("#" + a + " .user-switch .ta-ok");
    await page.waitForFunction((id) => document.querySelector("#" + id + " .user-switch .ta-ok").textContent === "Включён: fsx", a);
    assert.equal(JSON.parse(fs.readFileSync(list, "utf8")).find((s) => s.name === "fsx").enabled, true);
    // A plugin the model installed, stored switched off in the server's plugins folder: the
    // card's switch reaches the server.
    const dir = path.join(stack.root, "h/data/plugins/z");
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, "plugin.json"), JSON.stringify({ id: "z", name: "Z", version: "1", enabled: false }));
    fs.writeFileSync(path.join(dir, ".install.json"), JSON.stringify({ by: "model", set_up: false }));
    const p = await row("plugin_manager", { action: "install_url" }, { enabled: false, id: "z", ok: true, user_action: "установлен выключенным" });
    await page.$eval("#" + p, (r) => r.classList.add("open"));
    assert.equal(await look(p, (r) => r.querySelector(".user-switch .ta-ok").textContent), "Включить z");
    await page.click("#" + p + " .user-switch .ta-ok");
    await page.waitForFunction((id) => document.querySelector("#" + id + " .user-switch .ta-ok").textContent === "Включён: z", p);
    assert.equal(JSON.parse(fs.readFileSync(path.join(dir, "plugin.json"), "utf8")).enabled, true);
    assert.equal(JSON.parse(fs.readFileSync(path.join(dir, ".install.json"), "utf8")).set_up, true);
    fs.rmSync(dir, { recursive: true, force: true });
    // Another answer of the manager that is switched off (a disable) has nothing to press.
    const q = await row("plugin_manager", { action: "disable" }, { enabled: false, id: "z", ok: true });
    assert.equal(await look(q, (r) => r.querySelectorAll(".user-switch").length), 0);
  });
});

describe("row mechanics", () => {
  test("chips, command layout, results without a row, compact start, edits card", async () => {
    const chips = await page.evaluate(() => [
      argsSummary(JSON.stringify({ zzz: 1, path: "a  b\n c", query: "q".repeat(80), line: 3, col: 4 })),
      argsSummary(JSON.stringify({ a: "x".repeat(90), b: 2, c: 3 })),
      argsSummary("y".repeat(200)),
    ].map((l) => l.map((c) => c.key + "=" + c.value.length + ":" + c.value.slice(0, 4))));
    assert.deepEqual(chips, [["path=5:a b ", "query=70:qqqq", "line=1:3"], ["a=60:xxxx", "b=1:2"], ["=140:yyyy"]]);
    const lay = await page.evaluate(() => toolInputHtml("run_command", JSON.stringify({ command: 'a | b; c && d "x|y"' })));
    assert.ok(lay.startsWith('<div class="tool-code-head">bash · 4 строки</div>'), lay);
    const text = await page.evaluate((hh) => { const d = document.createElement("div"); d.innerHTML = hh; return d.querySelector("code").textContent; }, lay);
    assert.equal(text, 'a\n  | b;\nc &&\nd "x|y"');

    const fin = await page.evaluate(() => {
      const t = document.querySelector("#messages .messages-inner");
      const a = makeToolRow("grep", "{}", null);
      const b = makeToolRow("grep", "{}", null);
      t.appendChild(a);
      t.appendChild(b);
      routeToolResult({ id: "gone", name: "grep", ok: true, preview: "x" });
      return [!!a.dataset.done, !!b.dataset.done];
    });
    assert.deepEqual(fin, [false, true]);
    const compact = await page.evaluate(() => {
      localStorage.setItem("qyx.toolCompact", "1");
      const c = makeToolRow("x", "{}", null).classList.contains("compact");
      localStorage.removeItem("qyx.toolCompact");
      return [c, makeToolRow("x", "{}", null).classList.contains("compact")];
    });
    assert.deepEqual(compact, [true, false]);
    const edits = await page.evaluate(() => {
      window.__qyxState.editCard = null;
      addEditsCard([{ path: "a", added: 2, removed: 1 }]);
      const c = addEditsCard([{ path: "a", added: 3, removed: 0 }, { path: "b", added: 1, removed: 1 }]);
      return c.el.textContent;
    });
    assert.equal(edits, "✎ Изменено 2 файла +6 −2a +5 −1b +1 −1");
  });
});

describe("live-card functions", () => {
  test("insert before the stream row, reasoning after a tool call in the same step, a user-collapsed card stays collapsed", async () => {
    const got = await page.evaluate(() => {
      const st = window.__qyxState;
      st.work = null;
      const bubble = addMessage("assistant", "", null, true);
      st.streamBubble = bubble;
      const w = ensureWorkCard(bubble);
      const before_ = w.card.nextElementSibling === bubble.closest(".msg");
      const r1 = ensureReasoningStep();
      appendMarkdown(r1._body, "раунд 1");
      addLiveToolCall({ name: "grep", arguments: "{}", id: "1" });
      const r2 = ensureReasoningStep();
      appendMarkdown(r2._body, "раунд 2");
      flushMarkdown(r2._body);
      const open1 = w.card.classList.contains("open");
      w.card.querySelector(".wc-head").click();
      addNote("заметка");
      addNote("заметка");
      return { before_, sameStep: r1 === r2, rounds: r2._body._mdRaw, open1, open2: w.card.classList.contains("open"), steps: w.steps.length };
    });
    assert.deepEqual(got, { before_: true, sameStep: true, rounds: "раунд 1\n\nраунд 2", open1: true, open2: false, steps: 3 });
    const fin = await page.evaluate(() => {
      const st = window.__qyxState;
      const w = st.work;
      finalizeWork();
      const kept = w.card.isConnected && w.card.classList.contains("done") && !w.card.classList.contains("open");
      const e = ensureWorkCard(null);
      finalizeWork();
      const w3 = ensureWorkCard(null);
      addNote("x");
      finalizeWork();
      return { kept, emptyGone: !e.card.isConnected, collapsed: !w3.card.classList.contains("open"), live: st.work };
    });
    assert.deepEqual(fin, { kept: true, emptyGone: true, collapsed: true, live: null });
  });

  test("addConfigCard", async () => {
    const got = await page.evaluate(() => {
      window.__qyxState.work = null;
      const none = addConfigCard({ source: "self-tune", skill: "x" });
      const r = addConfigCard({ source: "planner", skill: "s", packs: ["p"] });
      return { none, name: r.dataset.name, input: r._in, output: r._out };
    });
    assert.equal(got.none, null);
    assert.equal(got.name, "self_tune");
    assert.deepEqual(JSON.parse(got.input), { source: "planner", skill: "s", thinking: null, packs: ["p"], mcp: [], agent_mode: null, reasoning_budget: null });
    assert.deepEqual(JSON.parse(got.output), { ok: true, auto: true, source: "planner", plan: { skill: "s", thinking: null, packs: ["p"], mcp: [], agent_mode: null, reasoning_budget: null } });
  });
});

describe("semantic progress", () => {
  test("stage label and percentage from the trace; hidden after done, llm_request, or when inactive", async () => {
    const t0 = new Date(Date.now() - 10000).toISOString();
    // The chat's trace file as the server's route reads it; the line polled until it shows `want`.
    const write = (events) => tk.writeTrace(stack.root, chat.id, events);
    // The chat is marked running before every poll: a reload of the open chat (the chat watcher)
    // replaces the page's chat object, and with it a mark set only once.
    let active = true;
    const line = (want) => k.waitFor(async () => {
      const got = await page.evaluate(async (on) => {
        window.__qyxState.current.active = on;
        await pollSemanticProgress();
        const e = document.getElementById("semanticProgress");
        return e.classList.contains("hidden") ? null : e.dataset.pct + "|" + e.textContent;
      }, active);
      return (want instanceof RegExp ? want.test(got || "") : got === want) ? { got } : null;
    }, 30000, "progress line " + want);
    write([{ kind: "turn_start" }, { kind: "semantic_recall_start", ts: t0 }, { kind: "semantic_recall_embedding_start", texts: 12 }]);
    await line(/^20\|● Семантический поиск: эмбеддинги \(12 фрагментов\) · 1\d с · осталось ~\d+ с$/);
    write([{ kind: "turn_start" }, { kind: "semantic_recall_start", ts: t0 }, { kind: "semantic_recall_embedding_start", texts: 12 }, { kind: "semantic_recall_done" }]);
    await line(null);
    write([{ kind: "semantic_recall_start", ts: t0 }]);
    await line(/^\d+\|● Семантический поиск/);
    write([{ kind: "semantic_recall_start", ts: t0 }, { kind: "llm_request" }]);
    await line(null);
    write([{ kind: "semantic_recall_start", ts: t0 }]);
    await line(/^\d+\|● Семантический поиск/);
    active = false;
    await line(null);
  });
});
