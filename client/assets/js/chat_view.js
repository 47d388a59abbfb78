// The open chat: text-written tool calls, messages, the history window, chat opening and the chat
// panel's bindings.
import { $, state, el, lsGet, serverUrl, copyText, fmtTs, parseTime, lastSegment, api, lsSet,
  serverResumable, toast, errText } from "./core.js";
import { fillMarkdown } from "./markdown.js";
import { setOpening, markChatSeen, markActiveRow, opening, newChat, importChatFile, renderChats,
  scheduleSearch, setTagFilter, renameChat, closeChatMenu, loadChats, attachChatView } from "./chat_list.js";
import { msgBox, threadEl, ensureThread, flash, scrollState, scrollDown, settleBottom } from "./thread.js";
import { makeToolRow, applyToolResult } from "./tool_rows.js";
import { makeWorkCard, workAppendCalls, buildStaticWork, pollSemanticProgress } from "./work_cards.js";

// ---------------------------------------------------------------- text-written tool calls
const DSML = "\uFF5C\uFF5CDSML\uFF5C\uFF5C";
const ARG_RENAME = { old_text: "old", old_string: "old", new_text: "new", new_string: "new" };
function parseTextToolCalls(text) {
  let s = String(text ?? "");
  const calls = [];
  s = s.replace(/<tool_call>([\s\S]*?)<\/tool_call>/g, (all, body) => {
    const fm = /<function=([^>]+)>/.exec(body);
    if (fm) {
      const args = {};
      const re = /<parameter=([^>]+)>([\s\S]*?)<\/parameter>/g;
      let p;
      while ((p = re.exec(body))) args[p[1].trim()] = p[2].trim();
      calls.push({ name: fm[1].trim(), arguments: JSON.stringify(args) });
    } else {
      try {
        const j = JSON.parse(body.trim());
        if (j && j.name) calls.push({ name: String(j.name), arguments: typeof j.arguments === "string" ? j.arguments : JSON.stringify(j.arguments ?? {}) });
      } catch (e) { /* not a call */ }
    }
    return "";
  }).trim();
  const open = "<" + DSML + " calls>";
  const close = "</" + DSML + " calls>";
  for (;;) {
    const a = s.indexOf(open);
    if (a < 0) break;
    const b = s.indexOf(close, a);
    if (b < 0) break;
    const body = s.slice(a + open.length, b);
    const inv = new RegExp("<" + DSML + ' invoke name="([^"]*)">([\\s\\S]*?)</' + DSML + " invoke>", "g");
    let m;
    while ((m = inv.exec(body))) {
      const args = {};
      const pre = new RegExp("<" + DSML + ' parameter name="([^"]*)"[^>]*>([\\s\\S]*?)</' + DSML + " parameter>", "g");
      let p;
      while ((p = pre.exec(m[2]))) {
        const k = p[1].trim();
        args[ARG_RENAME[k] || k] = p[2].trim();
      }
      calls.push({ name: m[1].trim(), arguments: JSON.stringify(args) });
    }
    s = s.slice(0, a) + s.slice(b + close.length);
  }
  return { text: s.trim(), calls: calls };
}

// ---------------------------------------------------------------- messages
let emptyCopy = null;
function showEmpty() {
  const box = msgBox();
  if (!box) return;
  let e = $("empty");
  if (!e && emptyCopy) e = emptyCopy.cloneNode(true);
  if (e) box.appendChild(e);
}
function neutralCompact(text) {
  return String(text ?? "").replace(/Аварийное сжатие \(детали сохранены по артефактам\)/g, "Сжатие контекста (детали сохранены по артефактам)")
    .replace(/Аварийное сжатие/g, "Сжатие контекста");
}
async function deleteMessagesFrom(seq) {
  if (!state.current) return;
  if (!confirm("Удалить это сообщение и все ответы после него?\nДействие нельзя отменить.")) return;
  const r = await fetch(state.server + "/api/chats/" + encodeURIComponent(state.current.id) + "/messages/" + seq, { method: "DELETE" }).catch((e) => e);
  if (r instanceof Error) { alert("Не удалено: " + r.message); return; }
  if (!r.ok) {
    let t = "HTTP " + r.status;
    try { const j = JSON.parse(await r.text()); if (j && j.error) t = j.error; } catch (e) { /* status stays */ }
    alert("Не удалено: " + t);
    return;
  }
  location.reload();
}
window.__qyxDeleteMessagesFrom = deleteMessagesFrom;

