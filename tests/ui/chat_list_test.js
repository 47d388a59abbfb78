// The sidebar: groups, marks, tags, quiet reloads, the row menu, new chat, import, search, offline.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");
const h = require("./lib/harness");
const { ChatRoutes } = require("./lib/chat_routes");
const { until } = require("./lib/manage_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

async function open(routes, opts) {
  const o = opts || {};
  const ctx = await h.newContext(stack.browser);
  const page = await ctx.newPage();
  if (routes) await routes.install(page);
  page.on("dialog", (d) => (o.dialog ? o.dialog(d) : d.dismiss()));
  await h.openPage(ctx, stack.ui, stack.srv, Object.assign({ page }, o));
  return { ctx, page };
}

const rowTexts = (page) => page.$$eval("#chatList > *", (els) => els.map((e) =>
  e.classList.contains("group-head") ? "# " + e.querySelector(".group-name").textContent + " " + e.querySelector(".group-count").textContent
    : e.querySelector(".item-name").textContent));

describe("list and groups", () => {
  test("projects ending in the same folder name are numbered, chats without one come last", async () => {
    const r = new ChatRoutes(stack.srv);
    const none = await r.create({ title: "loose" });
    await r.create({ title: "one", project_path: "/home/u/work/app" });
    await r.create({ title: "two", project_path: "/srv/other/app/" });
    await r.create({ title: "three", project_path: "/home/u/work/App" });
    await r.add({ title: "sub", parent_id: none.id, project_path: "/home/u/work/app" });
    const { ctx, page } = await open(r);
    await page.waitForSelector("#chatList .item");
    // Numbers follow first appearance in the server's order (newest first), groups sort by path
    // descending; the two paths differing only in case are one group.
    assert.deepEqual(await rowTexts(page), ["# app #2 1", "two", "# App #1 2", "three", "one", "# Без проекта 1", "loose"]);
    const titles = await page.$$eval("#chatList .group-head", (els) => els.map((e) => e.title));
    assert.deepEqual(titles, ["/srv/other/app/", "/home/u/work/App", "без папки проекта"]);
    await page.screenshot({ path: h.screenshotPath("../28/list-groups.png") });

    await page.click("#chatList .group-head >> nth=1");
    assert.deepEqual(await rowTexts(page), ["# app #2 1", "two", "# App #1 2", "# Без проекта 1", "loose"]);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("qyx.groupsCollapsed"))), { "/home/u/work/app": true });

    await page.click("#chatGroupToggle");
    assert.equal(await page.evaluate(() => localStorage.getItem("qyx.chatGrouping.v2")), "0");
    assert.deepEqual(await rowTexts(page), ["three", "two", "one", "loose"]);
    assert.equal(await page.$eval("#chatGroupToggle", (b) => b.title), "Список чатов — нажмите для иерархии");
    await page.reload();
    await page.waitForSelector("#chatList .item");
    assert.deepEqual(await rowTexts(page), ["three", "two", "one", "loose"]);
    await ctx.close();
  });

  test("a single project shows no header", async () => {
    const r = new ChatRoutes(stack.srv);
    await r.create({ title: "a", project_path: "/p/solo" });
    await r.create({ title: "b", project_path: "/p/solo" });
    const { ctx, page } = await open(r);
    await page.waitForSelector("#chatList .item");
    assert.deepEqual(await rowTexts(page), ["b", "a"]);
    await ctx.close();
  });

  test("the tag chip's hue, the tag filter and its clearing", async () => {
    const r = new ChatRoutes(stack.srv);
    const a = await r.create({ title: "tagged" });
    await r.create({ title: "plain" });
    await r.set(a.id, { tag: "work" });
    const { ctx, page } = await open(r);
    await page.waitForSelector("#chatList .tag-chip");
    let hue = 0;
    for (const ch of "work") hue = (hue * 31 + ch.codePointAt(0)) % 360;
    const bg = await page.$eval("#chatList .tag-chip", (e) => e.style.background);
    assert.equal(bg, await page.evaluate((hh) => { const d = document.createElement("i"); d.style.background = "hsl(" + hh + ", 65%, 55%)"; return d.style.background; }, hue));
    await page.click("#chatList .tag-chip");
    assert.deepEqual(await rowTexts(page), ["tagged"]);
    assert.equal(await page.$eval("#tagFilterName", (e) => e.textContent), "work");
    await page.click("#tagFilter");
    assert.equal((await rowTexts(page)).length, 2);
    assert.ok(await page.$eval("#tagFilter", (e) => e.classList.contains("hidden")));
    await ctx.close();
  });
});

