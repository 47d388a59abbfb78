// The chat's kanban board, its project map and the todo chip.
import { W, $, state, curId, toast, api, chatPath, errText, el, lsGet, lsSet } from "./kit.js";

const has = (name) => typeof W[name] === "function";
const show = (id) => { const m = $(id); if (m) m.classList.remove("hidden"); };
const hide = (id) => { const m = $(id); if (m) m.classList.add("hidden"); };
const isShown = (id) => { const m = $(id); return !!m && !m.classList.contains("hidden"); };
const lastPart = (p) => String(p || "").split(/[\\/]/).filter((s) => s !== "").pop() || "";
const chatBusy = () => !!((has("currentStream") && W.currentStream()) || state.streaming || (state.current && state.current.active));
// A body that is not JSON counts as an answer without `error`.
const jsonOr = (text) => { try { return JSON.parse(text); } catch (e) { return null; } };

// ================================================================ kanban board
const DEFAULT_COLUMNS = [
  { id: "backlog", title: "Бэклог" }, { id: "doing", title: "В работе" },
  { id: "review", title: "Проверка" }, { id: "done", title: "Готово" },
];
let kanbanOpen = false;
let dragCard = null;
function newId() {
  try { if (window.crypto && crypto.randomUUID) return crypto.randomUUID(); } catch (e) { /* below */ }
  return Date.now() + "-" + Math.random().toString(16).slice(2, 10);
}
function kbNormalize(raw) {
  const b = raw && typeof raw === "object" && !Array.isArray(raw) ? Object.assign({}, raw) : {};
  if (!Array.isArray(b.columns) || !b.columns.length) b.columns = DEFAULT_COLUMNS.map((c) => Object.assign({}, c));
  if (!Array.isArray(b.cards)) b.cards = [];
  const first = b.columns[0] && b.columns[0].id;
  b.cards = b.cards.filter((c) => c && typeof c === "object" && !Array.isArray(c)).map((c0) => {
    const c = Object.assign({}, c0);
    if (c.id === undefined || c.id === null || c.id === "") c.id = newId();
    if (c.column === undefined || c.column === null || c.column === "") c.column = first;
    if (typeof c.note !== "string") c.note = "";
    return c;
  });
  return b;
}
const board = () => (state.kanban ? state.kanban.board : null);
const cardOf = (id) => { const b = board(); return b ? b.cards.find((c) => String(c.id) === String(id)) : null; };

