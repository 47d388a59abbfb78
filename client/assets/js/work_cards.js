// Work cards: the steps of a turn (reasoning, tool calls, notes), their stats and foot, and the
// semantic recall progress.
import { el, fmtCount, state, fmtStart, fmtDur, fmtTs, fmtTok, usdRate, parseTime, $, api } from "./core.js";
import { fillMarkdown, flushMarkdown, appendMarkdown } from "./markdown.js";
import { scrollState, scrollDown, ensureThread } from "./thread.js";
import { liveCard, makeToolRow, applyToolResult } from "./tool_rows.js";

// ---------------------------------------------------------------- work cards
function makeWorkCard() {
  const card = el("div", "workcard");
  const head = el("div", "wc-head");
  head.appendChild(el("span", "wc-icon", "🔧"));
  head.appendChild(el("b", "wc-title", "Работа"));
  const meta = el("span", "wc-meta");
  const stats = el("span", "wc-stats");
  const count = el("span", "wc-count", fmtCount(0, "шаг", "шага", "шагов"));
  head.appendChild(meta);
  head.appendChild(stats);
  head.appendChild(count);
  head.appendChild(el("span", "wc-arrow", "⌄"));
  const list = el("div", "wc-list");
  card.appendChild(head);
  card.appendChild(list);
  const w = { card: card, list: list, steps: [], shown: 10, userToggled: false, streaming: false, expanded: false,
    reasoning: null, preview: null, t0: Date.now(), ts: new Date().toISOString(), timer: null, metaBase: "",
    turnStats: null, durationMs: 0, meta: meta, stats: stats, count: count };
  card._work = w;
  card.addEventListener("click", (e) => {
    const t = e.target instanceof Element ? e.target : null;
    if (t && t.closest(".wstep") && !t.closest(".wc-head")) return;
    if (t && t.closest(".wc-more")) return;
    setWorkExpanded(w, !w.expanded, true);
  });
  return w;
}
function setWorkExpanded(w, val, user) {
  if (!w) return;
  if (!user && w.userToggled) return;
  if (user) w.userToggled = true;
  w.expanded = !!val;
  w.card.classList.toggle("open", w.expanded);
  if (user) {
    scrollState.stick = w.expanded;
    if (w.expanded) scrollDown(true);
  }
}
function renderWorkList(w) {
  const list = w.list;
  list.textContent = "";
  const hidden = Math.max(0, w.steps.length - w.shown);
  if (hidden > 0) {
    const b = el("button", "ghost small wc-more", "Показать ещё " + Math.min(20, hidden) + " выше (скрыто " + hidden + ")");
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      w.shown = Math.min(w.steps.length, w.shown + 20);
      renderWorkList(w);
    });
    list.appendChild(b);
  }
  for (const s of w.steps.slice(w.steps.length - Math.min(w.shown, w.steps.length))) {
    if (!s._frame) {
      s._frame = el("div", "wstep" + (s.dataset.wkind === "reasoning" ? " reas" : ""));
      s._frame.appendChild(s);
    }
    list.appendChild(s._frame);
  }
  w.count.textContent = fmtCount(countedSteps(w), "шаг", "шага", "шагов");
}
// The steps of a turn are its tool calls: the count the server stores with the turn once it is
// known (live at the turn's end, and for a turn reopened), else the tool rows so far. Reasoning,
// notes, retries and the configuration card are no steps.
function countedSteps(w) {
  const stored = w.turnStats && w.turnStats.steps;
  if (stored !== undefined && stored !== null && Number.isFinite(Number(stored))) return Number(stored);
  return w.steps.filter((s) => s.classList.contains("toolrow") && s.dataset.wkind !== "config").length;
}
function pushStep(w, node, kind) {
  if (kind) node.dataset.wkind = kind;
  if (kind === "note") {
    const t = String(node._noteText ?? node.textContent).trim();
    if (w.steps.some((s) => s.dataset.wkind === "note" && String(s._noteText ?? s.textContent).trim() === t)) return false;
  }
  w.steps.push(node);
  w.shown = Math.min(w.steps.length, w.shown + 1);
  return true;
}
function ensureWorkCard(beforeEl) {
  const have = liveCard();
  if (have) return have;
  const w = makeWorkCard();
  state.work = w;
  const thread = ensureThread();
  const row = beforeEl && beforeEl.closest ? beforeEl.closest(".msg") : null;
  if (row && row.parentNode === thread) thread.insertBefore(w.card, row);
  else thread.appendChild(w.card);
  w.streaming = true;
  w.card.classList.add("streaming");
  w.t0 = Date.now();
  w.ts = new Date(w.t0).toISOString();
  w.metaBase = fmtStart(w.t0);
  w.meta.textContent = w.metaBase;
  w.timer = setInterval(() => {
    if (!w.streaming) return;
    w.meta.textContent = w.metaBase + " · ⏱ " + fmtDur(Date.now() - w.t0);
  }, 1000);
  setWorkExpanded(w, true, false);
  renderWorkList(w);
  return w;
}
function addWorkStep(node, kind) {
  const w = ensureWorkCard(state.streamBubble);
  if (!pushStep(w, node, kind)) return;
  renderWorkList(w);
  scrollDown();
}
function reasoningStep(caption, text) {
  const s = el("div", "wreason");
  s.appendChild(el("div", "wcap", caption));
  const body = el("div", "md reasoning");
  if (text) fillMarkdown(body, text);
  s.appendChild(body);
  s._body = body;
  return s;
}
// A turn's reasoning is one step, its rounds apart by a blank line, as the turn stores it: the
// card reopened shows the same steps.
function ensureReasoningStep() {
  const w = ensureWorkCard(state.streamBubble);
  if (w.reasoning && w.reasoning.isConnected) {
    if (w.reasoningBreak) { appendMarkdown(w.reasoning._body, "\n\n"); w.reasoningBreak = false; }
    return w.reasoning;
  }
  const s = reasoningStep("Размышление · " + fmtTs(new Date().toISOString()), "");
  w.reasoning = s;
  addWorkStep(s, "reasoning");
  return s;
}
function ensureStreamPreview() {
  const w = ensureWorkCard(state.streamBubble);
  if (w.preview && w.preview.isConnected) return w.preview;
  const s = reasoningStep("РАЗМЫШЛЕНИЕ · ПОТОК " + fmtTs(new Date().toISOString()), "");
  s.classList.add("wstream");
  w.preview = s;
  addWorkStep(s, "reasoning");
  return s;
}
function dropStreamPreview() {
  const w = liveCard();
  if (!w || !w.preview) return;
  w.steps = w.steps.filter((s) => s !== w.preview);
  w.preview = null;
  w.shown = Math.min(w.shown, w.steps.length);
  renderWorkList(w);
}
function followReasoning(node) {
  if (node && node.scrollHeight - node.scrollTop - node.clientHeight < 80) node.scrollTop = node.scrollHeight;
}
function noteStep(text, markdown) {
  const s = el("div", "wnote");
  s._noteText = String(text ?? "");
  if (markdown) { s.classList.add("md"); fillMarkdown(s, text); } else s.textContent = text;
  return s;
}
function addNote(content) {
  if (!String(content ?? "").trim()) return;
  addWorkStep(noteStep(content, true), "note");
}
function addBlackboxSummary(d) {
  const t = String((d && d.text) ?? "").trim();
  if (!t) return;
  addWorkStep(noteStep("🧾 " + t, false), "note");
  if (d && Array.isArray(d.files) && typeof window.__qyxAddChanged === "function") window.__qyxAddChanged(d.files);
}
// Reasoning after a tool call is a new round of the same reasoning step.
function addLiveToolCall(d) {
  const w = ensureWorkCard(state.streamBubble);
  if (w.reasoning) w.reasoningBreak = true;
  const row = makeToolRow(d.name, d.arguments, d.ts);
  if (d.id) row.dataset.id = d.id;
  addWorkStep(row);
  return row;
}
function addConfigCard(d) {
  const c = d || {};
  if (c.source === "self-tune") return null;
  const plan = {
    skill: c.skill ?? null, thinking: c.thinking ?? null, packs: Array.isArray(c.packs) ? c.packs : [],
    mcp: Array.isArray(c.mcp) ? c.mcp : [], agent_mode: c.agent_mode ?? null, reasoning_budget: c.reasoning_budget ?? null,
  };
  if (c.temperature !== undefined && c.temperature !== null) plan.temperature = c.temperature;
  const input = Object.assign({ source: c.source ?? "" }, plan);
  const row = makeToolRow("self_tune", JSON.stringify(input), new Date().toISOString());
  addWorkStep(row, "config");
  applyToolResult(row, true, JSON.stringify({ ok: true, auto: true, source: c.source ?? "", plan: plan }), 0);
  state.configCard = row;
  return row;
}
function workStatsText(st) {
  const s = st || {};
  const total = (Number(s.hit) || 0) + (Number(s.miss) || 0) + (Number(s.out) || 0);
  const parts = [];
  if (total) parts.push("◍ " + fmtTok(total) + " tok");
  const usd = Number(s.cost_usd) || 0;
  parts.push(usd > 0 ? "₽" + (usd * usdRate()).toFixed(2) + " ($" + usd.toFixed(4) + ")" : "₽0.00");
  return parts.join(" · ");
}
function applyWorkStats(w, st, fallbackMs) {
  const dur = (st && Number(st.ms)) || Number(fallbackMs) || 0;
  w.durationMs = dur;
  w.meta.textContent = (w.metaBase || "") + (dur ? " · ⏱ " + fmtDur(dur) : "");
  w.stats.textContent = workStatsText(st);
  w.count.textContent = fmtCount(countedSteps(w), "шаг", "шага", "шагов");
}
function renderWorkFoot(w, st, fallbackMs) {
  const old = w.card.querySelector(".wc-foot");
  if (old) old.remove();
  if (!st) return;
  const hit = Number(st.hit) || 0;
  const miss = Number(st.miss) || 0;
  const total = hit + miss + (Number(st.out) || 0);
  const req = Number(st.requests) || 0;
  if (!total && !req) return;
  const usd = Number(st.cost_usd) || 0;
  const rub = usd * usdRate();
  const rubText = rub < 0.01 ? rub.toFixed(3) : rub.toFixed(2);
  const dur = Number(st.ms) || Number(fallbackMs) || 0;
  const share = hit + miss ? Math.round((100 * hit) / (hit + miss)) : 0;
  const foot = el("div", "wc-foot");
  const item = (t) => foot.appendChild(el("span", "wc-fi", t));
  if (total) item("◍ " + fmtTok(total) + " tok");
  if (hit + miss) item("кэш " + share + "%");
  if (req) item(req + " req");
  item(usd ? "≈ ₽" + rubText : "локально");
  if (dur) item("⏱ " + fmtDur(dur));
  foot.title = "Токены: " + total + " · кэш: " + share + "% · запросов: " + req + " · стоимость: $" + usd.toFixed(6) +
    " / ₽" + rubText + " · время: " + fmtDur(dur);
  w.card.appendChild(foot);
}
function finalizeWork() {
  const w = state.work;
  if (!w) return;
  w.card.querySelectorAll(".md").forEach((n) => { if (n._mdRaw !== undefined) flushMarkdown(n); });
  w.streaming = false;
  clearInterval(w.timer);
  w.meta.textContent = w.metaBase + " · ⏱ " + fmtDur(Date.now() - w.t0);
  w.card.classList.remove("streaming");
  w.card.classList.add("done");
  state.work = null;
  if (!w.steps.length) { w.card.remove(); return; }
  setWorkExpanded(w, false, false);
  if (w.turnStats) {
    applyWorkStats(w, w.turnStats, Date.now() - w.t0);
    renderWorkFoot(w, w.turnStats, Date.now() - w.t0);
  }
}
const INTERRUPTED = "прервано: результат инструмента не сохранился (таймаут/обрыв/перезапуск)";
function buildStaticWork(reasonings, toolEvents, turnTs) {
  const w = makeWorkCard();
  for (const r of reasonings || []) {
    const text = typeof r === "string" ? r : r && r.text;
    const ts = r && typeof r === "object" ? r.ts : null;
    pushStep(w, reasoningStep("Размышление" + (ts ? " · " + fmtTs(ts) : ""), text), "reasoning");
  }
  const rows = [];
  let stats = null;
  let elapsed = 0;
  let anyElapsed = false;
  const times = [];
  for (const ev of toolEvents || []) {
    if (!ev || typeof ev !== "object") continue;
    const t = parseTime(ev.ts);
    if (t) times.push(t.getTime());
    if (ev.kind === "turn_stats") stats = ev;
    else if (ev.kind === "summary") pushStep(w, noteStep(ev.text || "Сводка изменений", false), "note");
    else if (ev.kind === "assistant") pushStep(w, noteStep(ev.text ?? ev.content ?? "", true), "note");
    else if (ev.kind === "call") {
      const row = makeToolRow(ev.name, ev.arguments, ev.ts);
      if (ev.id) row.dataset.id = ev.id;
      rows.push(row);
      pushStep(w, row);
    } else if (ev.kind === "result") {
      const open = rows.filter((r) => !r.dataset.done);
      const row = (ev.id && open.reverse().find((r) => r.dataset.id === ev.id)) ||
        rows.filter((r) => !r.dataset.done).reverse().find((r) => r.dataset.name === (ev.name || "tool"));
      if (!row) continue;
      if (Number(ev.elapsed_ms) > 0) { elapsed += Number(ev.elapsed_ms); anyElapsed = true; }
      applyToolResult(row, ev.ok !== false, ev.preview, ev.elapsed_ms, ev.ts, ev.diff, ev.spill);
    }
  }
  for (const r of rows) if (!r.dataset.done) applyToolResult(r, false, INTERRUPTED, 0);
  if (!w.steps.length) return null;
  w.shown = 8;
  w.done = true;
  w.card.classList.add("done");
  const first = parseTime(turnTs);
  w.metaBase = first ? fmtStart(first.getTime()) : "";
  const span = times.length > 1 ? Math.max(...times) - Math.min(...times) : 0;
  const dur = anyElapsed ? elapsed : span;
  w.turnStats = stats;
  applyWorkStats(w, stats, dur);
  renderWorkFoot(w, stats, dur);
  renderWorkList(w);
  return w;
}
function workAppendCalls(w, calls) {
  for (const c of calls || []) {
    const row = makeToolRow(c.name, c.arguments, null);
    applyToolResult(row, true, "", 0);
    row.querySelector(".tr-status").textContent = "история";
    pushStep(w, row);
  }
  w.shown = Math.min(w.steps.length, 10);
  renderWorkList(w);
}

