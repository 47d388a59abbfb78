// The top bar's menu and the chat actions: export, duplicate, fork, regenerate, DCP, release,
// the project folder with its initialisation, and the code search, against the real server and
// client with the fake LLM; some failure answers are played in the page.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");
const b = require("./lib/board_kit");

// A second scripted endpoint plays zoekt (and Sourcegraph, once sourcegraph.json names it) for
// the code search; the server reads QYX_ZOEKT_URL and the file on every request.
let stack, peer;
before(async () => {
  peer = await h.startFakeLlm({ routes: [] });
  stack = await h.startStack({ serverEnv: { QYX_ZOEKT_URL: "http://127.0.0.1:" + peer.port } });
});
after(async () => { if (stack) await stack.stop(); if (peer) await peer.stop(); });

const msg = (role, content) => ({ role, content, ts: "2026-03-01T10:00:00+00:00" });
const routeBytes = async (id, fmt) => Buffer.from(await (await fetch(stack.srv.url + "/api/chats/" + id + "/export?format=" + fmt)).arrayBuffer());
async function downloaded(page, click) {
  const [d] = await Promise.all([page.waitForEvent("download"), click()]);
  return { name: d.suggestedFilename(), bytes: fs.readFileSync(await d.path()) };
}

describe("the menu", () => {
  test("entries in order; outside clicks close it; entries reach the other windows by name", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await page.evaluate(() => {
      window.__opened = [];
      for (const n of ["openParams", "openTrace", "openSpec", "openDiag", "openSettings"]) window[n] = (...a) => window.__opened.push([n, ...a].join(":"));
    });
    await page.click("#moreChip");
    const items = await page.$$eval("#moreMenu button", (bs) => bs.map((x) => x.dataset.act + "=" + x.textContent));
    assert.deepEqual(items, ["params=Параметры чата", "kanban=Канбан-доска", "trace=Траектория", "spec=Spec-проект", "diag=Диагностика",
      "unlock=Снять зависание", "export=Экспорт чата", "search=Поиск по коду", "settings=Настройки"]);
    await page.click("#chatTitle");
    assert.equal(await b.visible(page, "moreMenu"), false);
    for (const a of ["params", "trace", "spec", "diag", "settings"]) {
      await b.menu(page, a);
      assert.equal(await b.visible(page, "moreMenu"), false);
    }
    assert.deepEqual(await page.evaluate(() => window.__opened), ["openParams", "openTrace", "openSpec", "openDiag", "openSettings:server"]);
    await b.menu(page, "search");
    assert.ok(await b.visible(page, "sgModal"));
    assert.equal(await page.evaluate(() => document.activeElement.id), "sgQuery");
    await page.mouse.click(5, 5);
    assert.equal(await b.visible(page, "sgModal"), false);
    // Export without an open chat.
    await page.evaluate(() => { window.__qyxState.current = null; });
    await b.menu(page, "export");
    await k.waitToast(page, "Откройте чат");
    assert.equal(await b.visible(page, "exportModal"), false);
    await ctx.close();
  });
});

