// The chat's parameters window with its prompt-cache bars, the client's worker count and the LLM
// chip.
import { state, $, api, toast, chatPath, W, curId, errText, el } from "./kit.js";

const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
const KEY_KEPT = "ключ сохранён — оставьте пустым, чтобы не менять";
const QWEN_BASE = "http://127.0.0.1:8080/v1";
const QWEN_MODEL = "qwen3.8-27b";

// One request whose refusal is an answer too: {ok, status, data (JSON or null), text}.
async function call(method, path, body) {
  const o = { method, headers: { "Content-Type": "application/json" } };
  if (body !== undefined) o.body = JSON.stringify(body);
  const r = await fetch(state.server + path, o);
  const text = await r.text().catch(() => "");
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
  return { ok: r.ok, status: r.status, statusText: r.statusText, data, text };
}
// A refusal's own words: its JSON `error`, else its text, else the status.
function refusal(r) {
  if (r.data && typeof r.data === "object" && r.data.error) return String(r.data.error);
  return r.text || r.statusText || "HTTP " + r.status;
}

// A trimmed API base without trailing slashes; a bare address gets "/v1", any other path stays.
function normalizeApiBase(v) {
  const s = String(v ?? "").trim().replace(/\/+$/, "");
  if (!s || s.endsWith("/v1")) return s;
  let u;
  try { u = new URL(s); } catch (e) { return s; }
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(s) || (u.pathname !== "/" && u.pathname !== "")) return s;
  if (!u.search && !u.hash) return s + "/v1";
  u.pathname = "/v1";
  return u.href;
}

// ================================================================ chat parameters window
let paramsChatId = null;
let paramsProfile = "";
let paramsServerNames = [];
let touched = false;
let pollersWired = false;

const localById = (id) => state.localLlms.find((p) => p && String(p.id) === String(id));
const localOf = (v) => (String(v).startsWith("local:") ? localById(String(v).slice(6)) : null);
const paneNames = () => (Array.isArray(state.llmProfiles) ? state.llmProfiles.map((p) => p && p.name) : []);
const ENDPOINT_FIELDS = ["pLlmBase", "pLlmModel", "pLlmCtx", "pLlmTopP", "pLlmRatio"];
const fieldText = (v) => (v === undefined || v === null || v === "" ? "" : String(v));

// Base, model, context, topP and compact ratio, in the order of ENDPOINT_FIELDS.
function fillEndpoint(values) {
  ENDPOINT_FIELDS.forEach((id, i) => { $(id).value = fieldText(values[i]); });
}
function option(value, label) {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = label;
  return o;
}
function localLabel(p) { return "[local] " + (p.name || p.model || p.id); }
function localGroup(create) {
  const sel = $("pLlm");
  let g = sel.querySelector("optgroup[data-local]");
  if (!g && create) {
    g = document.createElement("optgroup");
    g.label = "Мои локальные LLM";
    g.dataset.local = "1";
    const custom = sel.querySelector('option[value="__custom__"]');
    sel.insertBefore(g, custom);
  }
  return g;
}
function fillLocalGroup() {
  const g = localGroup(state.localLlms.length > 0);
  if (!g) return;
  g.textContent = "";
  for (const p of state.localLlms) g.appendChild(option("local:" + p.id, localLabel(p)));
}

function switchParamsTab(key) {
  document.querySelectorAll("#paramsModal .ptab").forEach((b) => b.classList.toggle("active", b.dataset.ptab === key));
  document.querySelectorAll("#paramsModal .ppane").forEach((p) => p.classList.toggle("hidden", p.id !== "ppane-" + key));
}

