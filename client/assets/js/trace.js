// The trace and diagnostics windows, and the buttons of these and the spec window.
import { state, el, W, $, curId, api, chatPath, errText, toast, enc } from "./kit.js";
import { specCreate, specConstitution, loadSpecStatus, specConverge, specSave, openSpec,
  specProject, specLoadFile } from "./spec_window.js";

// ---------------------------------------------------------------- trace window
// The events are drawn a page at a time, each through its own Markdown call, so a long trace
// stays structured (the whole text at once would pass the renderer's size limit).
const TRACE_LIMIT = 3000;
const TRACE_PAGE = 200;
const LONG_FIELD = 220;
const TRACE_MARKS = {
  run_start: "▶", turn_start: "▶", run_end: "⏹", turn_end: "⏹", tool_call: "🔧", tool_result: "📥",
  note: "📝", reasoning: "🧠", error: "⛔", text: "💬", done: "✓", usage: "📊",
};
const TRACE_SKIP = new Set(["event", "kind", "type", "ts", "time"]);
state.traceEvents = [];
state.traceText = "";
state.traceChat = null;
let traceShown = 0;

const traceKind = (ev) => String((ev && (ev.event || ev.kind || ev.type)) || "event");
const traceTime = (ev) => (ev && (ev.ts || ev.time)) || "";
// A table cell may not hold a bare "|" or a line break.
const cell = (s) => String(s).replace(/\|/g, "\\|").replace(/[\r\n]+/g, " ");
function isEmptyValue(v) {
  if (v === null || v === undefined || v === "") return true;
  if (Array.isArray(v)) return v.length === 0;
  return typeof v === "object" && Object.keys(v).length === 0;
}
// Kind to count, largest first; equal counts keep the order of first appearance.
function kindCounts(counts) {
  return Object.entries(counts).sort((a, b) => (Number(b[1]) || 0) - (Number(a[1]) || 0));
}
function kindTable(counts) {
  const rows = kindCounts(counts).map(([k, n]) => "| " + cell(k) + " | " + n + " |");
  return ["| событие | шт |", "|---|---|", ...rows].join("\n");
}

function traceHeadMd(events) {
  const list = events || [];
  const blocks = ["## Траектория работы", "**Событий:** " + list.length];
  if (list.length) {
    const counts = {};
    for (const ev of list) { const k = traceKind(ev); counts[k] = (counts[k] || 0) + 1; }
    blocks.push(kindTable(counts));
  }
  return blocks.join("\n\n");
}

