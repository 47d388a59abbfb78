// The chat list: groups by project, tags, pins, seen counts, search, the chat menu and its
// actions.
import { state, lsGet, lsSet, lastSegment, el, fmtHm, $, api, setConn, reportClientError, errText,
  toast, esc, notJsonText, query, __boot } from "./core.js";

// The chat view sits above the list: it hands over its opening and its empty view as it loads.
const view = { openChat: async () => {}, showEmpty: () => {} };
function attachChatView(v) { Object.assign(view, v); }
// The chat being opened; a list load meanwhile picks none of its own.
let openingId = null;
function opening() { return openingId; }
function setOpening(id) { openingId = id; }

// ---------------------------------------------------------------- chat list
state.chatGrouping = lsGet("qyx.chatGrouping.v2") === "0" ? "0" : "1";
try {
  const g = JSON.parse(lsGet("qyx.groupsCollapsed") || "{}");
  state.collapsedGroups = g && typeof g === "object" && !Array.isArray(g) ? g : {};
} catch (e) { state.collapsedGroups = {}; }
let listSig = null;

function chatSig(list) {
  return list.map((c) => [c.id, c.title, c.tag, c.pinned ? 1 : 0, c.parent_id, c.updated_at].join("\u0001")).join("\u0002") + "\u0002";
}
function chatSeen(id) {
  const v = lsGet("qyx.seen." + id);
  return v === null ? null : Number(v) || 0;
}
function markChatSeen(id, count) {
  if (!id) return;
  lsSet("qyx.seen." + id, String(Number(count) || 0));
}
function markChatSeenIfOpen(id, count) {
  if (document.visibilityState === "visible" && state.current && state.current.id === id) markChatSeen(id, count);
}
function tagHue(tag) {
  let h = 0;
  for (const ch of String(tag)) h = (h * 31 + ch.codePointAt(0)) % 360;
  return h;
}
function chatGroups(chats) {
  if (state.chatGrouping === "0") return [{ key: "__all", name: "", path: "", chats: chats.slice(), header: false }];
  const map = new Map();
  for (const c of chats) {
    const p = String(c.project_path ?? "").trim();
    const key = p ? p.toLowerCase() : "__none";
    if (!map.has(key)) map.set(key, { key: key, path: p, name: p ? lastSegment(p) : "Без проекта", chats: [], header: true });
    map.get(key).chats.push(c);
  }
  const groups = [...map.values()];
  const byName = {};
  for (const g of groups) if (g.path) (byName[g.name.toLowerCase()] = byName[g.name.toLowerCase()] || []).push(g);
  for (const list of Object.values(byName)) if (list.length > 1) list.forEach((g, i) => { g.name += " #" + (i + 1); });
  groups.sort((a, b) => (b.key === "__none" ? "" : b.path).localeCompare(a.key === "__none" ? "" : a.path));
  if (groups.length === 1) groups[0].header = false;
  return groups;
}
function isPrivateHost(host) {
  const h = String(host).replace(/^\[|\]$/g, "");
  if (h === "localhost" || h === "::1" || h.startsWith("127.") || h.startsWith("10.") || h.startsWith("192.168.")) return true;
  const m = /^172\.(\d+)\./.exec(h);
  return !!m && Number(m[1]) >= 16 && Number(m[1]) <= 31;
}
function chatRow(c) {
  const row = el("div", "item");
  row.dataset.id = c.id;
  if (c.pinned) row.classList.add("pinned");
  if (state.current && state.current.id === c.id) row.classList.add("active");
  if (c.tag) {
    const chip = el("span", "tag-chip", c.tag);
    chip.style.background = "hsl(" + tagHue(c.tag) + ", 65%, 55%)";
    chip.addEventListener("click", (e) => { e.stopPropagation(); setTagFilter(c.tag); });
    row.appendChild(chip);
  }
  const line = el("div", "item-title");
  if (state.approvalWait && state.approvalWait[c.id]) {
    const d = el("span", "dot waiting");
    d.title = "Ждёт вашего подтверждения команды";
    line.appendChild(d);
  } else if (c.active) {
    const d = el("span", "dot working");
    d.title = "Чат работает";
    line.appendChild(d);
  } else {
    const seen = chatSeen(c.id);
    const open = state.current && state.current.id === c.id;
    if (!open && seen !== null && (Number(c.msg_count) || 0) > seen) {
      const d = el("span", "dot unread");
      d.title = "Есть новый ответ";
      line.appendChild(d);
    }
  }
  line.appendChild(el("span", "item-name", c.title || "Без названия"));
  row.appendChild(line);
  row.appendChild(el("div", "item-sub", (Number(c.msg_count) || 0) + " сообщ. · " + fmtHm(c.updated_at)));
  const menu = el("button", "ghost item-menu", "⋯");
  menu.title = "Меню чата: закрепить / тег / переименовать / форк / экспорт / архив";
  menu.addEventListener("click", (e) => { e.stopPropagation(); showChatMenu(c, menu); });
  row.appendChild(menu);
  row.addEventListener("click", () => {
    const app = document.querySelector(".app");
    if (app) app.classList.remove("nav-open");
    view.openChat(c.id);
  });
  return row;
}
function renderChats() {
  const box = $("chatList");
  if (!box) return;
  const f = state.chatFilter.trim().toLowerCase();
  const list = state.chats.filter((c) => !c.parent_id &&
    (!f || String(c.title ?? "").toLowerCase().includes(f)) && (!state.tagFilter || c.tag === state.tagFilter));
  box.textContent = "";
  const t = $("chatGroupToggle");
  if (t) {
    const label = state.chatGrouping === "0" ? "Список чатов — нажмите для иерархии" : "Иерархия проектов — нажмите для списка";
    t.title = label;
    t.textContent = state.chatGrouping === "0" ? "☰" : "▤";
    t.setAttribute("aria-label", label);
  }
  if (!list.length) {
    let text;
    if (state.offline) {
      text = "Нет связи с сервером — " + state.server + "\nЗапустите qyx-server (он рядом с клиентом) и повторите.";
      if (state.updateRolledBack) text += "\nОбновление v" + state.updateRolledBack.version + " откачено: новая версия не запустилась.";
      let host = "";
      try { host = new URL(state.server).hostname; } catch (e) { host = ""; }
      if (host && !isPrivateHost(host) && (location.hostname === "127.0.0.1" || location.hostname === "localhost")) {
        text += "\nКлиент и сервер, похоже, в одной сети: внешний IP не проходит NAT loopback — укажите LAN-IP сервера (например http://192.168.1.11:47801) или localhost.";
      }
    } else if (f || state.tagFilter) {
      // No title matches, but the content search may still find the query: "nothing found"
      // only once it has answered with nothing too.
      text = search.found === "pending" || search.found > 0 ? "" : "Ничего не найдено";
    } else {
      text = "Пока пусто";
    }
    if (text) box.appendChild(el("div", "list-empty", text));
    return;
  }
  for (const g of chatGroups(list)) {
    const collapsed = g.header && !!state.collapsedGroups[g.key];
    if (g.header) {
      const h = el("div", "group-head" + (collapsed ? " collapsed" : ""));
      h.dataset.key = g.key;
      h.title = g.path || "без папки проекта";
      h.appendChild(el("span", "group-arrow", "▾"));
      h.appendChild(el("span", "group-name", g.name));
      h.appendChild(el("span", "group-count", g.chats.length));
      h.addEventListener("click", () => {
        if (state.collapsedGroups[g.key]) delete state.collapsedGroups[g.key];
        else state.collapsedGroups[g.key] = true;
        lsSet("qyx.groupsCollapsed", JSON.stringify(state.collapsedGroups));
        renderChats();
      });
      box.appendChild(h);
    }
    if (!collapsed) for (const c of g.chats) box.appendChild(chatRow(c));
  }
}
function markActiveRow() {
  document.querySelectorAll("#chatList .item").forEach((r) => {
    r.classList.toggle("active", !!state.current && r.dataset.id === state.current.id);
  });
}
function visibleChats() {
  return state.chats.filter((c) => !c.parent_id);
}
async function loadChats(quiet) {
  let ans;
  try {
    ans = await api("/api/chats");
  } catch (e) {
    setConn(false);
    state.offline = true;
    state.chats = [];
    listSig = null;
    renderChats();
    reportClientError("chats: " + errText(e) + " server=" + state.server, "loadChats");
    if (!quiet) toast("Сервер недоступен: " + errText(e));
    return;
  }
  const list = ans && Array.isArray(ans.chats) ? ans.chats : [];
  state.offline = false;
  state.chats = list;
  if (lsGet("qyx.seenInitV1") !== "1") {
    for (const c of list) if (chatSeen(c.id) === null) markChatSeen(c.id, c.msg_count);
    lsSet("qyx.seenInitV1", "1");
  }
  setConn(true);
  // The server names a chat from its first prompt: the top bar follows the list's title, so a
  // turn's end (which reloads the list) refreshes both.
  const open = state.current && list.find((c) => c && c.id === state.current.id);
  if (open && open.title && open.title !== state.current.title) {
    state.current.title = open.title;
    $("chatTitle").textContent = open.title;
  }
  if (open && typeof window.__qyxFollowOpenChat === "function") window.__qyxFollowOpenChat(open);
  // The open chat, on screen, is watched: its ending is seen as the server counts it (reasoning
  // and tool rows included), so leaving it later leaves no unread mark behind.
  if (open && !open.active && document.visibilityState === "visible") markChatSeen(open.id, open.msg_count);
  // The mark state (working, unread) is part of what a row shows, so it joins the signature.
  const sig = chatSig(list) + list.map((c) => (c.active ? "a" : "") + ((Number(c.msg_count) || 0) > (chatSeen(c.id) ?? Infinity) ? "u" : "")).join(",");
  if (quiet && sig === listSig) return;
  listSig = sig;
  renderChats();
  if (!state.current && !openingId) {
    const vis = visibleChats();
    const m = /^#\/chat\/(.+)$/.exec(location.hash);
    // The chat the page was opened for comes before the last one seen: picking the newest instead
    // opened another chat whenever one was newer than the asked-for one.
    const asked = query.get("chat") || __boot.chat;
    const want = [m && decodeURIComponent(m[1]), asked, lsGet("qyx.lastChat")].find((id) => id && vis.some((c) => c.id === id));
    const pick = want || (vis.find((c) => !c.pinned) || vis[0] || {}).id;
    window.__qyxAutoPicked = pick || "";
    if (pick) view.openChat(pick);
  }
}
function setTagFilter(tag) {
  state.tagFilter = String(tag ?? "");
  const chip = $("tagFilter");
  if (chip) chip.classList.toggle("hidden", !state.tagFilter);
  const name = $("tagFilterName");
  if (name) name.textContent = state.tagFilter;
  renderChats();
}