function addMessage(role, text, images, isLast, seq, ts, deletable) {
  const thread = threadEl() || ensureThread();
  if (role === "reasoning") {
    const d = el("details", "reasoning-block");
    if (lsGet("qyx.reasonOpen") === "1") d.open = true;
    d.appendChild(el("summary", "", "🧠 Размышление"));
    const body = el("div", "md reasoning");
    fillMarkdown(body, text);
    d.appendChild(body);
    thread.appendChild(d);
    return d;
  }
  if (role === "compact") {
    const row = makeToolRow("compact_history", "", ts);
    row.querySelector(".tr-icon").textContent = "🧠";
    applyToolResult(row, true, neutralCompact(text).slice(0, 220), 0, ts);
    thread.appendChild(row);
    return row;
  }
  const cls = role === "user" ? "user" : role === "error" ? "error" : "assistant";
  const row = el("div", "msg " + cls);
  if (typeof seq === "number") row.dataset.seq = String(seq);
  const bubble = el("div", "bubble md");
  if (text) fillMarkdown(bubble, text, { breaks: role === "user" });
  row.appendChild(bubble);
  if (Array.isArray(images) && images.length) {
    const box = el("div", "msg-images");
    for (const src of images) {
      const img = document.createElement("img");
      img.src = serverUrl(src);
      img.alt = "image";
      box.appendChild(img);
    }
    row.appendChild(box);
  }
  const acts = el("div", "msg-actions");
  const act = (label, title, fn) => {
    const b = el("button", "ghost act", label);
    b.title = title;
    b.addEventListener("click", (e) => { e.stopPropagation(); fn(b); });
    acts.appendChild(b);
    return b;
  };
  const seqVal = () => (typeof seq === "function" ? seq() : seq);
  if ((cls === "user" || cls === "assistant") && typeof seqVal() === "number") {
    act("⑂", "Форк с этого сообщения", () => window.__qyxForkChat(state.current && state.current.id, seqVal()));
  }
  if (cls === "assistant" && isLast) act("↻", "Перегенерировать", () => { if (typeof window.__qyxRegenerate === "function") window.__qyxRegenerate(); });
  // A chat that ends in the user's message got no answer to it (deleted, or never given): the
  // user may send it again.
  if (cls === "user" && isLast) {
    const again = act("↻ Отправить заново", "Отправить это сообщение ещё раз", () => { if (typeof window.__qyxRegenerate === "function") window.__qyxRegenerate(); });
    again.classList.add("resend");
  }
  if (cls === "user" || cls === "assistant") act("⧉", "Копировать", async (b) => flash(b, await copyText(text)));
  if (deletable && (cls === "user" || cls === "assistant") && typeof seq === "number") act("🗑", "Удалить", () => deleteMessagesFrom(seq));
  if (ts) acts.appendChild(el("span", "msg-ts", fmtTs(ts)));
  row.appendChild(acts);
  thread.appendChild(row);
  return bubble;
}

