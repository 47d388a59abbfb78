// Changed files, the chat's statistics, sub-agents and the embedding model, and the chat state
// sync.
import { state, $, el, W, api, curId, chatPath, failureText, toast, errText, late, lsGet, lsSet, lsDel } from "./kit.js";
import { refreshSendButton } from "./composer.js";

// ------------------------------------------------------------------ changed files
function addChanged(p) {
  const list = Array.isArray(p) ? p : [p];
  for (const x of list) {
    const s = String(x ?? "").trim();
    if (s && !state.changed.includes(s)) state.changed.push(s);
  }
  renderChanged();
}
const addChangedFromSummary = (files) => addChanged(Array.isArray(files) ? files : []);
function changedFromCall(d) {
  if (d.name !== "write_file" && d.name !== "edit_file") return;
  let a = d.arguments;
  if (typeof a === "string") { try { a = JSON.parse(a); } catch (e) { a = null; } }
  if (a && a.path) addChanged(a.path);
}
function resetChanged() { state.changed = []; renderChanged(); }
function renderChanged() {
  const c = $("changedChip");
  if (!c) return;
  c.textContent = "✎ " + state.changed.length;
  c.classList.toggle("hidden", !state.changed.length);
}
function openChanged() {
  const list = $("changedList");
  list.textContent = "";
  if (!state.changed.length) list.appendChild(el("div", "hint", "Пока ничего не изменено"));
  for (const p of state.changed) {
    const row = el("button", "ghost changed-path", p);
    row.addEventListener("click", () => showDiff(p));
    list.appendChild(row);
  }
  $("changedModal").classList.remove("hidden");
}
// One POSIX-quoted word: the shell reads nothing inside it.
const shQuote = (s) => "'" + String(s).replace(/'/g, "'\\''") + "'";
function diffCommand(p) { return "git --no-pager diff --no-color -- " + shQuote(p); }
async function showDiff(p) {
  const proj = state.current && state.current.project_path;
  if (proj) {
    try {
      const r = await fetch(location.origin + "/api/local/exec", {
        method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ kind: "cmd", cwd: proj, cmd: diffCommand(p) }),
      });
      if (r.ok) {
        const j = await r.json();
        if (j && typeof j.stdout === "string" && j.stdout.trim()) { showText("diff: " + p, j.stdout, true); return; }
      }
    } catch (e) { /* the file preview below */ }
  }
  if (typeof W.previewFile === "function") W.previewFile(p);
  else showText(p, "", false);
}
function showText(title, text, diff) {
  $("fileTitle").textContent = title;
  const body = $("fileBody");
  body.textContent = "";
  if (diff) {
    const box = el("div", "diff-view");
    for (const l of String(text).replace(/\n$/, "").split("\n")) {
      const cls = l.startsWith("+") && !l.startsWith("+++") ? "add" : l.startsWith("-") && !l.startsWith("---") ? "del" : "";
      box.appendChild(el("div", "dl" + (cls ? " " + cls : ""), l === "" ? " " : l));
    }
    body.appendChild(box);
  } else body.appendChild(el("pre", "code", text));
  $("changedModal").classList.add("hidden");
  $("fileModal").classList.remove("hidden");
}