describe("export and actions", () => {
  test("downloads carry the route's bytes under the cleaned title; a row's JSON export is that row's chat", async () => {
    const c = await b.importChat(stack.srv, { title: "a/b:c", messages: [msg("user", "привет"), msg("assistant", "здравствуйте")] });
    const other = await b.importChat(stack.srv, { title: "другой чат", messages: [msg("user", "x")] });
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await b.menu(page, "export");
    assert.ok(await b.visible(page, "exportModal"));
    const mdFile = await downloaded(page, () => page.click("#exportMd"));
    assert.equal(mdFile.name, "a_b_c.md");
    assert.deepEqual(mdFile.bytes, await routeBytes(c.id, "md"));
    await k.waitToast(page, "Экспорт: a_b_c.md");
    assert.equal(await b.visible(page, "exportModal"), false);
    await page.$eval("#exportChip", (x) => x.click());
    const zipFile = await downloaded(page, () => page.click("#exportZip"));
    assert.equal(zipFile.name, "a_b_c.zip");
    assert.deepEqual(zipFile.bytes, await routeBytes(c.id, "zip"));
    // The row menu of a chat that is not open.
    await page.click('#chatList .item[data-id="' + other.id + '"] .item-menu');
    const json = await downloaded(page, () => page.click('.menu-item:text-is("Экспорт JSON")'));
    assert.equal(json.name, "другой чат.json");
    assert.deepEqual(json.bytes, await routeBytes(other.id, "json"));
    assert.equal(await page.evaluate(() => window.__qyxState.current.id), c.id);
    await ctx.close();
  });

  test("a failed export keeps the window open; copy puts the Markdown on the clipboard", async () => {
    const c = await b.importChat(stack.srv, { title: "копия", messages: [msg("user", "раз")] });
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: stack.ui.url });
    await page.route(/\/export\?format=zip$/, (r) => r.fulfill({ status: 500, contentType: "text/plain", body: "zip failed", headers: k.CORS }));
    await page.$eval("#exportChip", (x) => x.click());
    await page.click("#exportZip");
    await k.waitToast(page, "Экспорт: zip failed");
    assert.ok(await b.visible(page, "exportModal"));
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith("/export?format=md")),
      page.click("#exportCopy"),
    ]);
    await k.waitToast(page, "Диалог скопирован");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, await answer.text());
    assert.ok(copied.startsWith("# копия\n"));
    assert.equal(await b.visible(page, "exportModal"), false);
    await ctx.close();
  });

  test("duplicate, fork from a message, regenerate during a send, DCP", async () => {
    const c = await b.importChat(stack.srv, { title: "исходный", messages: [msg("user", "x"), msg("user", "x"), msg("assistant", "y"), msg("user", "x")] });
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await page.$eval("#exportChip", (x) => x.click());
    await page.click("#exportFork");
    await k.waitToast(page, "Копия: исходный (fork)");
    const copyId = await page.evaluate(() => window.__qyxState.current.id);
    assert.notEqual(copyId, c.id);
    assert.equal((await b.chat(stack.srv, copyId)).messages.length, 4);
    assert.equal(await b.visible(page, "exportModal"), false);

    // Fork from the assistant message (index 2): the new chat ends there.
    await page.click('#messages .msg.assistant .msg-actions button[title="Форк с этого сообщения"]');
    await k.waitToast(page, "Fork: исходный (fork)");
    const forkId = await page.evaluate(() => window.__qyxState.current.id);
    assert.notEqual(forkId, copyId);
    assert.deepEqual((await b.chat(stack.srv, forkId)).messages.map((m) => m.content), ["x", "x", "y"]);

    // DCP on the copy: the repeated message goes.
    await page.evaluate((id) => window.openChat(id), copyId);
    await k.openedChat(page, copyId);
    await page.evaluate(() => window.dcpChat());
    await k.waitToast(page, "DCP: удалено 1, осталось 3");
    assert.equal((await b.chat(stack.srv, copyId)).messages.length, 3);
    // The page opens the chat again after the toast: a prompt typed before that opening has
    // drawn the shorter chat would be cleared with the old view.
    await page.waitForFunction((id) => {
      const s = window.__qyxState;
      return s.current && s.current.id === id && s.current.messages.length === 3 && document.querySelectorAll("#messages .msg").length === 3;
    }, copyId);

    // Regenerating while a send runs does nothing.
    await k.reset(stack.llm, [k.slow(12, 0.25)]);
    const sends = [];
    page.on("request", (r) => { if (r.url().endsWith("/send")) sends.push(JSON.parse(r.postData() || "{}")); });
    const sent = page.waitForRequest((r) => r.url().endsWith("/send"));
    await k.typeAndSend(page, "длинный ответ");
    await sent;
    await page.waitForFunction(() => window.__qyxState.streaming || Object.keys(window.__qyxState.streams).length);
    const before = await page.$$eval("#messages .msg.assistant", (x) => x.length);
    await page.evaluate(() => window.regenLast());
    await page.evaluate(() => window.__qyxRegenerate());
    assert.equal(await page.$$eval("#messages .msg.assistant", (x) => x.length), before);
    await k.turnOver(page);
    assert.deepEqual(sends.map((x) => x.message + "|" + x.regen), ["длинный ответ|false"]);
    await ctx.close();
  });

  test("release: the real route resets; a plain-text refusal shows Ошибка and still reloads and syncs", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await b.menu(page, "unlock");
    await k.waitToast(page, "Статус чата сброшен");
    await page.route(/\/unlock$/, (r) => r.fulfill({ status: 500, contentType: "text/plain; charset=utf-8", body: "internal", headers: k.CORS }));
    const seen = [];
    page.on("request", (r) => { const u = new URL(r.url()); seen.push({ at: Date.now(), what: r.method() + " " + u.pathname }); });
    await b.menu(page, "unlock");
    const at = (what, from) => seen.find((x) => x.what === what && x.at >= from);
    const post = await k.waitFor(() => at("POST /api/chats/" + c.id + "/unlock", 0), 30000, "posted");
    const list = await k.waitFor(() => at("GET /api/chats", post.at), 30000, "list reloaded");
    const sync = await k.waitFor(() => at("GET /api/chats/" + c.id + "/meta", list.at), 30000, "synced");
    // Right after the answer, not at the list's next refresh 8 s on.
    assert.ok(list.at - post.at < 6000 && sync.at - post.at < 7000, JSON.stringify([post, list, sync]));
    assert.equal(await k.waitToast(page, "Ошибка"), "Ошибка");
    await ctx.close();
  });
});

