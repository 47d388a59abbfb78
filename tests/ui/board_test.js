// The chat's kanban board, its link to the todo list, and the project map with the todo chip,
// against the real server and client with the fake LLM.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");
const b = require("./lib/board_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

const DEFAULT_COLS = [["backlog", "Бэклог"], ["doing", "В работе"], ["review", "Проверка"], ["done", "Готово"]];
const cardSel = (id) => '#kbBoard .kcard[data-id="' + id + '"]';
const act = (id, title) => page.click(cardSel(id) + ' .kcard-acts button[title="' + title + '"]');
let page;

describe("kanban board", () => {
  test("a broken board is normalised and saved at once; card moves, notes, deletion, refused save", async () => {
    const c = await k.createChat(stack.srv);
    await b.putBoard(stack.srv, c.id, { columns: [], cards: [{ title: "без места" }], name: "доска" });
    const opened = await k.openTurnPage(stack, { chat: c.id });
    page = opened.page;
    const puts = b.recordRequests(page, /\/kanban$/);
    const dialogs = b.handleDialogs(page, () => false);
    await b.menu(page, "kanban");
    await page.waitForSelector("#kbModal:not(.hidden) .kcard");
    const cols = await page.$$eval("#kbBoard .kcol", (cs) => cs.map((x) => [x.dataset.col, x.querySelector(".kcol-title").textContent]));
    assert.deepEqual(cols, DEFAULT_COLS);
    assert.deepEqual(await b.cardsIn(page), { backlog: ["без места"], doing: [], review: [], done: [] });
    await k.waitFor(() => puts.some((p) => p.startsWith("PUT")), 30000, "the normalised board saved");
    const saved = await k.waitFor(async () => { const x = await b.board(stack.srv, c.id); return x.columns.length ? x : null; }, 30000);
    const cid = saved.cards[0].id;
    assert.ok(cid, "a new id");
    assert.equal(await page.$eval("#kbBoard .kcard", (x) => x.dataset.id), cid);
    assert.deepEqual(saved, { name: "доска", columns: DEFAULT_COLS.map(([id, title]) => ({ id, title })), cards: [{ title: "без места", id: cid, column: "backlog", note: "" }] });

    // Opening again: the board is already normal, nothing is saved.
    await page.click("#kbClose");
    const before = puts.length;
    await b.menu(page, "kanban");
    await page.waitForSelector("#kbModal:not(.hidden) .kcard");
    await b.requestsSeen(page);
    assert.deepEqual(puts.slice(before), ["GET /api/chats/" + c.id + "/kanban"]);

    // "←" in the first column and "→" in the last leave the card in place.
    await act(cid, "Левее");
    assert.equal((await b.board(stack.srv, c.id)).cards[0].column, "backlog");
    for (let i = 0; i < 4; i++) await act(cid, "Правее");
    await k.waitFor(async () => (await b.board(stack.srv, c.id)).cards[0].column === "done", 30000, "in done");
    assert.deepEqual((await b.cardsIn(page)).done, ["без места"]);
    assert.ok(await page.$eval(cardSel(cid), (x) => x.classList.contains("done")));

    // Drag and drop moves it and stamps the move.
    await page.dragAndDrop(cardSel(cid), '#kbBoard .kcol[data-col="review"]');
    const dropped = await k.waitFor(async () => { const x = (await b.board(stack.srv, c.id)).cards[0]; return x.column === "review" ? x : null; }, 30000, "dropped");
    assert.ok(Math.abs(Date.parse(dropped.moved_at) - Date.now()) < 60000, dropped.moved_at);

    // The note editor: Ctrl+Enter saves, Escape cancels and keeps the window.
    await page.dblclick(cardSel(cid) + " .kcard-note");
    await page.fill(cardSel(cid) + " .kcard-edit textarea", "**жирный** шаг");
    await page.keyboard.press("Control+Enter");
    await k.waitFor(async () => (await b.board(stack.srv, c.id)).cards[0].note === "**жирный** шаг", 30000, "note saved");
    assert.equal(await page.$eval(cardSel(cid) + " .kcard-note strong", (x) => x.textContent), "жирный");
    await page.dblclick(cardSel(cid) + " .kcard-note");
    await page.fill(cardSel(cid) + " .kcard-edit textarea", "брошено");
    await page.keyboard.press("Escape");
    assert.equal(await page.$eval(cardSel(cid) + " .kcard-note", (x) => x.textContent.trim()), "жирный шаг");
    assert.ok(await b.visible(page, "kbModal"));

    // A title typed in place is saved when the editing ends.
    await page.click(cardSel(cid) + " .kcard-t");
    await page.keyboard.press("End");
    await page.keyboard.type(" 2");
    await page.keyboard.press("Enter");
    await k.waitFor(async () => (await b.board(stack.srv, c.id)).cards[0].title === "без места 2", 30000, "title saved");

    // "＋" appends a new card with its title selected.
    await page.click('#kbBoard .kcol[data-col="doing"] .kadd');
    await k.waitFor(async () => (await b.board(stack.srv, c.id)).cards.length === 2, 30000, "card added");
    assert.equal(await page.evaluate(() => String(window.getSelection())), "Новая карточка");
    await page.screenshot({ path: h.screenshotPath("../31/board.png") });

    // "✕" deletes without asking. The new card's title is still being edited: that editing ends
    // and is saved first, so its save is not in flight beside the deletion's.
    await b.endEditing(page);
    await act(cid, "Удалить");
    await k.waitFor(async () => (await b.board(stack.srv, c.id)).cards.length === 1, 30000, "card deleted");
    assert.equal(dialogs.length, 0);

    // A refused save says so and keeps the board as edited.
    await page.route(/\/kanban$/, (r) => (r.request().method() === "PUT"
      ? r.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: "boards must have cards[]", headers: k.CORS })
      : r.fallback()));
    await page.click('#kbBoard .kcol[data-col="backlog"] .kadd');
    await k.waitToast(page, "Ошибка сохранения: boards must have cards[]");
    assert.deepEqual((await b.cardsIn(page)).backlog, ["Новая карточка"]);
    assert.equal((await b.board(stack.srv, c.id)).cards.length, 1);
    await opened.ctx.close();
  });

  test("a chat without a board opens the server's three columns and saves nothing", async () => {
    const c = await k.createChat(stack.srv);
    const opened = await k.openTurnPage(stack, { chat: c.id });
    const puts = b.recordRequests(opened.page, /\/kanban$/);
    await opened.page.evaluate(() => window.openKanban());
    await opened.page.waitForSelector("#kbModal:not(.hidden) .kcol");
    assert.deepEqual(await opened.page.$$eval("#kbBoard .kcol", (cs) => cs.map((x) => x.dataset.col)), ["todo", "doing", "done"]);
    await b.requestsSeen(opened.page);
    assert.deepEqual(puts, ["GET /api/chats/" + c.id + "/kanban"]);
    // Without an open chat there is no board.
    await opened.page.evaluate(() => { window.__qyxState.current = null; window.openKanban(); });
    await k.waitToast(opened.page, "Откройте чат");
    await opened.ctx.close();
  });
});