describe("quiet reload and marks", () => {
  test("an unchanged list keeps its nodes, a change redraws, a hidden page does not reload", async () => {
    const r = new ChatRoutes(stack.srv);
    const a = await r.create({ title: "first" });
    await r.create({ title: "second" });
    const { ctx, page } = await open(r, { clock: true });
    await page.clock.runFor(2000);
    await page.waitForSelector("#chatList .item");
    await page.evaluate(() => { window.__rows = [...document.querySelectorAll("#chatList .item")]; });
    const sameNodes = () => page.evaluate(() => [...document.querySelectorAll("#chatList .item")].every((n, i) => n === window.__rows[i]));
    const listCalls = () => r.calls.filter((c) => c === "GET /api/chats").length;
    let n = listCalls();
    await page.clock.runFor(8000);
    await until(() => listCalls() > n, 30000, "the list's reload");
    assert.ok(await sameNodes());

    await r.touch(a.id, { title: "first renamed" });
    await page.clock.runFor(8000);
    await page.waitForFunction(() => [...document.querySelectorAll("#chatList .item-name")].some((e) => e.textContent === "first renamed"));
    assert.ok(!(await sameNodes()));

    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    n = listCalls();
    await page.clock.runFor(16000);
    await page.waitForTimeout(300);
    assert.equal(listCalls(), n);
    await ctx.close();
  });

  test("the first snapshot marks all seen; new messages show the unread dot until opened; active shows working", async () => {
    const r = new ChatRoutes(stack.srv);
    const a = await r.create({ title: "other", project_path: "/work/site" });
    const b = await r.create({ title: "open", project_path: "/work/tool" });
    await r.set(a.id, { msg_count: 2 });
    const { ctx, page } = await open(r, { chat: b.id });
    await page.waitForFunction((id) => window.__qyxState.current && window.__qyxState.current.id === id, b.id);
    assert.equal(await page.evaluate(() => localStorage.getItem("qyx.seenInitV1")), "1");
    assert.equal(await page.evaluate((id) => localStorage.getItem("qyx.seen." + id), a.id), "2");
    assert.equal(await page.$$eval("#chatList .dot", (d) => d.length), 0);

    await r.touch(a.id, { msg_count: 4 });
    await r.set(b.id, { active: true });
    await page.evaluate(() => loadChats(true));
    const dot = (id) => page.$eval('#chatList .item[data-id="' + id + '"]', (e) => { const d = e.querySelector(".dot"); return d ? d.className + "|" + d.title : ""; });
    assert.equal(await dot(a.id), "dot unread|Есть новый ответ");
    assert.equal(await dot(b.id), "dot working|Чат работает");
    await page.screenshot({ path: h.screenshotPath("../28/list-dots.png") });

    await page.click('#chatList .item[data-id="' + a.id + '"]');
    await page.waitForFunction((id) => window.__qyxState.current.id === id && !document.querySelector('#chatList .item[data-id="' + id + '"] .dot'), a.id);
    await ctx.close();
  });
});