describe("chats that start no turn when opened", () => {
  // What the page's automatic resume on opening reads: a chat the server calls resumable and the
  // Continue chip.
  const opened = (page) => page.evaluate(() => ({ resumable: window.__qyxState.current.can_resume, chip: !document.getElementById("resume").classList.contains("hidden") }));

  test("a fork ending in a user message, and a fork of a fork, which keeps one (fork)", async () => {
    const c = await b.importChat(stack.srv, { title: "ветка", messages: [msg("user", "a"), msg("assistant", "b"), msg("user", "c"), msg("assistant", "d")] });
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await page.locator("#messages .msg.user").nth(1).locator('.msg-actions button[title="Форк с этого сообщения"]').click();
    await page.waitForFunction((id) => window.__qyxState.current && window.__qyxState.current.id !== id, c.id);
    const forkId = await page.evaluate(() => window.__qyxState.current.id);
    const fork = await b.chat(stack.srv, forkId);
    assert.deepEqual(fork.messages.map((m) => m.content), ["a", "b", "c"]);
    assert.equal(fork.title, "ветка (fork)");
    assert.deepEqual(await opened(page), { resumable: false, chip: false });
    assert.equal((await k.meta(stack.srv, forkId)).can_resume, false);

    await page.$eval("#exportChip", (x) => x.click());
    await page.click("#exportFork");
    await k.waitToast(page, "Копия: ветка (fork)");
    const again = await page.evaluate(() => window.__qyxState.current.id);
    assert.notEqual(again, forkId);
    assert.equal((await b.chat(stack.srv, again)).title, "ветка (fork)");
    assert.deepEqual(await opened(page), { resumable: false, chip: false });
    // The user's own send still runs the fork's turn.
    await k.reset(stack.llm, [k.text("ответ форка")]);
    await k.typeAndSend(page, "дальше");
    await page.waitForFunction(() => [...document.querySelectorAll("#messages .msg.assistant .bubble")].some((x) => x.textContent.includes("ответ форка")));
    await ctx.close();
  });

  test("a finished sub-agent's chat", async () => {
    const c = await k.createChat(stack.srv);
    await k.reset(stack.llm, [k.toolCall("spawn_subagent", { prompt: "проверь папку" }), k.text("готово")]);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await k.typeAndSend(page, "позови помощника");
    await k.turnOver(page);
    const sub = await k.waitFor(async () => {
      const list = await k.srvCall(stack.srv, "GET", "/api/subagents");
      return (list.subagents || []).find((s) => s.parent === c.id && s.status === "done");
    }, 60000, "the sub-agent done");
    assert.ok(sub.child_chat_id, JSON.stringify(sub));
    const before = (await k.llmRequests(stack.llm)).length;
    await page.evaluate((id) => window.openChat(id), sub.child_chat_id);
    await k.openedChat(page, sub.child_chat_id);
    assert.deepEqual(await opened(page), { resumable: false, chip: false });
    assert.equal((await k.meta(stack.srv, sub.child_chat_id)).can_resume, false);
    assert.equal((await k.llmRequests(stack.llm)).length, before);
    await ctx.close();
  });
});