// ------------------------------------------------------------------ statistics
const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
function chatStats() { return (state.current && state.current.stats) || {}; }
function applyStats(d) {
  if (!state.current || !d || typeof d !== "object") return;
  state.current.stats = Object.assign({}, state.current.stats || {}, d);
  renderStatPills();
}
function pillFigures(st) {
  const hit = num(st.hit), miss = num(st.miss), out = num(st.out);
  const total = hit + miss + out;
  const cache = hit + miss ? Math.round((100 * hit) / (hit + miss)) : 0;
  const lim = num(st.ctx_limit);
  const ctx = lim > 0 ? Math.min(100, Math.round((100 * num(st.ctx_used)) / lim)) : 0;
  return { hit, miss, out, total, cache, ctx };
}
function renderStatPills() {
  const p = $("stTokens");
  if (!p) return;
  const st = chatStats();
  const f = pillFigures(st);
  const est = st.estimated === true;
  p.textContent = "◍ " + W.fmtCount(num(st.turns), "ход", "хода", "ходов") + " · " + (est ? "≈" : "") + W.fmtTok(f.total) + " tok · " + f.ctx + "% ctx";
  p.title = "Ходов: " + num(st.turns) + " · токенов: " + f.total + (est ? " (оценка локальным tokenizer)" : " (usage провайдера)") +
    " · кэш: " + f.cache + "% · контекст: " + f.ctx + "%";
  if (!$("statsModal").classList.contains("hidden")) renderStatsModal();
}
function fmtUsd(v) {
  const x = num(v);
  return "$" + (x > 0 && x < 0.001 ? x.toFixed(8) : x < 0.01 ? x.toFixed(6) : x.toFixed(4));
}
const fmtRub = (v) => "₽" + (num(v) * W.usdRate()).toFixed(2);
const both = (v) => fmtUsd(v) + " / " + fmtRub(v);
// The chat's cost: the sum of its turns' costs as the server stored each when it ran (a turn on a
// local endpoint costs nothing); a chat kept before the sum was stored adds up its turns' records.
function chatCost(st) {
  if (st && Number.isFinite(Number(st.cost_usd)) && st.cost_usd !== null && st.cost_usd !== "") return num(st.cost_usd);
  const evs = (state.current && Array.isArray(state.current.tool_events)) ? state.current.tool_events : [];
  return evs.reduce((sum, e) => sum + (e && e.kind === "turn_stats" ? num(e.cost_usd) : 0), 0);
}
function kv(box, k, v) {
  const r = el("div", "sc-row");
  r.append(el("span", "muted", k), el("span", "", v));
  box.appendChild(r);
  return r;
}
function renderStatsModal() {
  const st = chatStats();
  const f = pillFigures(st);
  const ses = (state.stats && state.stats.session) || {};
  const cost = (state.stats && state.stats.cost) || {};
  const sr = $("scSessionRows");
  sr.textContent = "";
  kv(sr, "Turns / steps", num(st.turns) + " / " + num(st.steps));
  kv(sr, "LLM requests", String(num(st.requests)));
  kv(sr, "Tool calls", String(num(st.tools)));
  kv(sr, "Tool time", W.fmtDur(num(st.tool_ms)));
  const tps = num(st.out) && num(st.llm_ms) ? (num(st.out) / (num(st.llm_ms) / 1000)).toFixed(1) : String(num(ses.tps));
  kv(sr, "Оценка TPS", tps + " tok/s");
  kv(sr, "Токены сессии", W.fmtTok(num(ses.tokens && ses.tokens.total)) + " tok");
  const tr = $("scTokenRows");
  tr.textContent = "";
  tr.appendChild(el("div", "sc-big", (st.estimated ? "≈" : "") + W.fmtTok(f.total) + " tok в чате"));
  kv(tr, "Источник", st.estimated ? "локальный tokenizer (оценка)" : "usage провайдера");
  kv(tr, "Cache hit", (f.hit + f.miss ? (100 * f.hit) / (f.hit + f.miss) : 0).toFixed(1) + "%");
  kv(tr, "Uncached input", W.fmtTok(f.miss) + " tok");
  kv(tr, "Cached input", W.fmtTok(f.hit) + " tok");
  kv(tr, "Output", W.fmtTok(f.out) + " tok");
  const cb = $("scCtxBody");
  cb.textContent = "";
  const lim = num(st.ctx_limit) || num(ses.context && ses.context.limit) || 0;
  const used = num(st.ctx_used);
  const share = lim > 0 ? Math.min(100, Math.round((100 * used) / lim)) : 0;
  const head = el("div", "sc-row");
  const l = el("span");
  l.append(el("b", "", share + "%"), document.createTextNode(" of context used"));
  head.append(l, el("span", "", "~" + W.fmtTok(used) + " / " + W.fmtTok(lim)));
  cb.appendChild(head);
  const bar = el("div", "bar sc-bar");
  const fill = el("i");
  fill.style.width = share + "%";
  bar.appendChild(fill);
  cb.appendChild(bar);
  const leg = el("div", "sc-legend");
  for (const [k, v] of [["■ System prompt ", st.ctx_system], ["■ Tool definitions ", st.ctx_tools], ["■ Messages ", st.ctx_messages]]) {
    const s = el("span", "", k);
    s.appendChild(el("b", "", "~" + W.fmtTok(num(v))));
    leg.appendChild(s);
  }
  cb.appendChild(leg);
  const cc = $("scCostBody");
  cc.textContent = "";
  // The session route names the tier's prices `price`; `prices` is read too, the name the
  // pricing routes give the whole table. They are the prices now, shown beside the tokens: the
  // cost itself is the stored one and is not priced again.
  const prices = cost.price || cost.prices || {};
  const usd = chatCost(st);
  const big = el("div", "sc-big", fmtRub(usd) + " ");
  big.appendChild(el("small", "muted", fmtUsd(usd)));
  if (!usd && f.total) big.appendChild(el("small", "muted", " · локально"));
  cc.appendChild(big);
  kv(cc, "Cached input", W.fmtTok(f.hit) + " tok · сейчас $" + num(prices.hit) + " / 1M");
  kv(cc, "Uncached input", W.fmtTok(f.miss) + " tok · сейчас $" + num(prices.miss) + " / 1M");
  kv(cc, "Output", W.fmtTok(f.out) + " tok · сейчас $" + num(prices.out) + " / 1M");
  cc.appendChild(el("div", "hint", "Каждый ход оценён один раз — по цене своего эндпоинта во время его запросов; локальный эндпоинт бесплатен."));
  const note = el("div", "sc-note");
  const l1 = el("div");
  l1.append(el("span", "badge" + (cost.peak ? " peak" : ""), cost.peak ? "PEAK" : "OFF-PEAK"), document.createTextNode(" модель " + String(cost.tier ?? "") + ", цены за 1M токенов"));
  note.appendChild(l1);
  const upd = cost.updated_at ? String(cost.updated_at).replace("T", " ").slice(0, 19) + " UTC" : "—";
  note.appendChild(el("div", "", "обновлено: " + upd + " (" + String(cost.source ?? "") + ")"));
  note.appendChild(el("div", "", "peak: 01:00–04:00 и 06:00–10:00 UTC, Пн–Пт; иначе цены ×0.5"));
  note.appendChild(el("div", "", "курс: ₽" + W.usdRate() + " / $1 (меняется в настройках)"));
  note.appendChild(el("div", "", "сессия: " + W.fmtTok(num(ses.tokens && ses.tokens.total)) + " tok · " + both(cost.total_usd)));
  const btn = el("button", "ghost small", "Обновить цены");
  btn.id = "priceRefresh";
  btn.addEventListener("click", refreshPricing);
  const a = el("a", "", "прайс DeepSeek ↗");
  a.href = "https://api-docs.deepseek.com/quick_start/pricing";
  a.target = "_blank";
  a.rel = "noopener";
  const row = el("div", "row");
  row.append(btn, a);
  note.appendChild(row);
  cc.appendChild(note);
}
async function loadStats() {
  try { state.stats = await api("/api/stats/session"); } catch (e) { /* kept */ }
  const id = curId();
  if (id) {
    try {
      const c = await api(chatPath(id));
      if (curId() === id && c && c.stats) state.current.stats = c.stats;
    } catch (e) { /* kept */ }
  }
  renderStatPills();
}
let statsTimer = null;
function scheduleStatsLoad() {
  clearTimeout(statsTimer);
  statsTimer = setTimeout(loadStats, 700);
}
function openStats() {
  $("statsModal").classList.remove("hidden");
  renderStatsModal();
  loadStats();
}
async function refreshPricing() {
  try {
    const r = await fetch(state.server + "/api/pricing", { method: "POST" });
    if (!r.ok) throw new Error(await failureText(r));
    toast("Цены DeepSeek обновлены");
    loadStats();
  } catch (e) { toast("Цены: " + errText(e)); }
}