// ---------------------------------------------------------------- history window
const HISTORY_WINDOW_TURNS = 8;
const hist = { messages: [], events: [], start: 0, loading: false };
function windowStart(messages, turns) {
  const users = [];
  messages.forEach((m, i) => { if (m && m.role === "user") users.push(i); });
  return users.length > turns ? users[users.length - turns] : 0;
}
// Which user message (index in `msgs`) an event belongs to; -1 when none.
function eventTurn(ev, msgs, users) {
  if (!users.length) return -1;
  const t = ev.turn;
  if (Number.isInteger(t) && msgs[t] && msgs[t].role === "user") return t;
  const et = parseTime(ev.ts);
  if (et) {
    let best = -1;
    for (const i of users) {
      const ut = parseTime(msgs[i].ts);
      if (ut && ut.getTime() <= et.getTime()) best = i;
    }
    if (best >= 0) return best;
  }
  return users[users.length - 1];
}
function renderMessages(messages, events, options) {
  const o = options || {};
  if (!o.keepWindow) {
    hist.messages = Array.isArray(messages) ? messages : [];
    hist.events = Array.isArray(events) ? events : [];
    hist.start = windowStart(hist.messages, HISTORY_WINDOW_TURNS);
  }
  const start = hist.start;
  const msgs = hist.messages.slice(start);
  let evs = hist.events;
  if (start > 0) {
    evs = evs.filter((e) => Number.isInteger(e && e.turn) && e.turn >= start).map((e) => Object.assign({}, e, { turn: e.turn - start }));
  }
  const box = msgBox();
  const e0 = $("empty");
  if (e0 && !emptyCopy) emptyCopy = e0.cloneNode(true);
  box.textContent = "";
  if (!msgs.length) { showEmpty(); return; }
  const thread = ensureThread();
  if (start > 0) {
    const s = el("div", "history-sentinel", "Ранние сообщения — прокрутите вверх");
    s.id = "historySentinel";
    thread.appendChild(s);
  }
  const users = [];
  msgs.forEach((m, i) => { if (m.role === "user") users.push(i); });
  const byTurn = new Map();
  for (const ev of evs) {
    if (!ev || typeof ev !== "object") continue;
    const t = eventTurn(ev, msgs, users);
    if (t < 0) continue;
    if (!byTurn.has(t)) byTurn.set(t, []);
    byTurn.get(t).push(ev);
  }
  const reasons = new Map();
  let curUser = -1;
  msgs.forEach((m, i) => {
    if (m.role === "user") curUser = i;
    else if (m.role === "reasoning") {
      if (!reasons.has(curUser)) reasons.set(curUser, []);
      reasons.get(curUser).push({ text: m.content, ts: m.ts });
    }
  });
  let lastAssistant = -1;
  msgs.forEach((m, i) => { if (m.role === "assistant") lastAssistant = i; });
  let turnCard = null;
  msgs.forEach((m, i) => {
    if (m.role === "reasoning") return;
    const seq = start + i;
    let text = m.content;
    if (m.role === "assistant" && typeof text === "string" && (text.includes("<tool_call>") || text.includes("<" + DSML + " calls>"))) {
      const p = parseTextToolCalls(text);
      text = p.text || "(вызов инструмента)";
      if (p.calls.length) {
        if (!turnCard) {
          const w = makeWorkCard();
          w.done = true;
          w.card.classList.add("done");
          thread.appendChild(w.card);
          turnCard = w;
        }
        workAppendCalls(turnCard, p.calls);
      }
    }
    addMessage(m.role, text, m.images, i === msgs.length - 1, seq, m.ts, m.role === "user" || i === lastAssistant);
    if (m.role === "user") {
      const own = byTurn.get(i) || [];
      const auto = own.filter((e) => e.auto);
      if (auto.length) thread.appendChild(autoWorkLine(auto));
      const w = buildStaticWork(reasons.get(i) || [], own.filter((e) => !e.auto), m.ts);
      turnCard = w;
      if (w) thread.appendChild(w.card);
    }
  });
  if (scrollState.stick) scrollDown();
}
function loadEarlierHistory() {
  if (hist.start <= 0 || hist.loading || !$("historySentinel")) return;
  hist.loading = true;
  const box = msgBox();
  // The first message row on screen is the anchor that must stay in place.
  const rows = [...box.querySelectorAll(".messages-inner > .msg")];
  const top = box.getBoundingClientRect().top;
  const anchor = rows.find((r) => r.getBoundingClientRect().bottom > top) || rows[0];
  const anchorSeq = anchor ? Number(anchor.dataset.seq) : -1;
  const before = anchor ? anchor.getBoundingClientRect().top : 0;
  const users = [];
  hist.messages.forEach((m, i) => { if (m.role === "user" && i < hist.start) users.push(i); });
  hist.start = users.length > HISTORY_WINDOW_TURNS ? users[users.length - HISTORY_WINDOW_TURNS] : 0;
  const stick = scrollState.stick;
  scrollState.stick = false;
  renderMessages(null, null, { keepWindow: true });
  scrollState.stick = stick;
  const again = anchorSeq >= 0 ? box.querySelector('.messages-inner > .msg[data-seq="' + anchorSeq + '"]') : null;
  if (again) box.scrollTop += again.getBoundingClientRect().top - before;
  hist.loading = false;
}