describe("project folder", () => {
  test("a draft stays; an empty composer stays empty; declining keeps the folder; accepting posts the init", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    assert.equal(await page.$eval("#projectChip", (x) => x.textContent + "|" + x.title), "📁|Рабочая папка не задана");
    const dir1 = fs.mkdtempSync(path.join(stack.root, "proj-a-"));
    let answer = dir1;
    let confirmAnswer = false;
    const dialogs = b.handleDialogs(page, (d) => (d.type() === "prompt" ? answer : confirmAnswer));

    await page.click("#input");
    await page.keyboard.insertText("черновик");
    await page.click("#projectChip");
    await k.waitToast(page, "Инициализация отложена: проект установлен без harness");
    assert.equal(await page.$eval("#input", (x) => x.value), "черновик");
    assert.equal((await b.chat(stack.srv, c.id)).project_path, dir1);
    assert.equal(await page.$eval("#projectChip", (x) => x.textContent + "|" + x.title), "📁 " + path.basename(dir1) + "|" + dir1);
    assert.equal(dialogs[0].message, "Рабочая папка проекта (локально, для инструментов):");
    assert.equal(dialogs[0].value, "");
    assert.equal(dialogs[1].type, "confirm");
    const q = dialogs[1].message.split("\n");
    assert.match(q[3], /^Действия: \S/);
    q[3] = "Действия: …";
    assert.deepEqual(q, ["Новая папка без AI-инициализации.", "", "Состояние: empty", "Действия: …",
      "Git будет создан; GitLab проект/remote — при наличии токена.", "", "Создать agent harness и выполнить инициализацию?"]);

    // The confirmed initialisation runs on the real route; its git commands on the real client.
    await k.waitFor(async () => (await (await fetch(stack.srv.url + "/api/agent/clients")).json()).clients.length > 0, 30000, "the client registered");
    const inits = [];
    const seeInit = (r) => { if (/\/project\/init$/.test(r.url())) inits.push(JSON.parse(r.postData())); };
    page.on("request", seeInit);
    const dir2 = fs.mkdtempSync(path.join(stack.root, "proj-b-"));
    answer = "  '" + dir2 + "'  ";
    confirmAnswer = true;
    await page.fill("#input", "");
    await page.click("#projectChip");
    await k.waitToast(page, "AI harness: готово");
    page.off("request", seeInit);
    assert.deepEqual(inits, [{ confirm: true, gitlab: true, name: path.basename(dir2) }]);
    assert.equal(execFileSync("git", ["-C", dir2, "rev-parse", "--abbrev-ref", "HEAD"], { encoding: "utf8" }), "main\n");
    assert.equal(execFileSync("git", ["-C", dir2, "log", "--format=%an|%s"], { encoding: "utf8" }), "qyx|chore: initialize AI agent harness\n");
    assert.equal(fs.readFileSync(path.join(dir2, ".gitignore"), "utf8"), ".qyx/\n");
    assert.equal((await page.$eval("#input", (x) => x.value)).trim(), "");
    assert.equal(dialogs[2].value, dir1);

    // A failed initialisation and a GitLab answer, played in the page on a folder still to prepare.
    answer = fs.mkdtempSync(path.join(stack.root, "proj-c-"));
    await page.route(/\/project\/init$/, (r) => k.json(r, { ok: false, error: "git init failed" }));
    await page.click("#projectChip");
    await k.waitToast(page, "Ошибка: git init failed");
    await page.unroute(/\/project\/init$/);
    await page.route(/\/project\/init$/, (r) => k.json(r, { ok: true, gitlab: { url: "https://gitlab.example/x" } }));
    await page.click("#projectChip");
    await k.waitToast(page, "AI harness: GitLab https://gitlab.example/x");

    // A folder that needs no confirmation; a cancelled prompt changes nothing.
    answer = path.join(stack.root, "нет-такой");
    await page.click("#projectChip");
    await k.waitToast(page, "Проект: " + answer);
    answer = null;
    const n = dialogs.length;
    await page.click("#projectChip");
    await k.waitFor(() => dialogs.length === n + 1, 30000, "the prompt");
    await b.requestsSeen(page);
    assert.equal(dialogs.length, n + 1);
    assert.equal((await b.chat(stack.srv, c.id)).project_path, path.join(stack.root, "нет-такой"));
    await ctx.close();
  });
});