// Search: one request in flight; a query typed meanwhile waits for it and only the newest goes.
// `found` is what the content search knows of the field's query: "off" (none runs for it),
// "pending", or the number of hits drawn; the title list's empty text waits on it.
const search = { timer: null, busy: false, queued: null, seq: 0, found: "off" };
function setFound(v) {
  if (search.found === v) return;
  search.found = v;
  renderChats();
}
function clearHits() {
  const box = $("searchResults");
  if (box) { box.textContent = ""; box.classList.add("hidden"); }
  setFound("off");
}
function markHtml(text, q) {
  const safe = esc(text);
  const needle = esc(q).replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  if (!needle) return safe;
  return safe.replace(new RegExp(needle, "gi"), (m) => "<mark>" + m + "</mark>");
}
function hitKind(h) {
  if (h.kind === "tool") return "tool";
  if (h.kind === "queue") return "очередь";
  if (h.role === "reasoning") return "рассуждение";
  if (h.role === "assistant") return "ответ";
  if (h.role === "user") return "вопрос";
  if (h.kind === "chat") return "чат";
  return String(h.role ?? "");
}
function drawHits(q, results, archived) {
  const box = $("searchResults");
  if (!box) return;
  box.textContent = "";
  box.classList.remove("hidden");
  const subs = new Set(state.chats.filter((c) => c.parent_id).map((c) => c.id));
  const hits = results.filter((h) => h && !subs.has(h.chat_id));
  // No content hits: nothing is drawn here; the title list says "nothing found" when it has
  // no match either.
  if (!hits.length) {
    box.classList.add("hidden");
    setFound(0);
    return;
  }
  setFound(hits.length);
  for (const h of hits) {
    const item = el("div", "hit");
    const inArchive = archived && archived.has(h.chat_id);
    item.innerHTML = '<div class="hit-head"><b>' + markHtml(h.title || "Без названия", q) + '</b> <span class="hit-kind">' +
      markHtml(hitKind(h), q) + "</span>" + (inArchive ? ' <span class="hit-archived">в архиве</span>' : "") +
      '</div><div class="hit-snippet">' + markHtml(h.snippet ?? "", q) + "</div>";
    if (inArchive) item.classList.add("archived");
    item.addEventListener("click", () => {
      const input = $("chatSearch");
      if (input) input.value = "";
      state.chatFilter = "";
      clearHits();
      renderChats();
      view.openChat(h.chat_id);
    });
    box.appendChild(item);
  }
}
async function runSearch(q) {
  if (search.busy) { search.queued = q; return; }
  search.busy = true;
  const mine = search.seq;
  try {
    // The archive is asked beside the search: a hit in an archived chat says so.
    const [ans, arch] = await Promise.all([
      api("/api/search?q=" + encodeURIComponent(q) + "&limit=20"),
      api("/api/chats/archived").catch(() => null),
    ]);
    const archived = new Set((arch && Array.isArray(arch.chats) ? arch.chats : []).map((c) => c && c.id));
    if (mine === search.seq && search.queued === null) drawHits(q, ans && Array.isArray(ans.results) ? ans.results : [], archived);
  } catch (e) {
    if (mine === search.seq && search.queued === null) clearHits();
  } finally {
    search.busy = false;
    const next = search.queued;
    search.queued = null;
    if (next !== null && mine === search.seq) runSearch(next);
  }
}
function scheduleSearch(q) {
  clearTimeout(search.timer);
  const t = String(q ?? "").trim();
  if (t.length < 2) {
    search.seq++;
    search.queued = null;
    clearHits();
    return;
  }
  setFound("pending");
  search.timer = setTimeout(() => runSearch(t), 300);
}