// ------------------------------------------------------------------ sub-agents and the embedding model
let subagents = [];
async function refreshSubagents() {
  let ans;
  try { ans = await api("/api/subagents"); } catch (e) { return; }
  // The chip and its window are the open chat's: its own sub-agents, not every chat's.
  const id = curId();
  const all = ans && Array.isArray(ans.subagents) ? ans.subagents : [];
  subagents = id ? all.filter((s) => s && String(s.parent ?? "") === id) : [];
  const chip = $("subagentChip");
  const running = subagents.filter((s) => s && s.status === "running").length;
  chip.classList.toggle("hidden", !subagents.length);
  $("subagentCount").textContent = String(running || subagents.length);
  chip.title = "Субагенты: " + running + " running / " + subagents.length;
  $("subagentModalCount").textContent = String(subagents.length);
  const list = $("subagentList");
  list.textContent = "";
  if (!subagents.length) list.appendChild(el("div", "hint", "Субагентов нет"));
  for (const s of subagents) {
    const row = el("div", "subagent-row");
    if (s.child_chat_id) row.dataset.chat = String(s.child_chat_id);
    const mark = s.status === "running" ? "⏳" : s.status === "done" ? "✓" : "✕";
    const top = el("div");
    top.append(document.createTextNode(mark + " "), el("b", "", String(s.title || s.id || "")));
    row.appendChild(top);
    row.appendChild(el("div", "muted", String(s.role ?? "") + " · " + String(s.status ?? "") + " · " + Math.floor(num(s.elapsed_ms) / 1000) + "s · " + num(s.tokens) + " tok"));
    row.appendChild(el("div", "sub-out", String(s.output || s.error || "").slice(0, 240)));
    if (s.child_chat_id) row.addEventListener("click", () => { $("subagentModal").classList.add("hidden"); W.openChat(String(s.child_chat_id)); });
    list.appendChild(row);
  }
}
let embedNext = 0;
const EMBED_NOTICE_HIDDEN = "qyx.embedNoticeHidden";
const embedTime = (iso) => {
  const d = new Date(String(iso || ""));
  return isNaN(d.getTime()) ? "" : d.toLocaleTimeString("ru-RU", { hour: "2-digit", minute: "2-digit" });
};
// A model that could not be fetched is a state, not an error: one calm line that says what it
// means and what to do, shown until hidden; the library's own text stays in the server's log.
function showEmbedNotice(s) {
  const n = $("embedNotice");
  if (lsGet(EMBED_NOTICE_HIDDEN) === "1") { n.classList.add("hidden"); return; }
  const a = s.availability || {};
  // A try is made when the model is next needed once its time has come: a time already past is
  // no plan, so the line says what starts the next one instead.
  const due = Date.parse(String(a.next_try_at || ""));
  const when = !isNaN(due) && due > Date.now()
    ? " Следующая попытка в " + embedTime(a.next_try_at) + "."
    : " Новая попытка — при следующем обращении к модели или по кнопке «Попробовать сейчас».";
  const where = s.cache_dir
    ? " положите в " + String(s.cache_dir) + " файлы model.onnx и tokenizer.json (или раскладку кэша хаба: " +
      "models--Xenova--paraphrase-multilingual-MiniLM-L12-v2/snapshots/…), или"
    : "";
  $("embedNoticeText").textContent =
    "Embedding-модель недоступна: поиск по смыслу в истории чата работает на словесных векторах. " +
    "Чтобы включить модель," + where + " укажите зеркало в настройке QYX_EMBED_HUB_URL." + when;
  n.classList.remove("hidden");
}
async function refreshEmbeddingStatus() {
  if (Date.now() < embedNext) return;
  let s;
  try { s = await api("/api/embedding/status"); } catch (e) { return; }
  const b = $("embedBanner");
  if (!s) return;
  $("embedNotice").dataset.state = String(s.state || "");
  const unavailable = s.state === "unavailable" || s.state === "error";
  if (s.ready || unavailable) b.classList.add("hidden");
  if (s.ready) {
    lsDel(EMBED_NOTICE_HIDDEN);
    $("embedNotice").classList.add("hidden");
    embedNext = Date.now() + 30000;
    return;
  }
  if (unavailable) {
    showEmbedNotice(s);
    // Asked again when the server's next try is due, not on every tick.
    const due = Date.parse(String((s.availability || {}).next_try_at || ""));
    embedNext = Date.now() + Math.max(60000, isNaN(due) ? 0 : due - Date.now() + 2000);
    return;
  }
  $("embedNotice").classList.add("hidden");
  embedNext = 0;
  const pct = Math.max(0, Math.min(100, Math.round(num(s.progress))));
  b.classList.remove("hidden");
  $("embedTitle").textContent = "Локальная embedding-модель";
  $("embedPct").textContent = pct + "%";
  $("embedBar").style.width = pct + "%";
  const mib = (x) => (num(x) / 1048576).toFixed(1) + " МБ";
  let line = s.state === "loading" ? "Загружаю модель…" : "Инициализация…";
  if (num(s.expected_bytes) > 0) line += " · " + mib(s.bytes) + " / " + mib(s.expected_bytes);
  $("embedMsg").textContent = line;
}
$("embedNoticeHide").addEventListener("click", () => {
  lsSet(EMBED_NOTICE_HIDDEN, "1");
  $("embedNotice").classList.add("hidden");
});
$("embedRetry").addEventListener("click", async () => {
  try {
    await api("/api/embedding/restart", { method: "POST" });
    toast("Пробую загрузить embedding-модель заново");
  } catch (e) { toast("Embedding-модель: сервер не ответил"); }
  embedNext = 0;
  refreshEmbeddingStatus();
});