function profileMode(v) {
  if (localOf(v)) return "local";
  if (v === "__custom__") return "custom";
  if (v && (paneNames().includes(v) || paramsServerNames.includes(v))) return "server";
  return v ? "other" : "auto";
}
function applyProfileMode(v) {
  const mode = profileMode(v);
  const editable = mode === "local" || mode === "custom";
  for (const id of ENDPOINT_FIELDS.concat(["pLlmKey"])) {
    const f = $(id);
    f.disabled = !editable;
    if (editable) f.removeAttribute("aria-readonly");
    else f.setAttribute("aria-readonly", "true");
  }
  $("pLlmKeyWrap").classList.toggle("hidden", !editable);
  $("pLlmDetect").disabled = !editable;
  $("pLlmLocal").disabled = !editable;
  $("pLlmReadonlyNote").textContent = mode === "server" || mode === "auto"
    ? "🔒 [server] Модель и параметры заданы на сервере — клиент не может их переназначить."
    : editable ? "✎ Локальный пользовательский профиль — параметры можно менять." : "";
  const lp = localOf(v);
  if (lp) fillEndpoint([lp.apiBase, lp.model, lp.maxContextTokens, lp.topP, lp.compactRatio]);
  $("pLlmKey").value = "";
  return mode;
}

async function updateParamsLlmInfo(v) {
  const info = $("pLlmInfo");
  const mode = profileMode(v);
  if (!v) { info.textContent = "авто: активный серверный профиль (управляется на сервере)"; return; }
  if (String(v).startsWith("local:")) {
    const p = localOf(v);
    info.textContent = p ? "[local] " + (p.name || p.id) + " · " + (p.model ?? "") + " · ctx " + (p.maxContextTokens ?? "") : "[local] профиль не найден";
    return;
  }
  if (mode === "custom") { info.textContent = "[local] свой снапшот этого чата"; return; }
  let p = (state.llmProfiles || []).find((x) => x && x.name === v);
  if (!p) {
    try {
      const a = await api("/api/llm/available");
      if (a && Array.isArray(a.profiles)) p = a.profiles.find((x) => x && x.name === v);
    } catch (e) { /* the name alone */ }
  }
  if (paramsProfile !== v) return;
  info.textContent = p ? (p.model ?? "") + " · ctx " + (p.runtimeContext ?? p.maxContextTokens ?? "?") + " · " + (p.apiBase ?? "") : String(v);
}

function rebuildProfileSelect(a) {
  const sel = $("pLlm");
  sel.textContent = "";
  sel.appendChild(option("", "авто (активный серверный профиль)"));
  if (paramsServerNames.length) {
    const g = document.createElement("optgroup");
    g.label = "Серверные LLM [server]";
    for (const n of paramsServerNames) g.appendChild(option(n, "[server] " + n + (n === a.active ? " · активный" : "")));
    sel.appendChild(g);
  }
  fillLocalGroup();
  const prof = String(a.profile || "");
  if (prof && !paramsServerNames.includes(prof)) {
    sel.appendChild(option("__custom__", "[local] " + prof + " (свой снапшот)"));
    sel.value = "__custom__";
  } else {
    sel.value = prof;
  }
  paramsProfile = sel.value;
}

function showChatLlm(id, a) {
  if (id !== paramsChatId || !a || typeof a !== "object") return;
  paramsServerNames = Array.isArray(a.profiles) ? a.profiles.map(String) : [];
  const qwen = paramsServerNames.find((n) => /qwen/i.test(n));
  const quick = $("pLlmQwenQuick");
  quick.classList.toggle("hidden", !qwen);
  quick.dataset.name = qwen || "";
  if (!touched) rebuildProfileSelect(a);
  const mode = applyProfileMode(paramsProfile);
  $("pLlmInfo").textContent = (a.model || "—") + " · ctx " + (a.max_context || "?") + " · " + (a.api_base ?? "") +
    (a.configured === false ? " · ⚠ ключ не задан" : "");
  if (mode !== "local") fillEndpoint([a.api_base, a.model, a.max_context, a.top_p, a.compact_ratio]);
  $("pLlmKey").value = "";
  $("pLlmKey").placeholder = a.configured ? KEY_KEPT : "ключ не задан — введите для DeepSeek";
}