// ---------------------------------------------------------------- chat menu and actions
function closeChatMenu() {
  document.querySelectorAll(".chat-menu").forEach((m) => m.remove());
}
function showChatMenu(c, btn) {
  closeChatMenu();
  const m = el("div", "menu chat-menu");
  const r = btn.getBoundingClientRect();
  m.style.position = "fixed";
  m.style.left = Math.max(8, Math.min(window.innerWidth - 190, r.left - 140)) + "px";
  m.style.top = Math.min(window.innerHeight - 10, r.bottom + 4) + "px";
  m.style.right = "auto";
  const item = (label, fn) => {
    const b = el("button", "ghost menu-item", label);
    b.addEventListener("click", (e) => { e.stopPropagation(); closeChatMenu(); fn(); });
    m.appendChild(b);
  };
  item(c.pinned ? "Открепить" : "Закрепить", () => togglePin(c));
  item("Тег чата…", () => setTag(c));
  item("Переименовать", () => renameChat(c));
  item("Форк", () => window.__qyxForkChat(c.id));
  item("Экспорт JSON", () => window.__qyxExportChat(c.id, "json"));
  item("В архив", () => archiveChat(c));
  document.body.appendChild(m);
}
async function togglePin(c) {
  try {
    await api("/api/chats/" + encodeURIComponent(c.id) + "/pin", { method: "PATCH", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ pinned: !c.pinned }) });
    await loadChats();
  } catch (e) { toast("Закрепить: " + errText(e)); }
}
async function setTag(c) {
  const v = prompt("Тег чата (пусто — убрать):", c.tag || "");
  if (v === null) return;
  try {
    await api("/api/chats/" + encodeURIComponent(c.id) + "/tag", { method: "PATCH", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ tag: v.trim() }) });
    await loadChats();
  } catch (e) { toast("Тег: " + errText(e)); }
}
async function renameChat(c) {
  const chat = c || (state.current && state.chats.find((x) => x.id === state.current.id)) || state.current;
  if (!chat) return;
  const v = prompt("Название чата", chat.title || "");
  if (v === null || !v.trim() || v.trim() === (chat.title || "")) return;
  const title = v.trim();
  try {
    await api("/api/chats/" + encodeURIComponent(chat.id) + "/rename", { method: "PATCH", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ title: title }) });
    if (state.current && state.current.id === chat.id) {
      state.current.title = title;
      $("chatTitle").textContent = title;
    }
    await loadChats();
  } catch (e) { toast("Переименовать: " + errText(e)); }
}
function clearThread() {
  const box = $("messages");
  if (box) box.textContent = "";
  view.showEmpty();
}
async function archiveChat(c) {
  if (!confirm("Перенести чат «" + (c.title || "") + "» в архив? История и контекст сохранятся.")) return;
  try {
    await api("/api/chats/" + encodeURIComponent(c.id), { method: "DELETE" });
    if (state.current && state.current.id === c.id) {
      state.current = null;
      window.__qyxChatViewToken = (window.__qyxChatViewToken || 0) + 1;
      window.__qyxCurrentChatId = "";
      clearThread();
      $("chatTitle").textContent = "Выберите чат";
      $("resume").classList.add("hidden");
    }
    // The archived chat must not be reopened by the reload's own pick.
    openingId = "__archived";
    try { await loadChats(); } finally { openingId = null; }
    toast("Чат в архиве — восстановить можно в Настройках → Архив");
  } catch (e) { toast("Не удалось архивировать: " + errText(e)); }
}
// A chat nothing has happened in yet: no message, project, tag, pin, parent or pending turn.
function untouched(c) {
  return !!c && !(Number(c.msg_count) || (Array.isArray(c.messages) && c.messages.length)) && !String(c.project_path ?? "").trim() &&
    !c.tag && !c.pinned && !c.parent_id && !c.pending && !c.has_pending && !c.active && !c.archived;
}
async function newChat() {
  // An empty chat already made is the new chat: each click made another empty row.
  const fresh = (c) => untouched(c) && (c.title || "Новый чат") === "Новый чат";
  const open = fresh(state.current) ? state.current.id : null;
  const spare = open || (state.chats.find(fresh) || {}).id;
  if (spare) {
    if (!open) await view.openChat(spare);
    const input = $("input");
    if (input) input.focus();
    return;
  }
  try {
    const c = await api("/api/chats", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ title: "Новый чат" }) });
    await loadChats();
    await view.openChat(c.id);
    const input = $("input");
    if (input) input.focus();
  } catch (e) { toast("Не удалось создать чат: " + errText(e)); }
}
async function importChatFile(file) {
  if (!file) return;
  let parsed;
  try { parsed = JSON.parse(await file.text()); } catch (e) { toast("Импорт: " + notJsonText(file, e, "«Экспорт JSON»")); return; }
  const r = await fetch(state.server + "/api/chats/import", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ chat: parsed }) }).catch((e) => e);
  if (r instanceof Error) { toast("Импорт: " + errText(r)); return; }
  const text = await r.text().catch(() => "");
  let j = null;
  try { j = JSON.parse(text); } catch (e) { j = null; }
  if (!r.ok) {
    toast("Импорт: " + ((j && j.error) || text || r.statusText));
    return;
  }
  await loadChats();
  if (j && j.id) await view.openChat(j.id);
  toast("Чат импортирован");
}
// Fork and export belong to the chat actions panel; until it is there they say so.
if (typeof window.__qyxForkChat !== "function") window.__qyxForkChat = () => toast("Форк пока недоступен");
if (typeof window.__qyxExportChat !== "function") window.__qyxExportChat = () => toast("Экспорт пока недоступен");

export { opening, attachChatView, setOpening, chatSeen, markChatSeen, markChatSeenIfOpen, tagHue,
  chatGroups, setTagFilter, setTag, showChatMenu, renderChats, markActiveRow, loadChats,
  scheduleSearch, closeChatMenu, togglePin, renameChat, newChat, importChatFile };