describe("row menu", () => {
  async function menu(page, id, label) {
    await page.click('#chatList .item[data-id="' + id + '"] .item-menu');
    await page.click('.chat-menu button:text-is("' + label + '")');
  }
  const waitToast = async (page, text) => assert.equal(await h.waitToast(page, text), text);

  test("pin, tag, rename and archive send their requests; cancel and unchanged send nothing", async () => {
    const r = new ChatRoutes(stack.srv);
    const a = await r.create({ title: "alpha" });
    const b = await r.create({ title: "beta" });
    let answer = null;
    const { ctx, page } = await open(r, { chat: a.id, dialog: (d) => (answer === null ? d.dismiss() : d.accept(answer)) });
    await page.waitForFunction((id) => window.__qyxState.current && window.__qyxState.current.id === id, a.id);

    await menu(page, b.id, "Закрепить");
    await page.waitForFunction((id) => document.querySelector('#chatList .item[data-id="' + id + '"]').classList.contains("pinned"), b.id);
    assert.ok(r.calls.includes("PATCH /api/chats/" + b.id + "/pin " + JSON.stringify({ pinned: true })));
    await menu(page, b.id, "Открепить");
    await page.waitForFunction((id) => !document.querySelector('#chatList .item[data-id="' + id + '"]').classList.contains("pinned"), b.id);

    const before_ = r.calls.length;
    answer = null;
    await menu(page, b.id, "Тег чата…");
    await menu(page, a.id, "Переименовать");
    answer = "alpha";
    await menu(page, a.id, "Переименовать");
    answer = "   ";
    await menu(page, a.id, "Переименовать");
    await page.waitForTimeout(200);
    assert.deepEqual(r.calls.slice(before_).filter((c) => !c.startsWith("GET")), []);

    answer = " red ";
    await menu(page, b.id, "Тег чата…");
    await page.waitForSelector("#chatList .tag-chip");
    assert.ok(r.calls.includes("PATCH /api/chats/" + b.id + "/tag " + JSON.stringify({ tag: "red" })));

    answer = "Альфа";
    await menu(page, a.id, "Переименовать");
    await page.waitForFunction(() => document.getElementById("chatTitle").textContent === "Альфа");

    r.failNext = { match: /PATCH .*\/pin$/, status: 404, text: "chat not found" };
    await menu(page, b.id, "Закрепить");
    await waitToast(page, "Закрепить: chat not found");

    const dialogs = [];
    page.removeAllListeners("dialog");
    page.on("dialog", (d) => { dialogs.push(d.message()); d.accept(); });
    await menu(page, a.id, "В архив");
    await page.waitForFunction(() => document.getElementById("chatTitle").textContent === "Выберите чат");
    assert.deepEqual(dialogs, ["Перенести чат «Альфа» в архив? История и контекст сохранятся."]);
    await waitToast(page, "Чат в архиве — восстановить можно в Настройках → Архив");
    const archived = await page.evaluate(() => api("/api/chats/archived"));
    assert.deepEqual(archived.chats.map((c) => c.id), [a.id]);
    assert.equal(await page.$$eval("#chatList .item", (e) => e.length), 1);
    await ctx.close();
  });

  test("the menu is clamped to the window and closes on an outside click", async () => {
    const r = new ChatRoutes(stack.srv);
    const a = await r.create({ title: "x" });
    const { ctx, page } = await open(r);
    await page.waitForSelector("#chatList .item");
    await page.click('#chatList .item[data-id="' + a.id + '"] .item-menu');
    const got = await page.evaluate(() => {
      const b = document.querySelector("#chatList .item-menu").getBoundingClientRect();
      const m = document.querySelector(".chat-menu");
      return { left: m.style.left, top: m.style.top, want: [Math.max(8, Math.min(innerWidth - 190, b.left - 140)), Math.min(innerHeight - 10, b.bottom + 4)],
        items: [...m.querySelectorAll("button")].map((x) => x.textContent) };
    });
    assert.ok(Math.abs(parseFloat(got.left) - got.want[0]) < 0.01 && Math.abs(parseFloat(got.top) - got.want[1]) < 0.01, JSON.stringify(got));
    assert.deepEqual(got.items, ["Закрепить", "Тег чата…", "Переименовать", "Форк", "Экспорт JSON", "В архив"]);
    await page.click("#chatTitle");
    assert.equal(await page.$$eval(".chat-menu", (m) => m.length), 0);
    await ctx.close();
  });
});