async function openParams() {
  const c = state.current;
  if (!c) { toast("Откройте чат"); return; }
  const id = c.id;
  paramsChatId = id;
  touched = false;
  paramsProfile = c.llm_profile || "";
  $("pChatTitle").textContent = c.title || "этот чат";
  switchParamsTab("llm");
  loadParamsCache();
  $("pLlmActionInfo").textContent = "";
  $("pLlmInfo").textContent = "";
  // Until the server answers, the choice shows from what the page knows.
  rebuildProfileSelect({ profile: paramsProfile, active: state.llmActive });
  applyProfileMode(paramsProfile);
  api(chatPath(id, "/llm")).then((a) => showChatLlm(id, a)).catch(() => { /* the window works without it */ });
  loadClientSettings();
  if (!pollersWired) {
    pollersWired = true;
    $("pPollers").addEventListener("change", saveClientSettings);
  }
  $("pAutoTune").checked = !!c.auto_tune;
  $("pTem").value = fieldText(c.temperature);
  $("pMax").value = fieldText(c.max_tokens);
  $("pEff").value = c.reasoning_effort || "";
  $("pSys").value = c.system_prompt || "";
  $("pInfo").textContent = "";
  $("paramsModal").classList.remove("hidden");
}
function closeParams() { $("paramsModal").classList.add("hidden"); }

function onProfileChange() {
  touched = true;
  paramsProfile = $("pLlm").value;
  applyProfileMode(paramsProfile);
  updateParamsLlmInfo(paramsProfile);
}
function selectProfile(v) {
  $("pLlm").value = v;
  touched = true;
  paramsProfile = v;
  applyProfileMode(v);
  updateParamsLlmInfo(v);
}

function newLocalProfile() {
  const name = prompt("Имя локального LLM-профиля:", "Мой LLM");
  if (name === null || !name.trim()) return;
  const numOr = (id, d) => { const t = $(id).value.trim(); const n = Number(t); return t && Number.isFinite(n) ? n : d; };
  const p = {
    id: "l" + Date.now().toString(36),
    name: name.trim(),
    apiBase: $("pLlmBase").value.trim() || QWEN_BASE,
    model: $("pLlmModel").value.trim() || QWEN_MODEL,
    maxContextTokens: numOr("pLlmCtx", 131072),
    topP: numOr("pLlmTopP", 1),
    compactRatio: numOr("pLlmRatio", 0.6),
  };
  state.localLlms.push(p);
  W.saveLocalLlms();
  localGroup(true).appendChild(option("local:" + p.id, localLabel(p)));
  selectProfile("local:" + p.id);
}

async function loadCustomIntoParams() {
  const loaded = await W.loadCustomLlmProfile(true);
  if (!loaded) { toast("custom-llm.json не найден или неполный"); return; }
  fillLocalGroup();
  const last = state.localLlms[state.localLlms.length - 1];
  if (!last) return;
  selectProfile("local:" + last.id);
}

function quickQwen() {
  const sel = $("pLlm");
  const name = $("pLlmQwenQuick").dataset.name;
  const opts = Array.from(sel.options);
  const o = opts.find((x) => name && x.value === name) || opts.find((x) => /qwen/i.test(x.value) || /qwen/i.test(x.textContent));
  if (!o) return;
  sel.value = o.value;
  sel.dispatchEvent(new Event("change"));
}

function paramsLocal() {
  $("pLlmBase").value = QWEN_BASE;
  $("pLlmModel").value = QWEN_MODEL;
  $("pLlmCtx").value = "188416";
  $("pLlmActionInfo").textContent = "подставлена локальная Qwen (llama.cpp)";
}

async function paramsProbe(kind) {
  const info = $("pLlmActionInfo");
  const id = paramsChatId || curId();
  if (!id) { info.textContent = "Откройте чат"; return; }
  const base = normalizeApiBase($("pLlmBase").value);
  const key = $("pLlmKey").value;
  const body = { apiBase: base };
  if (key.trim()) body.apiKey = key;
  info.textContent = (kind === "detect" ? "определяю" : "проверяю") + " " + (base || "сохранённый base") + "…";
  let r;
  try { r = await call("POST", chatPath(id, "/llm/probe"), body); } catch (e) { info.textContent = "Ошибка: " + errText(e); return; }
  // A refusal in plain text reads as an answer without `error`.
  const a = r.data && typeof r.data === "object" ? r.data : {};
  const place = a.url || a.api_base || base || "?";
  if (!r.ok || !a.ok) { info.textContent = "не отвечает: " + (a.error || "?") + " · " + place; return; }
  const models = Array.isArray(a.models) ? a.models.map(String) : [];
  const list = $("pLlmModels");
  list.textContent = "";
  for (const m of models) list.appendChild(option(m, m));
  if (kind === "detect") {
    if (models[0]) $("pLlmModel").value = models[0];
    if (a.context) $("pLlmCtx").value = String(a.context);
  }
  info.textContent = "OK · " + place + " · модели: " + (models.slice(0, 3).join(", ") || "—") +
    (a.context ? " · ctx " + a.context : "") + (a.key_source === "saved" ? " · ключ сохранён" : "");
}