describe("todo link", () => {
  test("a card follows its todo item on the open chat only; a card sent to a busy chat is queued", async () => {
    const c = await k.createChat(stack.srv);
    const cols = DEFAULT_COLS.map(([id, title]) => ({ id, title }));
    await b.putBoard(stack.srv, c.id, { columns: cols, cards: [
      { id: "k3", title: "Шаг три", note: "", column: "backlog", todo_id: "3" },
      { id: "k9", title: "Чужой", note: "", column: "review", todo_id: "1" },
    ] });
    await k.reset(stack.llm, [
      ...b.todoTurn([{ id: "1", content: "раз", status: "completed" }, { id: "2", content: "два", status: "pending" }, { id: "3", content: "три", status: "in_progress" }]),
      ...b.todoTurn([{ id: "1", content: "раз", status: "completed" }, { id: "2", content: "два", status: "pending" }, { id: "3", content: "три", status: "completed" }]),
      k.slow(30, 0.3),
    ]);
    const { ctx, page: p } = await k.openTurnPage(stack, { chat: c.id });
    await p.evaluate(() => window.openKanban());
    await p.waitForSelector("#kbModal:not(.hidden) .kcard");
    await p.click("#kbClose");

    await k.typeAndSend(p, "составь план");
    await k.turnOver(p);
    await p.waitForFunction(() => document.getElementById("todoChip").textContent === "☑ 1/3", null, { timeout: 30000 });
    await p.click("#todoChip");
    await k.waitFor(async () => (await b.board(stack.srv, c.id)).cards[0].column === "doing", 30000, "card in doing");
    // "Чужой" is linked to a completed item: it goes to "done" from any column.
    const after1 = await b.board(stack.srv, c.id);
    assert.deepEqual(after1.cards.map((x) => x.column), ["doing", "done"]);

    // With the map open, the chat sync redraws it and the link moves the card on.
    await p.evaluate(() => window.send({ text: "дальше" }));
    await k.turnOver(p);
    await k.waitFor(async () => (await b.board(stack.srv, c.id)).cards[0].column === "done", 30000, "card in done");
    await p.click("#todoClose");

    // Another chat open: its map moves nothing on the first chat's board.
    await b.putBoard(stack.srv, c.id, { columns: cols, cards: [{ id: "k3", title: "Шаг три", note: "", column: "backlog", todo_id: "3" }] });
    const other = await b.importChat(stack.srv, { title: "другой", todos: [{ id: "3", content: "три", status: "completed" }] });
    await p.evaluate(() => window.openKanban());
    await p.waitForSelector("#kbModal:not(.hidden) .kcard");
    await p.click("#kbClose");
    await p.evaluate((id) => window.openChat(id), other.id);
    await k.openedChat(p, other.id);
    await p.evaluate(() => window.renderTodos());
    await p.waitForTimeout(400);
    assert.equal((await b.board(stack.srv, c.id)).cards[0].column, "backlog");

    // Back on the first chat: a card sent while a turn runs goes to the queue.
    await p.evaluate((id) => window.openChat(id), c.id);
    await k.openedChat(p, c.id);
    await k.typeAndSend(p, "долгий ответ");
    await p.waitForFunction(() => window.__qyxState.streaming || Object.keys(window.__qyxState.streams).length);
    await p.evaluate(() => window.openKanban());
    await p.waitForSelector("#kbModal:not(.hidden) .kcard");
    await p.click('#kbBoard .kcard[data-id="k3"] .kcard-acts button[title="Отправить в чат"]');
    await k.waitToast(p, "Чат занят — карточка в очереди");
    assert.equal(await b.visible(p, "kbModal"), false);
    assert.deepEqual(await p.evaluate(() => window.__qyxState.queue.map((x) => x.text)), ["Шаг три"]);
    await ctx.close();
  });
});