function autoWorkLine(events) {
  const nodes = new Map();
  const edges = [];
  const seenEdge = new Set();
  const addEdge = (from, to, kind) => {
    const k = from + "\u0001" + to + "\u0001" + kind;
    if (from === to || seenEdge.has(k)) return;
    seenEdge.add(k);
    edges.push({ from: from, to: to, kind: kind });
  };
  const res = (name) => events.find((e) => e.kind === "result" && e.name === name && e.preview);
  const jp = (s) => { try { return JSON.parse(s); } catch (e) { return null; } };
  const g = res("aoci_graph");
  const gj = g && jp(g.preview);
  if (gj && Array.isArray(gj.nodes) && gj.nodes.length) {
    const map = {};
    for (const n of gj.nodes) {
      const id = n.id || n.path || n.file;
      if (!id) continue;
      const p = n.path || n.file || id;
      map[p] = id;
      if (n.file) map[n.file] = id;
      nodes.set(id, { id: id, path: p, file: n.file || "", label: n.label || n.name || lastSegment(p) || p, kind: n.kind || "node" });
    }
    for (const e of gj.edges || []) addEdge(map[e.from] || e.from, map[e.to] || e.to, e.kind || "link");
  }
  for (const [tool, kind, hub] of [["aoci_query", "query", "AOCI query"], ["semantic_search", "semantic", "semantic search"]]) {
    const r = res(tool);
    const j = r && jp(r.preview);
    if (!j || !Array.isArray(j.results)) continue;
    let hubAdded = false;
    for (const h of j.results.slice(0, 20)) {
      const p = h && (h.path || h.file);
      if (!p) continue;
      let id = [...nodes.values()].find((n) => n.path === p);
      id = id ? id.id : "x:" + p;
      if (!nodes.has(id)) nodes.set(id, { id: id, path: p, file: "", label: kind + " · " + lastSegment(p), kind: kind });
      if (!hubAdded) {
        nodes.set("hub:" + tool, { id: "hub:" + tool, path: "", file: "", label: hub, kind: "hub" });
        hubAdded = true;
      }
      addEdge("hub:" + tool, id, kind);
    }
  }
  const list = [...nodes.values()];
  const graph = list.length ? {
    nodes: list, edges: edges, mode: "auto", target: "*", title: "AOCI MAP",
    stats: { files: list.filter((n) => n.kind === "file").length, symbols: list.filter((n) => !["file", "query", "semantic"].includes(n.kind)).length },
  } : null;
  const line = el("div", "auto-work");
  line.appendChild(el("span", "", "⚡ auto-retrieval " + (graph ? "AOCI MAP · " + list.length + " nodes · " + edges.length + " edges · heartbeat live" : "AOCI MAP · no nodes")));
  const token = window.__qyxChatViewToken;
  const b = el("button", "ghost small", "Открыть граф");
  b.addEventListener("click", () => { if (graph && window.__qyxGraphFx && window.__qyxGraphFx.show) window.__qyxGraphFx.show(graph, token); });
  line.appendChild(b);
  line.title = events.map((e) => (e.name || "") + " " + (e.kind || "")).join("\n").slice(0, 1200);
  return line;
}

// ---------------------------------------------------------------- chat opening
window.__qyxChatViewToken = window.__qyxChatViewToken || 0;
async function openChat(id) {
  if (!id) return;
  const switched = !state.current || state.current.id !== id;
  // An opening still waiting for its answer, which this one makes the page drop.
  const waiting = opening();
  const superseded = waiting && waiting !== id && waiting !== "__archived" ? waiting : null;
  // A new token whenever another chat was asked for last, even when the one on screen is this
  // one again (B, then A, then B): the earlier answer for A must not land after B's.
  if (switched || window.__qyxCurrentChatId !== id) {
    window.__qyxChatViewToken = (window.__qyxChatViewToken || 0) + 1;
    window.__qyxCurrentChatId = id;
  }
  if (switched) {
    const fx = $("graphFx");
    if (fx) fx.classList.add("hidden");
  }
  const token = window.__qyxChatViewToken;
  setOpening(id);
  try {
    const chat = await api("/api/chats/" + encodeURIComponent(id));
    if (token !== window.__qyxChatViewToken) return;
    state.current = chat;
    window.__qyxCurrentProject = chat.project_path || "";
    state.chatSkills = Array.isArray(chat.skills) ? chat.skills.slice(0, 16) : [];
    const msgs = Array.isArray(chat.messages) ? chat.messages : [];
    state.liveSeq = msgs.length;
    lsSet("qyx.lastChat", id);
    history.replaceState(null, "", "#/chat/" + id);
    $("chatTitle").textContent = chat.title || "Чат";
    $("resume").classList.toggle("hidden", !serverResumable(chat));
    if (switched) scrollState.stick = true;
    renderMessages(msgs, chat.tool_events || []);
    showArchived(chat);
    markChatSeen(id, msgs.length);
    if (switched || scrollState.stick) settleBottom();
    markActiveRow();
    document.querySelectorAll('#chatList .item[data-id="' + CSS.escape(id) + '"] .dot.unread').forEach((d) => d.remove());
    // The turn machinery (streams, queue, draft, resume) takes over the rest of the opening.
    if (typeof window.__qyxOnChatOpened === "function") window.__qyxOnChatOpened(chat, switched);
  } catch (e) {
    if (token !== window.__qyxChatViewToken) return;
    toast("Не удалось открыть чат: " + errText(e));
    // This opening took the place of one still waiting for its answer, which was dropped on
    // its way: that chat is opened again unless it is the one on screen.
    const onScreen = state.current ? state.current.id : undefined;
    if (superseded && superseded !== onScreen) openChat(superseded);
  } finally {
    if (opening() === id) setOpening(null);
  }
}