describe("code search", () => {
  const peerUrl = () => "http://127.0.0.1:" + peer.port;
  const script = async (routes) => {
    for (const [p, body] of [["/__fake/script", JSON.stringify({ routes })], ["/__fake/reset", ""]])
      assert.equal((await fetch(peerUrl() + p, { method: "POST", body })).status, 200);
  };
  // What the page's searches asked of the peer since the last script, oldest first: "count|q" for zoekt, the GraphQL text otherwise.
  const asked = async () => (await (await fetch(peerUrl() + "/__fake/requests")).json()).requests.map((q) =>
    q.path === "/search" ? new URLSearchParams(q.query).get("num") + "|" + new URLSearchParams(q.query).get("q") : q.json.variables.q);
  const fm = (repo, file, line, pre, match) => ({ Repo: repo, FileName: file, Matches: [{ LineNum: line, Fragments: [{ Pre: pre, Match: match, Post: "" }] }] });

  test("not configured, a fallback answer with its note and count, an error, a row click copies", async () => {
    const c = await k.createChat(stack.srv);
    await script([]);  // zoekt answers 404: neither service is there
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: stack.ui.url });
    await page.evaluate(() => window.openSg("run_python"));
    await page.waitForFunction(() => document.getElementById("sgList").textContent !== "…");
    assert.equal(await page.$eval("#sgList", (x) => x.textContent), "Sourcegraph не настроен и zoekt недоступен: добавьте sourcegraph.json или запустите zoekt на :6070.");
    assert.deepEqual(await asked(), ["20|run_python"]);

    await script([{ method: "GET", path: "/search", json: { result: { FileMatches: [
      fm("Vandrel", "server/src/a.cpp", 12, "run_python(", "<b>x</b>)"), fm("Vandrel", "client/b.js", 3, "", "y")] } } }]);
    await page.fill("#sgQuery", "  ");
    await page.click("#sgGo");
    await page.fill("#sgQuery", "repo:Vandrel run_python");
    await page.press("#sgQuery", "Enter");
    await page.waitForFunction(() => document.getElementById("sgInfo").textContent);
    assert.deepEqual(await asked(), ["20|repo:Vandrel run_python"], "a blank query asks nothing");
    assert.equal(await page.$eval("#sgInfo", (x) => x.textContent), "Sourcegraph без токена — локальный zoekt (кросс-репо поиск) · результатов: 2");
    const first = await page.$eval("#sgList .sg-row", (x) => [x.querySelector(".sg-path").textContent, x.querySelector(".sg-repo").textContent, x.querySelector(".sg-preview").textContent, x.querySelectorAll("b").length]);
    assert.deepEqual(first, ["server/src/a.cpp:12", "Vandrel", "run_python(<b>x</b>)", 0]);
    await page.click("#sgList .sg-row");
    await k.waitToast(page, "Скопировано: server/src/a.cpp");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Vandrel/server/src/a.cpp:12");
    await page.screenshot({ path: h.screenshotPath("../31/code-search.png") });

    // Sourcegraph named by the data folder's file: its failure, then its rows.
    fs.writeFileSync(path.join(stack.root, "h", "data", "sourcegraph.json"), JSON.stringify({ url: peerUrl() + "/", token: "t" }));
    await script([{ method: "POST", path: "/.api/graphql", status: 401, body: "no" }]);
    await page.click("#sgGo");
    await page.waitForFunction(() => document.getElementById("sgInfo").textContent.startsWith("Ошибка: "));
    assert.equal(await page.$eval("#sgInfo", (x) => x.textContent), "Ошибка: sg HTTP 401 Unauthorized · результатов: 0");
    await script([{ method: "POST", path: "/.api/graphql", json: { data: { search: { results: { results: [
      { __typename: "FileMatch", repository: { name: "Vandrel" }, file: { path: "x.rs", url: "/x" }, lineMatches: [{ lineNumber: 4, preview: " fn run_python() " }] }] } } } } }]);
    await page.click("#sgGo");
    await page.waitForFunction(() => document.getElementById("sgInfo").textContent === "результатов: 1");
    assert.deepEqual(await page.$eval("#sgList .sg-row", (x) => [x.querySelector(".sg-path").textContent, x.querySelector(".sg-preview").textContent]),
      ["x.rs:5", "fn run_python()"]);
    assert.equal((await asked()).pop(), "repo:Vandrel run_python count:20");

    // A gateway failure in front of the server, which the route itself never answers.
    await page.route(/\/api\/sg\/search\?/, (r) => r.fulfill({ status: 502, contentType: "text/plain", body: "bad gateway", headers: k.CORS }));
    await page.click("#sgGo");
    await page.waitForFunction(() => document.getElementById("sgInfo").textContent === "Ошибка: bad gateway");
    await page.unroute(/\/api\/sg\/search\?/);

    // The page's start-up address switches: "#search=" with a query, "#kanban" once a chat is open.
    await page.evaluate(() => { location.hash = "#search=" + encodeURIComponent("a b"); location.reload(); });
    await page.waitForSelector("#sgModal:not(.hidden)");
    await k.waitFor(async () => (await asked()).includes("a b count:20"), 30000, "searched from the address");
    await page.evaluate(() => { location.hash = "#kanban"; location.reload(); });
    await page.waitForSelector("#kbModal:not(.hidden) .kcol", { timeout: 15000 });
    await ctx.close();
  });
});
