// Helpers of the board and chat-action tests: chats with boards and todo lists in the real
// server, and the page's windows of this area.
"use strict";
const k = require("./turn_kit");

const board = (srv, id) => k.srvCall(srv, "GET", "/api/chats/" + id + "/kanban");
const putBoard = (srv, id, b) => k.srvCall(srv, "PUT", "/api/chats/" + id + "/kanban", b);
const chat = (srv, id) => k.srvCall(srv, "GET", "/api/chats/" + id);

// A chat through the import, with the given messages and todo list stored as a document has them.
async function importChat(srv, fields) {
  const t = new Date().toISOString().replace("Z", "+00:00");
  const doc = Object.assign({ title: "", project_path: "", messages: [], tool_events: [] }, fields, { id: "00000000", created_at: t, updated_at: t });
  return k.srvCall(srv, "POST", "/api/chats/import", { chat: doc });
}

// A todo_write call of the fake model followed by a short answer: the real turn stores the list.
const todoTurn = (todos, answer) => [k.toolCall("todo_write", { todos, replace: true }), k.text(answer || "план обновлён")];

// Every request of the page whose path matches `re`, as "METHOD path".
function recordRequests(page, re) {
  const seen = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (re.test(u.pathname)) seen.push(r.method() + " " + u.pathname + u.search);
  });
  return seen;
}

// Answers the page's dialogs with `answer(dialog)` (a text, true, or false), recording them.
function handleDialogs(page, answer) {
  const seen = [];
  page.removeAllListeners("dialog");
  page.on("dialog", async (d) => {
    seen.push({ type: d.type(), message: d.message(), value: d.defaultValue() });
    const a = answer(d);
    if (a === false || a === null || a === undefined) await d.dismiss().catch(() => {});
    else await d.accept(typeof a === "string" ? a : undefined).catch(() => {});
  });
  return seen;
}

const menu = async (page, act) => {
  await page.click("#moreChip");
  await page.click('#moreMenu [data-act="' + act + '"]');
};
const visible = (page, id) => page.$eval("#" + id, (m) => !m.classList.contains("hidden"));
const cardsIn = (page) => page.$$eval("#kbBoard .kcol", (cols) => Object.fromEntries(cols.map((c) => [c.dataset.col, [...c.querySelectorAll(".kcard .kcard-t")].map((t) => t.textContent)])));

// Resolves once a request the page starts now has been seen here: the page's requests are seen
// in the order it starts them, so every request it started before has been seen too.
async function requestsSeen(page) {
  const mark = "/icon.svg?seen=" + Math.random().toString(36).slice(2);
  const seen = page.waitForRequest((r) => r.url().endsWith(mark));
  await page.evaluate((m) => { fetch(m).catch(() => {}); }, mark);
  await seen;
}

// Ends the editing of a board card's title, if one is being edited, once its save has been
// answered.
async function endEditing(page) {
  const saved = page.waitForResponse((r) => r.url().endsWith("/kanban") && r.request().method() === "PUT");
  saved.catch(() => {});
  const editing = await page.evaluate(() => {
    const a = document.activeElement;
    if (!a || !a.classList.contains("kcard-t")) return false;
    a.blur();
    return true;
  });
  if (editing) await saved;
}

module.exports = { board, putBoard, chat, importChat, todoTurn, recordRequests, handleDialogs, menu, visible, cardsIn, requestsSeen, endEditing };