// ------------------------------------------------------------------ chat state sync
async function syncChatMeta() {
  const id = curId();
  if (!id) return;
  const sentAt = Date.now();
  let m;
  try { m = await api(chatPath(id, "/meta")); } catch (e) { return; }
  if (!m || m.id !== curId() || !state.current) return;
  const c = state.current;
  c.todos = Array.isArray(m.todos) ? m.todos : [];
  c.pending = m.pending || "";
  c.active = !!m.active;
  c.can_resume = !!m.can_resume;
  c.yolo_enabled = !!m.yolo_enabled;
  c.super_mode = !!m.super_mode;
  // A stream the server has finished is dropped, but only one that had an event before this
  // request left: a turn still registering is not yet active on the server.
  const run = late.runOf(id);
  if (!m.active && run && !run.dropped && run.attached && run.firstEventAt && run.firstEventAt <= sentAt) {
    late.dropRun(run);
    W.openChat(id);
    return;
  }
  refreshSendButton();
  if (typeof W.renderTodoChip === "function") W.renderTodoChip();
  late.refreshResumeChip();
  if (m.stats) c.stats = m.stats;
  renderStatPills();
  return m;
}

export { addChanged, addChangedFromSummary, changedFromCall, resetChanged, openChanged, diffCommand,
  applyStats, renderStatPills, renderStatsModal, fmtUsd, chatCost, refreshPricing, loadStats,
  scheduleStatsLoad, openStats, refreshSubagents, refreshEmbeddingStatus, syncChatMeta };