// The number typed, or null for an empty field or one that is no number.
function typedNumber(id) {
  const t = $(id).value.trim().replace(",", ".");
  if (!t) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}
const orDefault = (v) => (v === null || v === undefined || v === "" ? "дефолт" : String(v));

async function saveParams() {
  const info = $("pInfo");
  info.textContent = "";
  const id = paramsChatId || curId();
  if (!id) { info.textContent = "Ошибка: Откройте чат"; return; }
  try {
    const maxTyped = typedNumber("pMax");
    const body = {
      temperature: typedNumber("pTem"),
      max_tokens: maxTyped === null ? null : Math.round(maxTyped),
      reasoning_effort: $("pEff").value || null,
      system_prompt: $("pSys").value,
      auto_tune: $("pAutoTune").checked,
    };
    const r = await call("PATCH", chatPath(id, "/params"), body);
    if (!r.ok) throw new Error(refusal(r));
    const saved = r.data || {};
    if (curId() === id) {
      const c = state.current;
      c.temperature = saved.temperature;
      c.max_tokens = saved.max_tokens;
      c.reasoning_effort = saved.reasoning_effort;
      c.system_prompt = saved.system_prompt || "";
      c.auto_tune = saved.auto_tune;
    }
    const choice = paramsProfile;
    const mode = profileMode(choice);
    let config = null;
    if (mode === "local" || mode === "custom") {
      const lp = localOf(choice);
      const ctx = typedNumber("pLlmCtx");
      const topP = typedNumber("pLlmTopP");
      const ratio = typedNumber("pLlmRatio");
      config = {
        name: mode === "custom" ? "Чат: свой" : (lp.name || "Чат: свой"),
        apiBase: normalizeApiBase($("pLlmBase").value),
        model: $("pLlmModel").value.trim(),
        maxContextTokens: ctx === null ? 131072 : Math.max(1024, Math.round(ctx)),
        topP: topP === null ? 1 : topP,
        compactRatio: ratio === null ? 0.6 : ratio,
      };
      // An empty key field keeps the key the server holds for this chat.
      const key = $("pLlmKey").value;
      if (key.trim()) config.apiKey = key;
      if (!config.apiBase || !config.model) throw new Error("укажите API base и модель");
      if (lp) {
        Object.assign(lp, { apiBase: config.apiBase, model: config.model, maxContextTokens: config.maxContextTokens, topP: config.topP, compactRatio: config.compactRatio });
        W.saveLocalLlms();
      }
    }
    const r2 = await call("POST", chatPath(id, "/llm"), config ? { profile: "", config } : { profile: choice });
    if (!r2.ok) {
      const j = r2.data && typeof r2.data === "object" && r2.data.error;
      throw new Error(j ? String(j) : "LLM: " + (r2.text || r2.statusText || r2.status));
    }
    const a = r2.data || {};
    $("pLlmKey").value = "";
    $("pLlmKey").placeholder = KEY_KEPT;
    if (curId() === id) {
      const c = state.current;
      c.llm_profile = a.profile ?? choice;
      c.llm_custom = !!a.snapshot;
      let snap = null;
      if (a.snapshot && config) { snap = Object.assign({}, config); delete snap.apiKey; }
      c.llm_snapshot = snap;
      if (a.max_context !== undefined && a.max_context !== null) {
        c.stats = Object.assign({}, c.stats || {}, { ctx_limit: a.max_context });
        if (typeof W.renderStatPills === "function") W.renderStatPills();
      }
      renderLlmChip();
      refreshLlmChip();
    }
    if (typeof W.syncChatMeta === "function") Promise.resolve(W.syncChatMeta()).catch(() => {});
    loadParamsCache();
    closeParams();
    toast("Параметры: T=" + orDefault(saved.temperature) + ", max=" + orDefault(saved.max_tokens) + ", thinking=" +
      orDefault(saved.reasoning_effort) + (saved.auto_tune ? ", самонастройка ON" : ""));
  } catch (e) {
    info.textContent = "Ошибка: " + errText(e);
  }
}

