// The chat actions (export, copy, duplicate, fork, regenerate, clean-up), the project chip and
// folder, the code search and the top bar's menu, with the bindings of these and the board.
import { state, chatPath, enc, curId, toast, errText, post, W, api, $, el } from "./kit.js";
import { hide, chatBusy, jsonOr, has, lastPart, show, openKanban, setTodoDoneVisible, doneVisible,
  openTodos, setTodoChip, isShown, renderTodos, kbNormalize, renderKanban, kbCardEl, kbInlineNote,
  kbAdd, kbMove, kbDel, kbSendToChat, kbSyncTodos, saveKanban, todoStatus } from "./board.js";

// ================================================================ chat actions
function chatById(id) {
  if (state.current && state.current.id === id) return state.current;
  return (state.chats || []).find((c) => c && c.id === id) || { id };
}
// The title as a file name: runs of characters no file system takes become "_".
const exportName = (title, fmt) => String(title || "chat").replace(/[\\/:*?"<>|]+/g, "_") + "." + fmt;
async function fetchExport(id, fmt) {
  const r = await fetch(state.server + chatPath(id, "/export?format=" + enc(fmt)));
  if (!r.ok) {
    const t = await r.text().catch(() => "");
    throw new Error(t || r.statusText || "HTTP " + r.status);
  }
  return r;
}
function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 2000);
}
async function exportChat(fmt, chat) {
  const id = typeof chat === "string" ? chat : chat && chat.id ? chat.id : curId();
  if (!id) { toast("Откройте чат"); return; }
  const c = typeof chat === "object" && chat ? chat : chatById(id);
  const name = exportName(c.title, fmt);
  try {
    const r = await fetchExport(id, fmt);
    const blob = fmt === "zip"
      ? new Blob([await r.arrayBuffer()], { type: "application/zip" })
      : new Blob([await r.text()], { type: (fmt === "json" ? "application/json" : "text/markdown") + ";charset=utf-8" });
    download(blob, name);
    hide("exportModal");
    toast("Экспорт: " + name);
  } catch (e) {
    toast("Экспорт: " + errText(e));
  }
}
async function forkChat(chat) {
  const id = typeof chat === "string" ? chat : chat && chat.id ? chat.id : curId();
  if (!id) { toast("Откройте чат"); return; }
  try {
    const ans = await post(chatPath(id, "/fork"), {});
    hide("exportModal");
    await W.loadChats();
    await W.openChat(ans.id);
    toast("Копия: " + String(ans.title ?? ""));
  } catch (e) {
    toast("Дублирование: " + errText(e));
  }
}
async function forkFrom(seq) {
  const id = curId();
  if (!id) return;
  try {
    const ans = await post(chatPath(id, "/fork"), { seq: Number(seq) });
    await W.loadChats();
    await W.openChat(ans.id);
    toast("Fork: " + String(ans.title ?? ""));
  } catch (e) {
    toast("Fork: " + errText(e));
  }
}
const regenerate = W.__qyxRegenerate;
function regenLast() {
  if (!state.current || chatBusy()) return;
  if (typeof regenerate === "function") regenerate();
}
async function copyDialog() {
  const id = curId();
  if (!id) { toast("Откройте чат"); return; }
  let text;
  try { text = await (await fetchExport(id, "md")).text(); } catch (e) { toast("Копирование: " + errText(e)); return; }
  const ok = await W.copyText(text);
  hide("exportModal");
  toast(ok ? "Диалог скопирован" : "Не удалось скопировать");
}
async function dcpChat() {
  const id = curId();
  if (!id) { toast("Откройте чат"); return; }
  try {
    const ans = await post(chatPath(id, "/dcp"), {});
    toast("DCP: удалено " + ans.removed + ", осталось " + ans.messages);
    W.openChat(id);
  } catch (e) {
    toast("DCP: " + errText(e));
  }
}
async function unlockChat() {
  const id = curId();
  if (!id) { toast("Откройте чат"); return; }
  try {
    const r = await fetch(state.server + chatPath(id, "/unlock"), { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    const j = jsonOr(await r.text().catch(() => ""));
    toast(r.ok && j && j.ok === true ? "Статус чата сброшен" : (j && j.error) || "Ошибка");
  } catch (e) {
    toast("Ошибка: " + errText(e));
  }
  await W.loadChats(true);
  if (has("syncChatMeta")) await W.syncChatMeta();
}
async function refreshTitle() {
  const id = curId();
  if (!id) return;
  let list;
  try { list = await api("/api/chats"); } catch (e) { return; }
  if (!Array.isArray(list)) list = list && Array.isArray(list.chats) ? list.chats : null;
  if (!list) return;
  const row = list.find((c) => c && c.id === id);
  if (row && row.title && state.current && state.current.id === id) {
    state.current.title = row.title;
    $("chatTitle").textContent = row.title;
  }
  state.chats = list;
  if (has("renderChats")) W.renderChats();
}

// ================================================================ project chip and folder
function setProjectChip(path) {
  const chip = $("projectChip");
  if (!chip) return;
  const p = String(path || "");
  const name = lastPart(p);
  chip.textContent = name ? "📁 " + name : "📁";
  chip.title = p || "Рабочая папка не задана";
  chip.classList.toggle("hidden", !state.current);
}
function initQuestion(s) {
  const acts = Array.isArray(s.actions) && s.actions.length ? s.actions.join(", ") : "harness";
  return [
    "Новая папка без AI-инициализации.", "",
    "Состояние: " + (s.state || "?"),
    "Действия: " + acts,
    s.git_exists ? "Git уже есть — git/GitLab не трогаем." : "Git будет создан; GitLab проект/remote — при наличии токена.",
    "", "Создать agent harness и выполнить инициализацию?",
  ].join("\n");
}
async function editProject() {
  const c = state.current;
  if (!c) return;
  const v = window.prompt("Рабочая папка проекта (локально, для инструментов):", c.project_path || "");
  if (v === null) return;
  const folder = v.trim();
  try {
    const ans = await api(chatPath(c.id, "/project"), { method: "PATCH", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ project_path: folder }) });
    const stored = ans && typeof ans.project_path === "string" ? ans.project_path : folder;
    c.project_path = stored;
    W.__qyxCurrentProject = stored;
    // The folder goes to the chat only: written into the composer it would be sent as the prompt.
    setProjectChip(stored);
    const s = (ans && ans.agent_init) || {};
    if (s.needs_confirm !== true) { toast("Проект: " + (stored || "не задан")); return; }
    if (!window.confirm(initQuestion(s))) { toast("Инициализация отложена: проект установлен без harness"); return; }
    const r = await fetch(state.server + chatPath(c.id, "/project/init"), {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ confirm: true, gitlab: !s.git_exists, name: lastPart(stored) }),
    });
    const text = await r.text().catch(() => "");
    const j = jsonOr(text);
    if (!r.ok || !j || j.ok === false) throw new Error((j && j.error) || "init failed");
    toast("AI harness: " + (j.gitlab && j.gitlab.url ? "GitLab " + j.gitlab.url : "готово"));
  } catch (e) {
    toast("Ошибка: " + errText(e));
  }
}

