// The sidebar: groups, marks, tags, quiet reloads, the row menu, new chat, import, search, offline.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const { ChatRoutes } = require("./lib/chat_routes");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

async function open(routes, opts) {
  const o = opts || {};
  const ctx = await h.newContext(stack.browser);
  const page = await ctx.newPage();
  await h.pinPendingRoutes(page);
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
    r.add({ title: "sub", parent_id: none.id, project_path: "/home/u/work/app" });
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
    r.set(a.id, { tag: "work" });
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
    await page.waitForTimeout(300);
    assert.ok(listCalls() > n);
    assert.ok(await sameNodes());

    r.touch(a.id, { title: "first renamed" });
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
    const a = await r.create({ title: "other" });
    const b = await r.create({ title: "open" });
    r.set(a.id, { msg_count: 2 });
    const { ctx, page } = await open(r, { chat: b.id });
    await page.waitForFunction((id) => window.__qyxState.current && window.__qyxState.current.id === id, b.id);
    assert.equal(await page.evaluate(() => localStorage.getItem("qyx.seenInitV1")), "1");
    assert.equal(await page.evaluate((id) => localStorage.getItem("qyx.seen." + id), a.id), "2");
    assert.equal(await page.$$eval("#chatList .dot", (d) => d.length), 0);

    r.touch(a.id, { msg_count: 4 });
    r.set(b.id, { active: true });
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