// ---------------------------------------------------------------- prompt-cache bars
async function chatCacheStats(limit) {
  const id = curId();
  if (!id) return { error: "открой чат — график кэша строится строго по текущему чату" };
  return api(chatPath(id, "/tokens/stats?limit=" + limit));
}
const hasCacheData = (ans) => (Array.isArray(ans.points) ? ans.points : []).some((p) => p && p.cache_supported !== false);

// One bar per point; returns nothing, the caller writes the lines around the box.
function renderChatCacheBars(ans, box, barClass) {
  box.textContent = "";
  const points = Array.isArray(ans.points) ? ans.points : [];
  const breaks = new Map((Array.isArray(ans.breaks) ? ans.breaks : []).filter((b) => b).map((b) => [b.round, b.reason]));
  for (const p of points) {
    if (!p) continue;
    const hit = num(p.hit), miss = num(p.miss);
    const ratio = hit + miss > 0 ? hit / (hit + miss) : 0;
    const nodata = p.cache_supported === false;
    const broken = breaks.has(p.round);
    const b = el("div", barClass);
    if (nodata) b.classList.add("nodata");
    else if (broken) b.classList.add("break");
    else if (ratio < 0.35) b.classList.add("low");
    b.style.height = nodata ? "3px" : Math.max(3, Math.round(ratio * 1000) / 10) + "%";
    let title = "раунд " + (p.round ?? "?") + " · prompt " + num(p.prompt).toLocaleString() +
      (nodata ? " · нет метрик кэша у провайдера" : " · кэш " + Math.round(ratio * 100) + "%");
    if (broken) title += " · промах: " + (breaks.get(p.round) === "tools_schema" ? "изменилась схема тулов" : "изменился system");
    b.title = title;
    box.appendChild(b);
  }
}
function cacheTail(ans) {
  const nb = Array.isArray(ans.breaks) ? ans.breaks.length : 0;
  return (num(ans.unsupported) ? " · без метрик: " + num(ans.unsupported) : "") + (nb ? " · поломок: " + nb : "");
}
const pct = (r) => Math.round(num(r) * 100);

async function loadParamsCache() {
  const big = $("pCacheBig"), sub = $("pCacheSub"), line = $("pCacheInfo"), box = $("pCacheBars");
  const st = (state.current && state.current.stats) || {};
  const own = num(st.hit) + num(st.miss) > 0 ? Math.round((100 * num(st.hit)) / (num(st.hit) + num(st.miss))) : 0;
  $("pCacheChat").textContent = "этот чат: " + own + "% · " + window.fmtCount(num(st.turns), "ход", "хода", "ходов");
  const fail = (text) => { box.textContent = ""; big.textContent = "—"; sub.textContent = "кэш хиты"; line.textContent = text; };
  let ans;
  try { ans = await chatCacheStats(40); } catch (e) { fail("нет данных: " + errText(e)); return; }
  if (!ans || typeof ans !== "object" || ans.error) { fail(String((ans && ans.error) || "нет данных")); return; }
  renderChatCacheBars(ans, box, "cbar");
  const points = Array.isArray(ans.points) ? ans.points.length : 0;
  const data = hasCacheData(ans);
  big.textContent = data ? pct(ans.ratio) + "%" : "—";
  sub.textContent = "кэш хиты · " + window.fmtCount(points, "запрос", "запроса", "запросов");
  line.textContent = data
    ? "hit " + W.fmtTok(ans.hit) + " · miss " + W.fmtTok(ans.miss) + " · средний кэш " + pct(ans.ratio) + "%" + cacheTail(ans)
    : "провайдер LLM не отдаёт hit/miss для этого чата";
}