async function openKanban() {
  const id = curId();
  if (!id) { toast("Откройте чат"); return; }
  let raw;
  try { raw = await api(chatPath(id, "/kanban")); } catch (e) { toast("Ошибка: " + errText(e)); return; }
  const b = kbNormalize(raw);
  state.kanban = { chat: id, board: b };
  if (JSON.stringify(b) !== JSON.stringify(raw)) saveKanban();
  kanbanOpen = true;
  renderKanban();
  show("kbModal");
}
async function saveKanban() {
  const k = state.kanban;
  if (!k) return false;
  try {
    await api(chatPath(k.chat, "/kanban"), { method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify(k.board) });
    return true;
  } catch (e) {
    // The board stays on screen as edited; the next change tries again.
    toast("Ошибка сохранения: " + errText(e));
    return false;
  }
}
function renderKanban() {
  const root = $("kbBoard");
  const b = board();
  if (!root || !b) return;
  root.textContent = "";
  for (const col of b.columns) {
    const cid = col && col.id;
    const box = el("div", "kcol");
    box.dataset.col = String(cid);
    const cards = b.cards.filter((c) => c.column === cid);
    const head = el("div", "kcol-head");
    head.appendChild(el("span", "kcol-title", (col && col.title) || cid));
    head.appendChild(el("span", "kcount", String(cards.length)));
    const add = el("button", "ghost small kadd", "＋");
    add.title = "Новая карточка";
    add.addEventListener("click", () => kbAdd(cid));
    head.appendChild(add);
    box.appendChild(head);
    const list = el("div", "kcol-cards");
    for (const c of cards) list.appendChild(kbCardEl(c));
    box.appendChild(list);
    box.addEventListener("dragover", (e) => { if (dragCard === null) return; e.preventDefault(); box.classList.add("drop"); });
    box.addEventListener("dragleave", (e) => { if (!box.contains(e.relatedTarget)) box.classList.remove("drop"); });
    box.addEventListener("drop", (e) => {
      e.preventDefault();
      box.classList.remove("drop");
      const c = cardOf(dragCard);
      dragCard = null;
      if (!c || c.column === cid) return;
      c.column = cid;
      c.moved_at = new Date().toISOString();
      renderKanban();
      saveKanban();
    });
    root.appendChild(box);
  }
}
function kbCardEl(c) {
  const card = el("div", "kcard" + (c.column === "done" ? " done" : ""));
  card.draggable = true;
  card.dataset.id = String(c.id);
  card.addEventListener("dragstart", (e) => {
    dragCard = String(c.id);
    try { e.dataTransfer.setData("text/plain", String(c.id)); e.dataTransfer.effectAllowed = "move"; } catch (x) { /* some views refuse */ }
  });
  card.addEventListener("dragend", () => { dragCard = null; });
  const t = el("div", "kcard-t", c.title == null ? "" : String(c.title));
  t.contentEditable = "true";
  t.spellcheck = false;
  t.addEventListener("input", () => { c.title = t.textContent; });
  t.addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); t.blur(); } });
  t.addEventListener("blur", () => saveKanban());
  card.appendChild(t);
  const note = el("div", "kcard-note");
  paintNote(note, c);
  note.addEventListener("dblclick", () => kbInlineNote(c, note));
  card.appendChild(note);
  const row = el("div", "kcard-acts");
  const act = (label, title, fn) => {
    const b = el("button", "ghost small", label);
    b.title = title;
    b.addEventListener("click", (e) => { e.stopPropagation(); fn(); });
    row.appendChild(b);
  };
  act("←", "Левее", () => kbMove(c, -1));
  act("✎", "Редактировать описание", () => kbInlineNote(c, note));
  act("➤", "Отправить в чат", () => kbSendToChat(c));
  act("✕", "Удалить", () => kbDel(c));
  act("→", "Правее", () => kbMove(c, 1));
  card.appendChild(row);
  return card;
}
function paintNote(note, c) {
  note.textContent = "";
  if (String(c.note || "").trim()) {
    note.classList.remove("empty");
    note.innerHTML = W.md(c.note);
  } else {
    note.classList.add("empty");
    note.textContent = "двойной клик — описание (markdown)";
  }
}
function kbInlineNote(c, note) {
  if (note.querySelector(".kcard-edit")) return;
  note.textContent = "";
  const box = el("div", "kcard-edit");
  const ta = el("textarea", "text");
  ta.rows = 6;
  ta.value = c.note || "";
  ta.placeholder = "Описание в markdown: **жирный**, списки, таблицы, ```код```";
  const ok = el("button", "ghost small", "✓");
  ok.title = "Сохранить (Ctrl+Enter)";
  const no = el("button", "ghost small", "✕");
  no.title = "Отмена (Esc)";
  const save = () => { c.note = ta.value; paintNote(note, c); saveKanban(); };
  const cancel = () => paintNote(note, c);
  ok.addEventListener("click", (e) => { e.stopPropagation(); save(); });
  no.addEventListener("click", (e) => { e.stopPropagation(); cancel(); });
  ta.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) { e.preventDefault(); save(); }
    // Escape drops the edit only; the board window stays open.
    else if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); cancel(); }
  });
  ta.addEventListener("dblclick", (e) => e.stopPropagation());
  box.appendChild(ta);
  const btns = el("div", "row");
  btns.appendChild(ok);
  btns.appendChild(no);
  box.appendChild(btns);
  note.appendChild(box);
  ta.focus();
}
function kbAdd(col) {
  const b = board();
  if (!b) return;
  const c = { id: newId(), title: "Новая карточка", note: "", column: col };
  b.cards.push(c);
  renderKanban();
  saveKanban();
  const t = document.querySelector('#kbBoard .kcard[data-id="' + CSS.escape(String(c.id)) + '"] .kcard-t');
  if (t) {
    t.focus();
    const r = document.createRange();
    r.selectNodeContents(t);
    const s = window.getSelection();
    s.removeAllRanges();
    s.addRange(r);
  }
}
function kbMove(c, dir) {
  const b = board();
  if (!b) return;
  const ids = b.columns.map((x) => x && x.id);
  const i = ids.indexOf(c.column);
  const j = Math.max(0, Math.min(ids.length - 1, (i < 0 ? 0 : i) + dir));
  c.column = ids[j];
  renderKanban();
  saveKanban();
}
function kbDel(c) {
  const b = board();
  if (!b) return;
  b.cards = b.cards.filter((x) => x !== c);
  renderKanban();
  saveKanban();
}
function kbSendToChat(c) {
  const title = String(c.title ?? "").trim();
  const note = String(c.note ?? "").trim();
  const text = note ? title + "\n\n" + note : title;
  if (!text) return;
  hide("kbModal");
  kanbanOpen = false;
  if (chatBusy()) {
    if (has("enqueueItem")) W.enqueueItem(text, []);
    toast("Чат занят — карточка в очереди");
    return;
  }
  const input = $("input");
  if (input) input.value = text;
  W.send();
}
// Cards linked to todo items follow the items' progress, on the board of the open chat only.
function kbSyncTodos(todos) {
  const k = state.kanban;
  if (!kanbanOpen || !k || k.chat !== curId() || !k.board.cards.length) return;
  const byId = new Map();
  for (const t of todos || []) if (t && t.id !== undefined && t.id !== null) byId.set(String(t.id), t);
  let moved = false;
  for (const c of k.board.cards) {
    if (c.todo_id === undefined || c.todo_id === null) continue;
    const t = byId.get(String(c.todo_id));
    if (!t) continue;
    const st = todoStatus(t);
    if (st === "completed" && c.column !== "done") { c.column = "done"; moved = true; }
    else if (st === "in_progress" && c.column === "backlog") { c.column = "doing"; moved = true; }
  }
  if (moved) { renderKanban(); saveKanban(); }
}