// ================================================================ code search
function openSg(q) {
  show("sgModal");
  const f = $("sgQuery");
  if (typeof q === "string" && q) { f.value = q; sgSearch(); }
  else f.focus();
}
async function sgSearch() {
  const q = String($("sgQuery").value || "").trim();
  if (!q) return;
  const list = $("sgList");
  const info = $("sgInfo");
  list.textContent = "…";
  info.textContent = "";
  let ans;
  try { ans = await api("/api/sg/search?count=20&q=" + enc(q)); } catch (e) { list.textContent = ""; info.textContent = "Ошибка: " + errText(e); return; }
  ans = ans || {};
  list.textContent = "";
  if (ans.configured === false && !ans.fallback) {
    list.textContent = "Sourcegraph не настроен и zoekt недоступен: добавьте sourcegraph.json или запустите zoekt на :6070.";
    return;
  }
  const results = Array.isArray(ans.results) ? ans.results : [];
  for (const r of results) {
    if (!r || typeof r !== "object") continue;
    const row = el("div", "sg-row");
    row.appendChild(el("div", "sg-path", String(r.path ?? "") + ":" + String(r.line ?? "")));
    row.appendChild(el("div", "sg-repo", String(r.repo ?? "")));
    row.appendChild(el("pre", "sg-preview", String(r.preview ?? "")));
    row.addEventListener("click", async () => {
      await W.copyText(String(r.repo ?? "") + "/" + String(r.path ?? "") + ":" + String(r.line ?? ""));
      toast("Скопировано: " + String(r.path ?? ""));
    });
    list.appendChild(row);
  }
  const note = ans.error ? "Ошибка: " + ans.error : ans.fallback ? "Sourcegraph без токена — локальный zoekt (кросс-репо поиск)" : "";
  info.textContent = (note ? note + " · " : "") + "результатов: " + results.length;
}