// An archived chat (opened from a search hit) is read-only: the composer is off and one bar
// says so, with the way back into the list.
function showArchived(chat) {
  const archived = chat && chat.archived === true;
  let bar = $("archivedBar");
  const composer = document.querySelector("footer.composer");
  if (archived && !bar && composer) {
    bar = el("div", "archived-bar");
    bar.id = "archivedBar";
    bar.appendChild(el("span", "", "Чат в архиве — только чтение. "));
    const btn = el("button", "primary small", "Восстановить");
    btn.id = "archivedRestore";
    btn.addEventListener("click", async () => {
      const id = state.current && state.current.id;
      if (!id) return;
      btn.disabled = true;
      try {
        await api("/api/chats/" + encodeURIComponent(id) + "/restore", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
        if (state.current && state.current.id === id) state.current.archived = false;
        showArchived(state.current);
        await loadChats(true);
        toast("Чат восстановлен из архива");
      } catch (e) {
        toast("Ошибка: " + errText(e));
      } finally {
        btn.disabled = false;
      }
    });
    bar.appendChild(btn);
    composer.parentNode.insertBefore(bar, composer);
  }
  if (bar) bar.classList.toggle("hidden", !archived);
  const was = !!composer && composer.classList.contains("read-only");
  if (!archived && !was) return;
  if (composer) composer.classList.toggle("read-only", archived);
  const input = $("input");
  if (input) input.contentEditable = archived ? "false" : "true";
  const send = $("send");
  if (send) send.disabled = archived;
}

// ---------------------------------------------------------------- chat panel bindings
function bindChatPanel() {
  const on = (id, ev, fn) => { const n = $(id); if (n) n.addEventListener(ev, fn); };
  on("newChat", "click", () => newChat());
  on("importChat", "click", () => $("importFile").click());
  on("importFile", "change", (e) => {
    const f = e.target.files && e.target.files[0];
    e.target.value = "";
    importChatFile(f);
  });
  on("chatSearch", "input", (e) => {
    state.chatFilter = e.target.value;
    renderChats();
    scheduleSearch(e.target.value);
  });
  on("chatGroupToggle", "click", () => {
    state.chatGrouping = state.chatGrouping === "0" ? "1" : "0";
    lsSet("qyx.chatGrouping.v2", state.chatGrouping);
    renderChats();
  });
  on("tagFilter", "click", () => setTagFilter(""));
  on("chatTitle", "dblclick", () => { if (state.current) renameChat(); });
  on("resume", "click", () => { if (typeof window.__qyxResume === "function") window.__qyxResume(); });
  document.addEventListener("click", (e) => {
    const t = e.target instanceof Element ? e.target : null;
    if (t && !t.closest(".chat-menu")) closeChatMenu();
  });
  document.addEventListener("keydown", (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey) return;
    if (e.code === "KeyK" || e.key === "k" || e.key === "K") {
      e.preventDefault();
      const s = $("chatSearch");
      if (s) { s.focus(); s.select(); }
    } else if (e.code === "KeyN" || e.key === "n" || e.key === "N") {
      e.preventDefault();
      newChat();
    }
  });
  const box = msgBox();
  if (box) {
    const mark = () => { scrollState.userUntil = Date.now() + 1500; };
    ["wheel", "touchmove", "pointerdown"].forEach((ev) => box.addEventListener(ev, mark, { passive: true }));
    box.addEventListener("keydown", (e) => {
      if (["PageUp", "PageDown", "ArrowUp", "ArrowDown", "Home", "End", " "].includes(e.key)) mark();
    });
    box.addEventListener("scroll", () => {
      const gap = box.scrollHeight - box.scrollTop - box.clientHeight;
      const user = Date.now() < scrollState.userUntil;
      if (gap <= 5) scrollState.stick = true;
      else if (user) scrollState.stick = false;
      else if (scrollState.stick && !hist.loading) box.scrollTop = box.scrollHeight;
      if (box.scrollTop < 80 && $("historySentinel")) loadEarlierHistory();
    });
  }
  setInterval(() => { if (document.visibilityState === "visible") loadChats(true); }, 8000);
  setInterval(pollSemanticProgress, 1200);
}
bindChatPanel();
// A host page may have put its own hooks in first; those stay.
if (typeof window.__qyxLoadChats !== "function") window.__qyxLoadChats = loadChats;
if (typeof window.__qyxOpenChat !== "function") window.__qyxOpenChat = openChat;
attachChatView({ openChat, showEmpty });

export { parseTextToolCalls, addMessage, renderMessages, loadEarlierHistory, openChat };