describe("new chat and import", () => {
  test("Ctrl+N creates and opens a chat; a non-chat file and a valid export import", async () => {
    const r = new ChatRoutes(stack.srv);
    await r.create({ title: "old" });
    const { ctx, page } = await open(r);
    await page.waitForSelector("#chatList .item");
    await page.click("#chatTitle");
    await page.keyboard.press("Control+n");
    await page.waitForFunction(() => /^#\/chat\/[0-9a-f]{8}$/.test(location.hash) && window.__qyxState.current && window.__qyxState.current.title === "Новый чат");
    assert.ok(r.calls.includes('POST /api/chats {"title":"Новый чат"}'));
    // The new chat is still empty: the next clicks open it again instead of making more.
    const made = await page.evaluate(() => window.__qyxState.current.id);
    await page.click("#newChat");
    await page.click("#newChat");
    await page.waitForFunction((id) => window.__qyxState.current && window.__qyxState.current.id === id && document.activeElement.id === "input", made);
    assert.equal(r.calls.filter((x) => x.startsWith("POST /api/chats {")).length, 1, r.calls.join("\n"));

    const dir = h.tempDir();
    const bad = path.join(dir, "bad.json");
    fs.writeFileSync(bad, JSON.stringify({ hello: 1 }));
    await page.setInputFiles("#importFile", bad);
    assert.equal(await h.waitToast(page, "Импорт: "), "Импорт: Файл не похож на экспорт чата: нет поля `id`. Выберите JSON, сохранённый через «Экспорт JSON».");
    const broken = path.join(dir, "broken.json");
    fs.writeFileSync(broken, "{x");
    await page.setInputFiles("#importFile", broken);
    assert.equal(await h.waitToast(page, "Импорт: broken"), "Импорт: broken.json — не JSON: выберите файл, сохранённый через «Экспорт JSON».");
    // A server that gives no answer at all.
    await page.route(/\/api\/chats\/import$/, (route) => route.abort("connectionrefused"));
    const again = path.join(dir, "again.json");
    fs.writeFileSync(again, JSON.stringify({ hello: 1 }));
    await page.setInputFiles("#importFile", again);
    assert.equal(await h.waitToast(page, "Импорт: нет"), "Импорт: нет ответа — проверьте, что сервер запущен и его адрес в настройках верен");
    await page.unroute(/\/api\/chats\/import$/);

    const good = path.join(dir, "good.json");
    fs.writeFileSync(good, JSON.stringify({ id: "deadbeef", title: "Из файла", created_at: "2025-01-01T00:00:00+00:00", updated_at: "2025-01-01T00:00:00+00:00",
      messages: [{ role: "user", content: "hi", ts: "2025-01-01T00:00:00+00:00" }] }));
    await page.setInputFiles("#importFile", good);
    assert.equal(await h.waitToast(page, "Чат импортирован"), "Чат импортирован");
    await page.waitForFunction(() => document.getElementById("chatTitle").textContent === "Из файла");
    fs.rmSync(dir, { recursive: true, force: true });
    await ctx.close();
  });
});

describe("search", () => {
  const hitJson = (q, subId) => ({ results: [
    { chat_id: "c1", title: "Про <b>" + q + "</b>", kind: "message", role: "assistant", snippet: "a " + q + " b " + q.toUpperCase() },
    { chat_id: "c2", title: "", kind: "tool", snippet: "x" },
    { chat_id: subId, title: "sub", kind: "chat", snippet: q },
  ] });

  test("one search in flight, the newest query next, hits marked literally, sub-chats left out", async () => {
    const r = new ChatRoutes(stack.srv);
    const p = await r.create({ title: "parent" });
    const sub = await r.add({ title: "sub", parent_id: p.id });
    const { ctx, page } = await open(r);
    await page.waitForSelector("#chatList .item");
    const seen = [];
    const held = [];
    await page.route(/\/api\/search\?/, (route) => {
      const q = new URL(route.request().url()).searchParams;
      seen.push(q.get("q") + "|" + q.get("limit"));
      held.push(() => route.fulfill({ status: 200, contentType: "application/json", headers: { "Access-Control-Allow-Origin": "*" }, body: JSON.stringify(hitJson(q.get("q"), sub.id)) }));
    });
    await page.fill("#chatSearch", "a");
    await page.waitForTimeout(500);
    assert.deepEqual(seen, []);
    await page.fill("#chatSearch", "ab");
    await page.waitForFunction(() => true);
    await until(() => seen.length, 30000, "the search");
    assert.deepEqual(seen, ["ab|20"]);
    await page.fill("#chatSearch", "abc");
    await page.waitForTimeout(400);
    await page.fill("#chatSearch", '<b>".*(');
    await page.waitForTimeout(400);
    assert.equal(seen.length, 1);
    held.shift()();
    await until(() => seen.length >= 2, 30000, "the newest search");
    assert.deepEqual(seen, ["ab|20", '<b>".*(|20']);
    // The older answer was dropped: nothing is drawn until the newest one comes.
    assert.equal(await page.$eval("#searchResults", (e) => e.children.length), 0);
    held.shift()();
    await page.waitForSelector("#searchResults .hit");
    const hits = await page.$$eval("#searchResults .hit", (els) => els.map((e) => ({ html: e.innerHTML, text: e.textContent })));
    assert.equal(hits.length, 2);
    assert.equal(await page.$$eval("#searchResults .hit b b, #searchResults script", (e) => e.length), 0);
    assert.ok(hits[0].html.includes('<mark>&lt;b&gt;".*(</mark>'), hits[0].html);
    assert.equal((hits[0].html.match(/<mark>/g) || []).length, 3);
    assert.ok(hits[0].text.includes("ответ"));
    assert.ok(hits[1].text.startsWith("Без названия") && hits[1].text.includes("tool"));

    await ctx.close();
  });

  test("the server's own search: hits drawn with their marks, no match, a failing search clears the list", async () => {
    // A server of its own: the store is damaged at the end.
    const root = h.tempDir();
    const srv = await h.startServer(root);
    const r = new ChatRoutes(srv);
    // The messages an hour ahead: newer than the chat's own time, whatever the import stamps.
    const t = new Date(Date.now() + 3600e3).toISOString().replace("Z", "+00:00");
    const c = await r.add({ title: "Про квазар", messages: [{ role: "user", content: "где он?", ts: t }, { role: "assistant", content: "Звезда КВАЗАР — и ещё квазар", ts: t }] });
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await h.openPage(ctx, stack.ui, srv, { page });
    await page.waitForSelector("#chatList .item");

    await page.fill("#chatSearch", "квазар");
    await page.waitForSelector("#searchResults .hit");
    const hits = await page.$$eval("#searchResults .hit", (els) => els.map((e) => e.innerHTML));
    assert.equal(hits.length, 2, hits.join("\n"));
    // The message first (its time is the newer), then the title.
    assert.ok(hits[0].includes("<mark>КВАЗАР</mark>") && hits[0].includes("<mark>квазар</mark>") && hits[0].includes("ответ"), hits[0]);
    assert.ok(hits[1].includes("Про <mark>квазар</mark>") && hits[1].includes("чат"), hits[1]);
    assert.ok(c.id);

    // Neither a title nor a content match: the list says so once, and no hits are drawn.
    await page.fill("#chatSearch", "пульсар");
    await page.waitForFunction(() => document.getElementById("searchResults").classList.contains("hidden") &&
      document.querySelector("#chatList .list-empty") && document.querySelector("#chatList .list-empty").textContent === "Ничего не найдено");

    execFileSync("sqlite3", [path.join(root, "d", "chats.sqlite3"), "DROP TABLE queue"]);
    const failed = page.waitForResponse((res) => res.url().includes("/api/search?") && res.status() === 500);
    await page.fill("#chatSearch", "квазар");
    await failed;
    await page.waitForFunction(() => document.getElementById("searchResults").children.length === 0);
    await page.fill("#chatSearch", "к");
    assert.ok(await page.$eval("#searchResults", (e) => e.classList.contains("hidden")));
    await ctx.close();
    await srv.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });
});

describe("archived hits", () => {
  test("a hit in an archived chat says so; the chat opens read-only and «Восстановить» brings it back", async () => {
    const root = h.tempDir();
    const srv = await h.startServer(root);
    const r = new ChatRoutes(srv);
    const t = new Date(Date.now() + 3600e3).toISOString().replace("Z", "+00:00");
    const c = await r.add({ title: "Старый отчёт", messages: [{ role: "user", content: "где пульсар?", ts: t }, { role: "assistant", content: "пульсар найден", ts: t }] });
    await r.add({ title: "Живой", messages: [{ role: "user", content: "и тут пульсар", ts: t }] });
    await fetch(srv.url + "/api/chats/" + c.id, { method: "DELETE" });
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await h.openPage(ctx, stack.ui, srv, { page });
    await page.waitForSelector("#chatList .item");

    await page.fill("#chatSearch", "пульсар");
    await page.waitForFunction(() => document.querySelectorAll("#searchResults .hit").length === 3);
    const hits = await page.$$eval("#searchResults .hit", (els) => els.map((e) => ({ title: e.querySelector("b").textContent, archived: !!e.querySelector(".hit-archived") })));
    assert.deepEqual(hits.filter((x) => x.archived).map((x) => x.title), ["Старый отчёт", "Старый отчёт"]);
    assert.deepEqual(hits.filter((x) => !x.archived).map((x) => x.title), ["Живой"]);
    await page.screenshot({ path: h.screenshotPath("../28/search-archived-hit.png") });

    await page.click("#searchResults .hit.archived");
    await page.waitForFunction((id) => window.__qyxState.current && window.__qyxState.current.id === id, c.id);
    await page.waitForSelector("#archivedBar:not(.hidden)");
    assert.equal(await page.$eval("#input", (i) => i.contentEditable), "false");
    assert.equal(await page.$eval("#send", (b) => b.disabled), true);
    await page.screenshot({ path: h.screenshotPath("../28/archived-read-only.png") });

    await page.click("#archivedRestore");
    await page.waitForSelector("#archivedBar.hidden", { state: "attached" });
    assert.equal(await page.$eval("#input", (i) => i.contentEditable), "true");
    assert.equal(await page.$eval("#send", (b) => b.disabled), false);
    await page.waitForFunction(() => [...document.querySelectorAll("#chatList .item-name")].some((n) => n.textContent === "Старый отчёт"));
    const archivedNow = await (await fetch(srv.url + "/api/chats/archived")).json();
    assert.equal(archivedNow.chats.length, 0);
    await ctx.close();
    await srv.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });
});

describe("search hits in place", () => {
  test("content hits stand right under the field; nothing found only when titles and contents both miss", async () => {
    const r = new ChatRoutes(stack.srv);
    for (let i = 0; i < 30; i++) await r.create({ title: "чат номер " + i });
    await r.add({ title: "звёзды", messages: [{ role: "user", content: "что такое магнетар?" }, { role: "assistant", content: "Магнетар — нейтронная звезда" }] });
    const { ctx, page } = await open(r);
    await page.waitForSelector("#chatList .item");
    let seen = 0;
    page.on("response", (res) => { if (res.url().includes("/api/search?")) seen++; });

    // The titles miss, the contents hit: no "nothing found" while the search runs or after it.
    const empty = () => page.$eval("#chatList", (l) => l.textContent);
    await page.fill("#chatSearch", "магнетар");
    assert.equal(await empty(), "");
    await page.waitForSelector("#searchResults .hit");
    assert.equal(await empty(), "");
    const at = await page.evaluate(() => {
      const f = document.getElementById("chatSearch").getBoundingClientRect();
      const b = document.getElementById("searchResults").getBoundingClientRect();
      return { gap: b.top - f.bottom, bottom: b.bottom, view: window.innerHeight };
    });
    assert.ok(at.gap >= 0 && at.gap <= 20, JSON.stringify(at));
    assert.ok(at.bottom <= at.view, JSON.stringify(at));
    await page.screenshot({ path: h.screenshotPath("../28/search-hits.png") });

    // A title match and no other: the chats are listed, no empty text.
    await page.fill("#chatSearch", "номер 7");
    await page.waitForFunction(() => document.querySelectorAll("#chatList .item").length === 1);
    assert.equal(await page.$$eval("#chatList .list-empty", (e) => e.length), 0);

    // Neither: "nothing found", once the content search has answered.
    const before = seen;
    await page.fill("#chatSearch", "пульсар");
    await until(() => seen > before, 30000, "the content search");
    await page.waitForFunction(() => document.getElementById("chatList").textContent === "Ничего не найдено");
    assert.ok(await page.$eval("#searchResults", (e) => e.classList.contains("hidden")));
    await ctx.close();
  });
});

describe("offline", () => {
  test("a stopped server gives the offline text and the bad dot; a public server host adds the NAT line", async () => {
    const root = h.tempDir();
    const srv = await h.startServer(root);
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await srv.stop();
    await h.openPage(ctx, stack.ui, srv, { page });
    await page.waitForFunction(() => document.querySelector("#chatList .list-empty"));
    assert.equal(await page.$eval("#chatList .list-empty", (e) => e.textContent),
      "Нет связи с сервером — " + srv.url + "\nЗапустите qyx-server (он рядом с клиентом) и повторите.");
    await page.waitForFunction(() => document.getElementById("conn").classList.contains("bad"));

    await page.evaluate(() => { window.__qyxState.server = "http://8.8.8.8:47801"; renderChats(); });
    const t = await page.$eval("#chatList .list-empty", (e) => e.textContent);
    assert.ok(t.endsWith("\nКлиент и сервер, похоже, в одной сети: внешний IP не проходит NAT loopback — укажите LAN-IP сервера (например http://192.168.1.11:47801) или localhost."), t);
    await ctx.close();
    fs.rmSync(root, { recursive: true, force: true });
  });
});