async function loadCacheStats() {
  const box = $("cacheBars"), line = $("cacheInfo");
  let ans;
  try { ans = await chatCacheStats(40); } catch (e) { box.textContent = ""; line.textContent = "нет данных: " + errText(e); return; }
  if (!ans || typeof ans !== "object" || ans.error) { box.textContent = ""; line.textContent = String((ans && ans.error) || "нет данных"); return; }
  renderChatCacheBars(ans, box, "bar");
  const points = Array.isArray(ans.points) ? ans.points.length : 0;
  line.textContent = hasCacheData(ans)
    ? "средний кэш: " + pct(ans.ratio) + "% · запросов: " + points + cacheTail(ans)
    : "провайдер LLM не отдаёт hit/miss для этого чата";
}

// ---------------------------------------------------------------- the client's worker count
function pollersHint(s) {
  return "авто: 0 → " + (s.cpu ?? "?") + " CPU; сейчас эффективно " + (s.effective ?? "?") + " (макс " + (s.max ?? "?") + ")";
}
// The client's own routes live on the page's origin.
async function localSettings(method, body) {
  const o = { method, headers: { "Content-Type": "application/json" } };
  if (body !== undefined) o.body = JSON.stringify(body);
  const r = await fetch("/api/local/settings", o);
  const text = await r.text();
  if (!r.ok) throw new Error(text || r.statusText || "HTTP " + r.status);
  return text ? JSON.parse(text) : {};
}
async function loadClientSettings() {
  const hint = $("pPollersHint");
  try {
    const s = await localSettings("GET");
    $("pPollers").value = String(s.pollers ?? 0);
    hint.textContent = pollersHint(s);
  } catch (e) { hint.textContent = "настройки клиента: " + errText(e); }
}
async function saveClientSettings() {
  const hint = $("pPollers");
  const n = Math.trunc(Number(String(hint.value).trim()));
  const pollers = Number.isFinite(n) ? Math.max(0, Math.min(128, n)) : 0;
  try {
    const s = await localSettings("POST", { pollers });
    $("pPollers").value = String(s.pollers ?? pollers);
    $("pPollersHint").textContent = pollersHint(s);
  } catch (e) { $("pPollersHint").textContent = "ошибка: " + errText(e); }
}

// ---------------------------------------------------------------- the LLM chip
const chatHasSnapshot = (c) => (c.llm_custom !== undefined ? !!c.llm_custom : !!c.llm_snapshot);
function renderLlmChip() {
  const chip = $("llmChip");
  const c = state.current;
  if (!chip || !c) return;
  const name = c.llm_profile || "авто";
  chip.textContent = name + (chatHasSnapshot(c) ? " · свой" : !c.llm_profile ? " · глоб." : "");
  chip.title = "LLM этого чата (" + name + ") — клик: настройки только этого чата";
}
async function refreshLlmChip() {
  const id = curId();
  if (!id) return;
  let a;
  try { a = await api(chatPath(id, "/llm")); } catch (e) { return; }
  if (!a || curId() !== id) return;
  const chip = $("llmChip");
  chip.textContent = (a.model || a.profile || "авто") + (a.snapshot ? " · свой" : !a.profile ? " · глоб." : "");
  const lines = ["Профиль: " + (a.profile || "глобальный"), "Модель: " + (a.model ?? ""), "API: " + (a.api_base ?? ""), "ctx: " + (a.max_context || "?")];
  if (a.configured === false) lines.push("⚠ ключ не задан");
  lines.push("клик — настройки этого чата");
  chip.title = lines.join("\n");
}

export { KEY_KEPT, QWEN_BASE, QWEN_MODEL, refusal, call, normalizeApiBase, fieldText,
  switchParamsTab, applyProfileMode, updateParamsLlmInfo, openParams, loadParamsCache,
  loadClientSettings, saveClientSettings, closeParams, onProfileChange, newLocalProfile,
  loadCustomIntoParams, quickQwen, paramsLocal, paramsProbe, saveParams, renderLlmChip,
  refreshLlmChip, chatCacheStats, renderChatCacheBars, loadCacheStats };
