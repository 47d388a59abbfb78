// The prompt queue: queued prompts, their dock and their draining after a turn.
import { curId, lsGet, state, api, chatPath, lsSet, toast, errText, $, el, W, late, provide } from "./kit.js";
import { setInputValue, renderAttach } from "./composer.js";

// ------------------------------------------------------------------ prompt queue
const queueKey = (id) => "qyx.queue." + (id || "new");
function qid() {
  let r = "";
  for (let i = 0; i < 4; i++) r += Math.floor(Math.random() * 36).toString(36);
  return "q" + Date.now().toString(36) + r;
}
function normItem(x, chat) {
  const o = x && typeof x === "object" ? x : {};
  return { id: typeof o.id === "string" && o.id ? o.id : qid(), text: String(o.text ?? ""),
    images: Array.isArray(o.images) ? o.images.slice() : [], force: o.force === true,
    created_at: String(o.created_at ?? ""), chat: String(o.chat ?? chat ?? "") };
}
let queueTimer = null;
let queueFor = null;
function queueLoad() {
  const id = curId();
  queueFor = id;
  let list = [];
  try { list = JSON.parse(lsGet(queueKey(id)) || "[]"); } catch (e) { list = []; }
  state.queue = (Array.isArray(list) ? list : []).map((x) => normItem(x, id));
  renderQueue();
  if (!id) return;
  api(chatPath(id, "/queue")).then((ans) => {
    if (curId() !== id) return;
    const items = ans && Array.isArray(ans.items) ? ans.items : [];
    if (items.length) {
      state.queue = items.map((x) => normItem(x, id));
      writeLocalQueue(id);
      renderQueue();
      if (!(state.current && state.current.active)) queueKickAfterFinal(id, 1500);
    } else if (state.queue.length) {
      putQueue(id, state.queue);
    }
  }).catch(() => { /* the local copy stays in use */ });
}
function writeLocalQueue(id) {
  const ok = lsSet(queueKey(id), JSON.stringify(state.queue));
  if (!ok) {
    if (!state.queueQuotaWarned) toast("⚠️ Большие картинки не влезли в localStorage — очередь сохранена на сервере");
    state.queueQuotaWarned = true;
  } else state.queueQuotaWarned = false;
}
function putQueue(id, items) {
  const body = { items: items.map((q) => ({ text: q.text, images: q.images, force: q.force, created_at: q.created_at })) };
  return api(chatPath(id, "/queue"), { method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) })
    .catch((e) => {
      if (!state.queueServerWarned) toast("⚠️ Очередь не синхронизирована с сервером: " + errText(e));
      state.queueServerWarned = true;
    });
}
function queueSave() {
  const id = curId();
  writeLocalQueue(id);
  renderQueueBadge();
  clearTimeout(queueTimer);
  if (!id) return;
  queueTimer = setTimeout(() => { if (curId() === id) putQueue(id, state.queue); }, 300);
}
function enqueueItem(text, images) {
  state.queue.push(normItem({ text: text, images: images || [], created_at: new Date().toISOString() }, curId()));
  queueSave();
  renderQueue();
}
function renderQueueBadge() {
  const b = $("queueBadge");
  if (b) {
    b.textContent = "⏳" + state.queue.length;
    b.classList.toggle("hidden", !state.queue.length);
  }
  const qb = $("queueBar");
  if (qb) qb.classList.add("hidden");
}
function renderQueue() {
  renderQueueBadge();
  renderQueueList();
  queuePreviewSync();
}
function queueDock() {
  let d = $("queueDock");
  const t = document.querySelector("#messages .messages-inner");
  if (!t) return d;
  if (!d) { d = el("div", "queue-dock"); d.id = "queueDock"; }
  if (d.parentNode !== t || d !== t.lastElementChild) t.appendChild(d);
  return d;
}
function placeQueueDock() {
  const d = $("queueDock");
  if (d && d.parentNode && d !== d.parentNode.lastElementChild) d.parentNode.appendChild(d);
}
function queuedBubble(q) {
  const row = el("div", "msg user queued-msg");
  row.dataset.qid = q.id;
  const b = el("div", "bubble md");
  b.innerHTML = W.md(q.text);
  row.appendChild(b);
  if (q.images.length) {
    const box = el("div", "msg-images");
    for (const src of q.images) { const i = document.createElement("img"); i.src = src.startsWith("/api/") ? state.server + src : src; i.alt = "image"; box.appendChild(i); }
    row.appendChild(box);
  }
  const acts = el("div", "msg-actions");
  acts.appendChild(el("span", "queued-tag", "в очереди"));
  const edit = el("button", "ghost act", "✎");
  edit.title = "Редактировать сообщение";
  const now = el("button", "ghost act", "▶");
  now.title = "Отправить прямо сейчас";
  edit.addEventListener("click", (e) => { e.stopPropagation(); editQueued(row, q.id); });
  now.addEventListener("click", (e) => { e.stopPropagation(); const i = state.queue.findIndex((x) => x.id === q.id); if (i >= 0) sendQueuedNow(i); });
  acts.appendChild(edit);
  acts.appendChild(now);
  row.appendChild(acts);
  return row;
}
function editQueued(row, id) {
  const q = state.queue.find((x) => x.id === id);
  if (!q) return;
  const b = row.querySelector(".bubble");
  const ta = el("textarea", "text queued-edit");
  ta.rows = 3;
  ta.value = q.text;
  const ok = el("button", "ghost act", "✓");
  ok.title = "Сохранить";
  const no = el("button", "ghost act", "✕");
  no.title = "Отмена";
  const box = el("div", "queued-editor");
  box.append(ta, ok, no);
  b.replaceWith(box);
  const redraw = () => { const n = queuedBubble(state.queue.find((x) => x.id === id) || q); row.replaceWith(n); };
  const save = () => { q.text = ta.value; queueSave(); renderQueueList(); redraw(); };
  ok.addEventListener("click", save);
  no.addEventListener("click", redraw);
  ta.addEventListener("keydown", (e) => {
    if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); redraw(); }
    else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) { e.preventDefault(); save(); }
  });
  ta.focus();
}
function queuePreviewSync() {
  const dock = queueDock();
  if (!dock) return;
  const ids = new Set(state.queue.filter((q) => q.text || q.images.length).map((q) => q.id));
  dock.querySelectorAll(".queued-msg").forEach((n) => { if (!ids.has(n.dataset.qid)) n.remove(); });
  for (const q of state.queue) {
    if (!ids.has(q.id) || dock.querySelector('.queued-msg[data-qid="' + CSS.escape(q.id) + '"]')) continue;
    dock.appendChild(queuedBubble(q));
  }
  // Keep the dock's order the queue's order.
  for (const q of state.queue) {
    const n = dock.querySelector('.queued-msg[data-qid="' + CSS.escape(q.id) + '"]');
    if (n) dock.appendChild(n);
  }
}
function moveQueued(from, to) {
  if (from === to || from < 0 || to < 0 || from >= state.queue.length || to >= state.queue.length) return;
  const [it] = state.queue.splice(from, 1);
  state.queue.splice(to, 0, it);
  queueSave();
  renderQueue();
}
function removeQueued(i) {
  state.queue.splice(i, 1);
  queueSave();
  renderQueue();
}
function renderQueueList() {
  const list = $("queueList");
  const cnt = $("queueCount");
  if (cnt) cnt.textContent = String(state.queue.length);
  if (!list) return;
  list.textContent = "";
  if (!state.queue.length) { list.appendChild(el("div", "hint", "Очередь пуста")); return; }
  state.queue.forEach((q, i) => {
    const row = el("div", "queue-row");
    row.draggable = true;
    row.dataset.index = String(i);
    const grip = el("span", "grip", "⠿");
    grip.title = "Перетащить";
    const ta = el("textarea", "text");
    ta.placeholder = "Текст промпта…";
    ta.value = q.text;
    const fit = () => { ta.style.height = "auto"; ta.style.height = Math.max(64, Math.min(240, ta.scrollHeight)) + "px"; };
    ta.addEventListener("input", () => { q.text = ta.value; fit(); queueSave(); const n = document.querySelector('.queued-msg[data-qid="' + CSS.escape(q.id) + '"] .bubble'); if (n) n.innerHTML = W.md(q.text); });
    const btn = (label, title, fn) => { const b = el("button", "ghost small", label); b.title = title; b.addEventListener("click", fn); return b; };
    row.append(grip, el("span", "qnum", String(i + 1)), ta,
      btn("↑", "Выше", () => moveQueued(i, i - 1)), btn("↓", "Ниже", () => moveQueued(i, i + 1)),
      btn("▶", "Отправить сейчас", () => sendQueuedNow(i)), btn("✕", "Удалить", () => removeQueued(i)));
    row.addEventListener("dragstart", (e) => { state.qDrag = i; if (e.dataTransfer) { e.dataTransfer.setData("text/plain", String(i)); e.dataTransfer.effectAllowed = "move"; } });
    row.addEventListener("dragover", (e) => e.preventDefault());
    row.addEventListener("drop", (e) => {
      e.preventDefault();
      const from = state.qDrag !== null && state.qDrag !== undefined ? state.qDrag : Number(e.dataTransfer && e.dataTransfer.getData("text/plain"));
      state.qDrag = null;
      moveQueued(from, i);
    });
    list.appendChild(row);
    requestAnimationFrame(fit);
  });
}
function openQueue() { renderQueueList(); $("queueModal").classList.remove("hidden"); }
function takeQueued(i) {
  const [q] = state.queue.splice(i, 1);
  queueSave();
  renderQueue();
  $("queueModal").classList.add("hidden");
  setInputValue(q.text);
  state.pendingImages = q.images.slice();
  renderAttach();
  return late.send();
}
function flagsBusy() {
  const c = state.current;
  return !!(c && (c.active || c.pending || c.can_resume));
}
function sendQueuedNow(i) {
  const id = curId();
  if (late.streamOf(id) || state.streaming || flagsBusy()) {
    toast("Чат занят — сообщение останется в очереди и отправится после ответа");
    return;
  }
  takeQueued(i);
}
function drainQueue() {
  if (state.streaming || !state.queue.length || !curId()) return;
  if (flagsBusy()) { toast("Сначала завершите или возобновите текущий ход — очередь не вставляется до финального ответа"); return; }
  const q = state.queue[0];
  if (q.chat && q.chat !== curId()) return;
  takeQueued(0);
}
let kickTimer = null;
function queueKickAfterFinal(chatId, delay) {
  clearTimeout(kickTimer);
  kickTimer = setTimeout(async () => {
    if (curId() !== chatId || state.streaming || flagsBusy()) return;
    let m;
    try { m = await api(chatPath(chatId, "/meta")); } catch (e) { return; }
    if (!m || m.active || m.pending || m.can_resume || curId() !== chatId || state.streaming) return;
    if (!state.queue.length) return;
    toast("Финальный ответ готов — отправляю следующее из очереди");
    drainQueue();
  }, delay === undefined ? 1200 : delay);
}
// A turn that ended without its final answer: what was cut is no answer, and what the queue
// waits for is the user's next step.
function queueReadyNotice(resumable) {
  if (!state.queue.length) return;
  toast("Ответ не завершён. В очереди " + state.queue.length +
    (resumable ? " — продолжите ход кнопкой ⟳ или отправьте следующее вручную." : " — отправьте следующее вручную."));
}
function onQueueForced(d) {
  const t = String(d.text ?? "").trim();
  const i = state.queue.findIndex((q) => q.force && q.text.trim() === t);
  if (i >= 0) { state.queue.splice(i, 1); queueSave(); renderQueue(); }
  W.addWorkStep((function () { const s = el("div", "wnote"); s._noteText = "⚡ Принудительное сообщение отправлено агенту: " + t.slice(0, 180); s.textContent = s._noteText; return s; })(), "note");
}

provide({ openQueue });

export { queueLoad, renderQueue, queueKickAfterFinal, queueSave, enqueueItem, renderQueueList,
  queuePreviewSync, placeQueueDock, sendQueuedNow, openQueue, drainQueue, queueReadyNotice,
  onQueueForced };