function traceEventMd(ev, n) {
  const kind = traceKind(ev);
  const t = traceTime(ev);
  let head = "### " + (TRACE_MARKS[kind] || "•") + " " + kind;
  if (t) head += "  ·  `" + String(t).replace(/`/g, "'") + "`";
  head += "  ·  #" + n;
  const short = [];
  const long = [];
  for (const [k, v] of Object.entries(ev && typeof ev === "object" ? ev : {})) {
    if (TRACE_SKIP.has(k) || isEmptyValue(v)) continue;
    const text = typeof v === "string" ? v : JSON.stringify(v);
    const isLong = typeof v === "string" ? /[\r\n]/.test(v) || v.length > LONG_FIELD : text.length > LONG_FIELD;
    if (isLong) long.push("**" + k + "**\n```text\n" + text.replace(/```/g, "'''") + "\n```");
    else short.push("- **" + k + "**: `" + text.replace(/`/g, "'") + "`");
  }
  const blocks = [head];
  if (short.length) blocks.push(short.join("\n"));
  blocks.push(...long);
  return blocks.join("\n\n");
}

function traceToMd(events) {
  const list = events || [];
  return [traceHeadMd(list), ...list.map((ev, i) => traceEventMd(ev, i + 1))].join("\n\n");
}

function mdBlock(text, cls) {
  const d = el("div", cls);
  d.innerHTML = W.md(text);
  return d;
}

// Appends the next page of events and the button for the one after.
function showTracePage() {
  const box = $("traceMd");
  if (!box) return;
  const more = box.querySelector(".trace-more");
  if (more) more.remove();
  const list = state.traceEvents;
  const end = Math.min(list.length, traceShown + TRACE_PAGE);
  const frag = document.createDocumentFragment();
  for (let i = traceShown; i < end; i++) frag.appendChild(mdBlock(traceEventMd(list[i], i + 1), "trace-event"));
  traceShown = end;
  box.appendChild(frag);
  if (traceShown < list.length) {
    const b = el("button", "ghost small trace-more", "Показать ещё");
    b.title = "показано " + traceShown + " из " + list.length;
    b.addEventListener("click", showTracePage);
    box.appendChild(b);
  }
}

function renderTrace() {
  const box = $("traceMd");
  if (!box) return;
  box.textContent = "";
  traceShown = 0;
  box.appendChild(mdBlock(traceHeadMd(state.traceEvents), "trace-head"));
  showTracePage();
}

// The open chat's id, the box showing `busy`; null without a chat.
function traceStart(busy) {
  const id = curId();
  const box = $("traceMd");
  if (!id || !box) return null;
  box.textContent = busy;
  return id;
}

async function loadTrace() {
  const id = traceStart("… загрузка траектории");
  if (!id) return;
  const box = $("traceMd");
  try {
    const r = await api(chatPath(id, "/trace?limit=" + TRACE_LIMIT));
    const events = Array.isArray(r && r.events) ? r.events : [];
    if (curId() !== id) return;
    state.traceEvents = events;
    state.traceText = events.map((ev) => JSON.stringify(ev)).join("\n");
    state.traceChat = id;
    const count = r && r.count !== undefined ? r.count : events.length;
    $("tracePath").textContent = String((r && r.path) || "") + " · событий: " + count;
    renderTrace();
  } catch (e) {
    box.textContent = "Ошибка: " + errText(e);
  }
}

function openTrace() {
  if (!curId()) return toast("Откройте чат");
  $("traceModal").classList.remove("hidden");
  loadTrace();
}

function reportMd(r) {
  const lines = ["## Аномалии траектории", "", "`" + String(r.path || "").replace(/`/g, "'") + "`", "", "**" + String(r.summary || "") + "**", ""];
  const counts = r.counts && typeof r.counts === "object" ? r.counts : {};
  if (Object.keys(counts).length) lines.push(kindTable(counts), "");
  // The all-chats report lists its chats; one chat's report is a row of itself.
  const rows = Array.isArray(r.chats) ? r.chats : [r];
  for (const c of rows.slice(0, 20)) {
    lines.push("### " + String(c.chat ?? "") + "  ·  score " + (c.score ?? 0));
    if (c.summary) lines.push(String(c.summary));
    for (const a of (Array.isArray(c.anomalies) ? c.anomalies : []).slice(0, 8)) {
      lines.push("- `" + String(a.kind ?? "").replace(/`/g, "'") + "` — " + String(a.detail ?? ""));
    }
    lines.push("");
  }
  return lines.join("\n");
}

async function loadTraceReport() {
  const id = traceStart("… анализ траектории");
  if (!id) return;
  const box = $("traceMd");
  try {
    const r = (await api(chatPath(id, "/trace/report"))) || {};
    $("tracePath").textContent = String(r.path || "") + " · " + String(r.summary || "");
    box.textContent = "";
    box.appendChild(mdBlock(reportMd(r), "trace-report"));
  } catch (e) {
    box.textContent = "Ошибка анализа: " + errText(e);
  }
}

async function makeTraceIncident() {
  const id = curId();
  if (!id) return toast("Откройте чат");
  try {
    const r = (await api(chatPath(id, "/incident"), { method: "POST" })) || {};
    toast("Инцидент сохранён: " + String(r.path || ""), 6000);
  } catch (e) {
    toast("Инцидент: " + errText(e));
  }
}

function downloadTrace() {
  const id = state.traceChat || curId() || "";
  const url = URL.createObjectURL(new Blob([state.traceText], { type: "application/x-ndjson" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = "trace-" + id + ".jsonl";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 2000);
}

async function copyTrace() {
  const ok = await W.copyText(state.traceText);
  toast(ok ? "Траектория скопирована" : "Не удалось скопировать");
}

// ---------------------------------------------------------------- diagnostics window
function diagReportText(r) {
  const out = ["СВОДКА", "======"];
  const counts = r.counts && typeof r.counts === "object" ? r.counts : {};
  for (const [k, n] of Object.entries(counts)) out.push(k + ": " + n);
  out.push("", "ЧАТЫ С АНОМАЛИЯМИ", "================");
  for (const c of (Array.isArray(r.chats) ? r.chats : []).slice(0, 20)) {
    out.push("", String(c.chat ?? "") + " · score " + (c.score ?? 0) + " · " + String(c.summary ?? ""));
    for (const a of (Array.isArray(c.anomalies) ? c.anomalies : []).slice(0, 8)) out.push("  - " + String(a.kind ?? "") + ": " + String(a.detail ?? ""));
  }
  return out.join("\n");
}

function auditText(a) {
  const g = (a && a.aggregate) || {};
  const z = (v) => v ?? 0;
  const out = ["", "КОНТЕКСТ-МЕНЕДЖЕР", "==================",
    "score avg " + z(g.avg_score) + " · cache " + z(g.avg_cache_hit_pct) + "% · fill " + z(g.avg_fill_pct) + "% · bad " + z(g.bad) + " · requests " + z(g.count)];
  for (const r of (Array.isArray(a && a.recent) ? a.recent : []).slice(0, 8)) {
    const u = r.usage || {};
    const c = r.context || {};
    out.push("", String(r.chat ?? "") + " r" + (r.round ?? "") + " · score " + z(r.score) + " (" + (r.status || "?") + ")" +
      " · est " + z(r.tokens && r.tokens.total) + " tok · cache " + (u.cache_hit_pct ?? "?") + "% (" + (u.cache_source || "-") + ")" +
      " · fill " + (c.actual_fill_pct ?? c.fill_pct ?? 0) + "%");
    for (const w of (Array.isArray(r.warnings) ? r.warnings : []).slice(0, 4)) out.push("  ! " + w);
    for (const x of (Array.isArray(r.recommendations) ? r.recommendations : []).slice(0, 3)) out.push("  -> " + x);
  }
  return out.join("\n");
}

async function loadDiag() {
  const body = $("diagBody");
  if (!body) return;
  body.textContent = "…";
  let text;
  try {
    const r = (await api("/api/traces/report?limit=10000")) || {};
    $("diagInfo").textContent = String(r.summary || "");
    text = diagReportText(r);
  } catch (e) {
    body.textContent = "Ошибка: " + errText(e);
    return;
  }
  // The audit fails on its own: the anomaly part stays.
  const id = curId();
  try {
    const a = await api("/api/context/audit?" + (id ? "chat=" + enc(id) + "&" : "") + "limit=8");
    text += "\n" + auditText(a);
  } catch (e) {
    text += "\n\n(контекст-менеджер недоступен: " + errText(e) + ")";
  }
  body.textContent = text;
}

function openDiag() {
  $("diagModal").classList.remove("hidden");
  loadDiag();
}

// ---------------------------------------------------------------- buttons
function on(id, ev, fn) { const e = $(id); if (e) e.addEventListener(ev, fn); }
const hide = (id) => () => $(id).classList.add("hidden");
const backdrop = (id) => on(id, "click", (e) => { if (e.target === e.currentTarget) e.currentTarget.classList.add("hidden"); });
on("traceClose", "click", hide("traceModal"));
on("traceReload", "click", loadTrace);
on("traceDownload", "click", downloadTrace);
on("traceCopy", "click", copyTrace);
on("traceReport", "click", loadTraceReport);
on("traceIncident", "click", makeTraceIncident);
backdrop("traceModal");
on("diagClose", "click", hide("diagModal"));
on("diagRefresh", "click", loadDiag);
backdrop("diagModal");
// The spec window keeps an edit safe from a stray click: no backdrop close.
on("specClose", "click", hide("specModal"));
on("specNewFeature", "click", () => specCreate("feature"));
on("specNewBug", "click", () => specCreate("bug"));
on("specNewIdea", "click", () => specCreate("idea"));
on("specConstitutionBtn", "click", specConstitution);
on("specRefresh", "click", loadSpecStatus);
on("specConvergeBtn", "click", specConverge);
on("specSave", "click", specSave);

Object.assign(W, {
  openTrace, loadTrace, traceToMd, traceEventMd, loadTraceReport, makeTraceIncident, openDiag, loadDiag,
  openSpec, specProject, loadSpecStatus, specLoadFile, specSave, specConstitution, specCreate, specConverge,
});