// Semantic recall progress, read from the open chat's trace while it works.
const SEM_STAGE = {
  semantic_recall_start: [8, ": подготовка индекса"],
  semantic_recall_embedding_start: [20, ": эмбеддинги"],
  semantic_recall_embedding_done: [55, ": индекс обновлён, ищу совпадения"],
  semantic_recall_embedding_fallback: [55, ": hash-векторы, ищу совпадения"],
  semantic_recall_query_start: [82, ": поиск по индексу"],
  semantic_recall_done: [100, ": готово"],
};
function semanticLine(events) {
  let s = -1;
  for (let i = events.length - 1; i >= 0; i--) {
    const k = events[i] && events[i].kind;
    if (k === "semantic_recall_start") { s = i; break; }
    if (k === "llm_request" || k === "turn_done" || k === "turn_start") break;
  }
  if (s < 0) return null;
  let stage = events[s];
  for (let i = s + 1; i < events.length; i++) {
    const k = String((events[i] && events[i].kind) ?? "");
    if (k === "llm_request" || k === "turn_done") return null;
    if (k.startsWith("semantic_recall_")) stage = events[i];
  }
  if (stage.kind === "semantic_recall_done") return null;
  const info = SEM_STAGE[stage.kind] || [0, ""];
  let label = "Семантический поиск" + info[1];
  if (stage.kind === "semantic_recall_embedding_start" && stage.texts !== undefined) label += " (" + fmtCount(stage.texts, "фрагмент", "фрагмента", "фрагментов") + ")";
  const t0 = parseTime(events[s].ts);
  const elapsed = t0 ? Math.max(0, Math.round((Date.now() - t0.getTime()) / 1000)) : 0;
  let est = "";
  if (info[0] > 0 && info[0] < 100) {
    const total = Math.max(1, Math.round((elapsed * 100) / info[0]));
    est = " · осталось ~" + Math.max(0, total - elapsed) + " с";
  }
  return { label: label, pct: info[0], text: label + " · " + elapsed + " с" + est };
}
async function pollSemanticProgress() {
  const box = $("semanticProgress");
  if (!box) return;
  const cur = state.current;
  const listed = cur && state.chats.find((c) => c.id === cur.id);
  if (!cur || !((listed && listed.active) || cur.active)) { box.classList.add("hidden"); return; }
  let ans;
  try { ans = await api("/api/chats/" + encodeURIComponent(cur.id) + "/trace?limit=40"); } catch (e) { return; }
  const line = semanticLine(ans && Array.isArray(ans.events) ? ans.events : []);
  if (!line) { box.classList.add("hidden"); return; }
  box.textContent = "";
  box.appendChild(el("span", "sem-dot", "●"));
  box.appendChild(el("span", "sem-text", " " + line.text));
  box.dataset.pct = String(line.pct);
  box.classList.remove("hidden");
}

export { makeWorkCard, setWorkExpanded, renderWorkList, ensureWorkCard, addWorkStep,
  ensureReasoningStep, ensureStreamPreview, dropStreamPreview, followReasoning, addNote,
  addBlackboxSummary, addLiveToolCall, addConfigCard, workStatsText, applyWorkStats, renderWorkFoot,
  finalizeWork, buildStaticWork, workAppendCalls, pollSemanticProgress };