describe("project map", () => {
  const todos = [
    { id: "p", content: "Родитель", status: "completed" },
    { id: "c1", content: "Ребёнок один", status: "in_progress", parent_id: "p", note: "смотрю", est_tokens: 1200 },
    { id: "c2", content: "Ребёнок два", status: "completed", parent_id: "p" },
    { id: "z", content: "Отменено", status: "cancelled" },
  ];
  const rows = (p) => p.$$eval("#todoList .todo-node", (ns) => ns.map((n) => {
    const row = n.querySelector(":scope > .todo-row");
    return n.className.replace("todo-node ", "") + " | " + (row ? row.querySelector(".todo-text").textContent : "-");
  }));

  test("progress, chip, hidden closed items, parent_id cycles, the remembered setting and its reset", async () => {
    const c = await b.importChat(stack.srv, { title: "план", todos });
    await k.reset(stack.llm, [k.text("ок")]);
    const { ctx, page: p } = await k.openTurnPage(stack, { chat: c.id });
    await p.waitForFunction(() => document.getElementById("todoChip").textContent === "☑ 3/4");
    assert.equal(await p.$eval("#todoChip", (x) => x.title), "Карта проекта: 3 из 4 · открыть");
    await p.click("#todoChip");
    await p.waitForSelector("#todoModal:not(.hidden)");
    const head = await p.evaluate(() => ({
      progress: document.getElementById("todoProgressText").textContent,
      width: document.getElementById("todoProgressFill").style.width,
      counts: document.getElementById("todoCounts").textContent,
      sub: document.getElementById("todoSubtitle").textContent,
      toggle: document.getElementById("todoToggleDone").textContent,
      info: document.getElementById("todoHiddenInfo").textContent,
      more: document.querySelector("#todoList .todo-more").textContent,
    }));
    assert.deepEqual(head, {
      progress: "3 / 4 · 75%", width: "75%", counts: "○ 0  ◐ 1  ✓ 2  ✗ 1", sub: "Сейчас: Ребёнок один",
      toggle: "Показать завершённые (3)", info: "завершённые скрыты — это состояние запоминается", more: "Показать завершённые (3)",
    });
    // The completed parent has no row; its open child shows under it.
    assert.deepEqual(await rows(p), ["depth-0 st-completed | -", "depth-1 st-in_progress | Ребёнок один↳ смотрю", "depth-1 st-completed | -", "depth-0 st-cancelled | -"]);
    assert.equal(await p.$eval("#todoList .todo-est", (x) => x.textContent), "~1200 ток");

    await p.click("#todoList .todo-more");
    assert.equal(await p.evaluate((id) => localStorage.getItem("qyx.todoDone." + id), c.id), "1");
    assert.deepEqual((await rows(p)).map((r) => r.split(" | ")[1]), ["Родитель", "Ребёнок один↳ смотрю", "Ребёнок два", "Отменено"]);
    assert.equal(await p.$eval("#todoToggleDone", (x) => x.textContent), "Скрыть завершённые (3)");
    await p.screenshot({ path: h.screenshotPath("../31/project-map.png") });

    // The setting survives a reload.
    await p.reload();
    await k.openedChat(p, c.id);
    await p.waitForFunction(() => document.getElementById("todoChip").textContent === "☑ 3/4");
    await p.click("#todoChip");
    assert.equal((await rows(p)).length, 4);
    assert.ok(!(await rows(p)).some((r) => r.endsWith("| -")));
    // A new prompt hides the closed items again.
    await p.click("#todoClose");
    await k.typeAndSend(p, "ещё");
    await k.turnOver(p);
    assert.equal(await p.evaluate((id) => localStorage.getItem("qyx.todoDone." + id), c.id), "0");

    // Items in a parent_id cycle are drawn, each once, the cycle broken at its first repeat.
    await p.evaluate(() => window.renderTodos([
      { id: "a", content: "А", status: "pending", parent_id: "b" },
      { id: "b", content: "Б", status: "pending", parent_id: "a" },
      { id: "s", content: "Сам себе", status: "pending", parent_id: "s" },
      { content: "без id", status: "странный" },
    ]));
    assert.deepEqual(await rows(p), ["depth-0 st-pending | А", "depth-1 st-pending | Б", "depth-0 st-pending | Сам себе", "depth-0 st-pending | без id"]);

    // An empty list.
    await p.evaluate(() => window.renderTodos([]));
    assert.equal(await p.$eval("#todoList", (x) => x.textContent), "Плана пока нет — агент создаст карту, когда начнёт работу.");
    assert.equal(await p.$eval("#todoProgressText", (x) => x.textContent), "0 / 0 · 0%");
    await ctx.close();
  });

  test("a chat without todos hides the chip", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page: p } = await k.openTurnPage(stack, { chat: c.id });
    assert.ok(await p.$eval("#todoChip", (x) => x.classList.contains("hidden")));
    await ctx.close();
  });
});