// ================================================================ project map and todo chip
const MARKS = { pending: "○", in_progress: "◐", completed: "✓", cancelled: "✗" };
function todoStatus(t) {
  const s = t && t.status;
  return s === "in_progress" || s === "completed" || s === "cancelled" ? s : "pending";
}
const isClosed = (t) => { const s = todoStatus(t); return s === "completed" || s === "cancelled"; };
const todoText = (t) => String((t && (t.content ?? t.text)) ?? "");
const todosOf = () => (state.current && Array.isArray(state.current.todos) ? state.current.todos : []);
const doneKey = (id) => "qyx.todoDone." + id;
const doneVisible = () => { const id = curId(); return !!id && lsGet(doneKey(id)) === "1"; };

function renderTodos(list) {
  const todos = (Array.isArray(list) ? list : todosOf()).filter((t) => t && typeof t === "object");
  kbSyncTodos(todos);
  const counts = { pending: 0, in_progress: 0, completed: 0, cancelled: 0 };
  for (const t of todos) counts[todoStatus(t)]++;
  const closed = counts.completed + counts.cancelled;
  const total = todos.length;
  const pct = total ? Math.round((closed * 100) / total) : 0;
  const current = todos.find((t) => todoStatus(t) === "in_progress");
  const fill = $("todoProgressFill");
  if (fill) fill.style.width = pct + "%";
  $("todoProgressText").textContent = closed + " / " + total + " · " + pct + "%";
  const cnt = ["○ " + counts.pending, "◐ " + counts.in_progress, "✓ " + counts.completed];
  if (counts.cancelled) cnt.push("✗ " + counts.cancelled);
  $("todoCounts").textContent = cnt.join("  ");
  $("todoSubtitle").textContent = current ? "Сейчас: " + todoText(current) : "план и прогресс этого чата";
  const visible = doneVisible();
  $("todoToggleDone").textContent = (visible ? "Скрыть" : "Показать") + " завершённые" + (closed ? " (" + closed + ")" : "");
  $("todoHiddenInfo").textContent = !visible && closed ? "завершённые скрыты — это состояние запоминается" : "";
  const root = $("todoList");
  root.textContent = "";
  if (!total) {
    root.appendChild(el("div", "todo-empty hint", "Плана пока нет — агент создаст карту, когда начнёт работу."));
    return;
  }
  const ids = new Set(todos.map((t) => (t.id === undefined || t.id === null ? null : String(t.id))));
  const parentOf = (t) => {
    const p = t.parent_id;
    if (p === undefined || p === null || p === "") return null;
    const ps = String(p);
    return ids.has(ps) && ps !== String(t.id) ? ps : null;
  };
  const children = new Map();
  for (const t of todos) {
    const p = parentOf(t);
    if (p === null) continue;
    if (!children.has(p)) children.set(p, []);
    children.get(p).push(t);
  }
  const drawn = new Set();
  const node = (t, depth) => {
    drawn.add(t);
    const st = todoStatus(t);
    const n = el("div", "todo-node depth-" + depth + " st-" + st);
    if (visible || !isClosed(t)) {
      const row = el("div", "todo-row");
      row.appendChild(el("span", "todo-mark", MARKS[st]));
      const body = el("span", "todo-text", todoText(t));
      if (t.note) body.appendChild(el("span", "todo-note", "↳ " + String(t.note)));
      row.appendChild(body);
      if (t.est_tokens !== undefined && t.est_tokens !== null && t.est_tokens !== "") row.appendChild(el("span", "todo-est", "~" + t.est_tokens + " ток"));
      row.appendChild(el("span", "todo-id", t.id === undefined || t.id === null ? "" : String(t.id)));
      n.appendChild(row);
    }
    // An item already drawn ends the walk: that is where a parent_id cycle closes.
    for (const ch of children.get(String(t.id)) || []) if (!drawn.has(ch)) n.appendChild(node(ch, depth + 1));
    return n;
  };
  const reachable = new Set();
  const reach = (t) => {
    if (reachable.has(t)) return;
    reachable.add(t);
    for (const ch of children.get(String(t.id)) || []) reach(ch);
  };
  for (const t of todos) if (parentOf(t) === null) reach(t);
  const byId = new Map();
  for (const t of todos) if (!byId.has(String(t.id))) byId.set(String(t.id), t);
  // An item whose parent chain never reaches a root hangs on a cycle: the chain is followed up
  // to its first repeat, and the item met again there is drawn as a root.
  const cycleRoot = (t) => {
    const seen = new Set([t]);
    let cur = t;
    for (;;) {
      const p = byId.get(parentOf(cur));
      if (!p || seen.has(p)) return p || cur;
      seen.add(p);
      cur = p;
    }
  };
  for (const t of todos) {
    if (drawn.has(t)) continue;
    if (parentOf(t) === null) root.appendChild(node(t, 0));
    else if (!reachable.has(t)) { const r = cycleRoot(t); if (!drawn.has(r)) root.appendChild(node(r, 0)); }
  }
  if (!visible && closed) {
    const b = el("button", "ghost small todo-more", "Показать завершённые (" + closed + ")");
    b.addEventListener("click", () => setTodoDoneVisible(true));
    root.appendChild(b);
  }
}
function setTodoDoneVisible(on) {
  const id = curId();
  if (!id) return;
  lsSet(doneKey(id), on ? "1" : "0");
  renderTodos();
}
function setTodoChip() {
  const chip = $("todoChip");
  if (!chip) return;
  const todos = todosOf().filter((t) => t && typeof t === "object");
  if (!state.current || !todos.length) { chip.classList.add("hidden"); return; }
  const closed = todos.filter(isClosed).length;
  chip.classList.remove("hidden");
  chip.textContent = "☑ " + closed + "/" + todos.length;
  chip.title = "Карта проекта: " + closed + " из " + todos.length + " · открыть";
}
function openTodos() {
  if (!state.current) return;
  renderTodos();
  show("todoModal");
}

export { has, show, hide, isShown, lastPart, chatBusy, jsonOr, kbNormalize, openKanban, saveKanban,
  renderKanban, kbAdd, kbCardEl, kbInlineNote, kbMove, kbSendToChat, kbDel, kbSyncTodos, todoStatus,
  doneVisible, renderTodos, setTodoDoneVisible, setTodoChip, openTodos };