// ================================================================ the top bar's menu
const MENU = [
  ["params", "Параметры чата", () => { if (has("openParams")) W.openParams(); }],
  ["kanban", "Канбан-доска", () => openKanban()],
  ["trace", "Траектория", () => { if (has("openTrace")) W.openTrace(); }],
  ["spec", "Spec-проект", () => { if (has("openSpec")) W.openSpec(); }],
  ["diag", "Диагностика", () => { if (has("openDiag")) W.openDiag(); }],
  ["unlock", "Снять зависание", () => unlockChat()],
  ["export", "Экспорт чата", () => openExport()],
  ["search", "Поиск по коду", () => openSg()],
  ["settings", "Настройки", () => { if (has("openSettings")) W.openSettings("server"); }],
];
function openExport() {
  if (!state.current) { toast("Откройте чат"); return; }
  show("exportModal");
}
function buildMenu() {
  const m = $("moreMenu");
  const btn = $("moreChip");
  if (!m || !btn) return;
  m.textContent = "";
  for (const [act, label, fn] of MENU) {
    const b = el("button", "ghost menu-item", label);
    b.dataset.act = act;
    b.addEventListener("click", (e) => { e.stopPropagation(); m.classList.add("hidden"); fn(); });
    m.appendChild(b);
  }
  btn.addEventListener("click", (e) => { e.stopPropagation(); m.classList.toggle("hidden"); });
  document.addEventListener("click", (e) => {
    if (m.classList.contains("hidden")) return;
    if (e.target instanceof Node && (m.contains(e.target) || btn.contains(e.target))) return;
    m.classList.add("hidden");
  });
}

// ================================================================ bindings
function bind() {
  const on = (id, ev, fn) => { const n = $(id); if (n) n.addEventListener(ev, fn); };
  buildMenu();
  for (const id of ["kbModal", "todoModal", "exportModal", "sgModal"]) {
    on(id, "click", (e) => { if (e.target === e.currentTarget) hide(id); });
  }
  on("kbClose", "click", () => hide("kbModal"));
  on("todoClose", "click", () => hide("todoModal"));
  on("exportClose", "click", () => hide("exportModal"));
  on("sgClose", "click", () => hide("sgModal"));
  on("todoToggleDone", "click", () => setTodoDoneVisible(!doneVisible()));
  on("todoChip", "click", () => openTodos());
  on("projectChip", "click", () => editProject());
  on("exportMd", "click", () => exportChat("md"));
  on("exportZip", "click", () => exportChat("zip"));
  on("exportCopy", "click", () => copyDialog());
  on("exportFork", "click", () => forkChat());
  on("exportChip", "click", () => openExport());
  on("kanbanChip", "click", () => openKanban());
  on("paramsChip", "click", () => { if (has("openParams")) W.openParams(); });
  on("search", "click", () => openSg());
  on("sgGo", "click", () => sgSearch());
  on("sgQuery", "keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); sgSearch(); } });
  setTodoChip();
}
bind();
// Chat opening and the chat sync reach this panel through their hooks.
const opened = W.__qyxOnChatOpened;
W.__qyxOnChatOpened = function (chat, switched) {
  if (typeof opened === "function") opened(chat, switched);
  setProjectChip(chat && chat.project_path);
  setTodoChip();
};
function renderTodoChip() {
  setTodoChip();
  if (isShown("todoModal")) renderTodos();
}
W.__qyxForkChat = (id, seq) => (typeof seq === "number" && id && id === curId() ? forkFrom(seq) : forkChat(id));
W.__qyxExportChat = (id, fmt) => exportChat(fmt || "json", id);
W.__qyxRegenerate = regenLast;
Object.assign(W, {
  openKanban, kbNormalize, renderKanban, kbCardEl, kbInlineNote, kbAdd, kbMove, kbDel, kbSendToChat, kbSyncTodos, saveKanban,
  renderTodos, setTodoChip, setTodoDoneVisible, todoStatus, renderTodoChip,
  exportChat, forkChat, forkFrom, regenLast, copyDialog, dcpChat, runDcp: dcpChat, unlockChat, refreshTitle,
  setProjectChip, editProject, openSg, openCodeSearch: openSg, sgSearch,
});
// Address switches of the page's start that name these windows.
const hash = location.hash || "";
if (hash === "#kanban") {
  let tries = 0;
  const t = setInterval(() => {
    if (state.current) { clearInterval(t); openKanban(); } else if (++tries >= 40) clearInterval(t);
  }, 250);
} else if (hash.startsWith("#search")) {
  const i = hash.indexOf("=");
  let q = "";
  try { q = i >= 0 ? decodeURIComponent(hash.slice(i + 1)) : ""; } catch (e) { q = hash.slice(i + 1); }
  openSg(q);
}
