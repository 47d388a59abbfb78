// The page's shared kit: element and text helpers, storage, themes and fonts, identity and request
// headers, the server base and page state, server calls, error reports, server and local LLM
// profiles, the navigation collapse and the number and time formats.

// ---------------------------------------------------------------- helpers shared by all parts
const $ = (id) => document.getElementById(id);

function esc(s) {
  return String(s ?? "").replace(/[&<>"']/g, (c) =>
    c === "&" ? "&amp;" : c === "<" ? "&lt;" : c === ">" ? "&gt;" : c === '"' ? "&quot;" : "&#39;");
}
function escHtml(s) {
  return String(s ?? "").replace(/[&<>]/g, (c) => (c === "&" ? "&amp;" : c === "<" ? "&lt;" : "&gt;"));
}

// Storage may be switched off or full: every access falls back to the defaults.
function lsGet(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}
function lsSet(key, value) {
  try { localStorage.setItem(key, value); } catch (e) { /* defaults stay */ }
}

let toastTimer = null;
function toast(text, ms) {
  const el = $("toast");
  if (!el) return;
  el.textContent = String(text ?? "");
  el.classList.remove("hidden");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add("hidden"), ms || 3500);
}

window.toast = toast;

// ---------------------------------------------------------------- themes and fonts
const THEMES = ["light", "graphite"];
const THEME_LABEL = { light: "Daylight", graphite: "Graphite" };
const FONT_FAMILIES = {
  system: '"Aptos", "Segoe UI Variable Text", "Segoe UI", system-ui, -apple-system, "Noto Sans", sans-serif',
  aptos: '"Aptos", "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif',
  segoe: '"Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif',
  noto: '"Noto Sans", "Segoe UI", system-ui, sans-serif',
  georgia: 'Georgia, "Times New Roman", serif',
};
const FONT_SIZES = ["13", "14", "15", "16", "17"];
// After the chosen text font: emoji in colour where the colour font has them (before Symbola
// would draw them in black), the other signs (⧉ ⑂ ⛶ ⓘ) from Symbola.
const SIGN_FONTS = ', "Noto Color Emoji", "Symbola"';

function normTheme(v) {
  const t = String(v ?? "").trim().toLowerCase();
  if (t === "dark") return "graphite";
  return THEMES.includes(t) ? t : "light";
}
function currentTheme() {
  return normTheme(document.documentElement.getAttribute("data-theme"));
}
function syncThemeCards() {
  const stored = normTheme(lsGet("qyx.theme") ?? currentTheme());
  document.querySelectorAll(".theme-card").forEach((c) => c.classList.toggle("active", c.dataset.theme === stored));
}
function applyTheme(name) {
  const t = normTheme(name);
  document.documentElement.setAttribute("data-theme", t);
  lsSet("qyx.theme", t);
  const sel = $("themeSel");
  if (sel) sel.value = t;
  const q = $("themeQuick");
  if (q) q.title = "Тема: " + THEME_LABEL[t];
  syncThemeCards();
}
function applyFontFamily(key) {
  const k = Object.prototype.hasOwnProperty.call(FONT_FAMILIES, key) ? key : "system";
  document.documentElement.style.setProperty("--font-ui", FONT_FAMILIES[k] + SIGN_FONTS);
  lsSet("qyx.fontFamily", k);
  const sel = $("fontFamilySel");
  if (sel) sel.value = k;
}
function applyFont(size) {
  const s = FONT_SIZES.includes(String(size ?? "").trim()) ? String(size).trim() : "14";
  document.documentElement.style.setProperty("--fs", s + "px");
  lsSet("qyx.font", s);
  const sel = $("fontSel");
  if (sel) sel.value = s;
}

const query = new URLSearchParams(location.search);
applyTheme(query.get("theme") || lsGet("qyx.theme") || "light");
applyFont(lsGet("qyx.font"));
applyFontFamily(lsGet("qyx.fontFamily"));

// ---------------------------------------------------------------- identity and request headers
function makeClientId() {
  let r = "";
  try { if (crypto && crypto.randomUUID) r = crypto.randomUUID().slice(0, 8); } catch (e) { r = ""; }
  while (r.length < 8) r += Math.random().toString(36).slice(2);
  return "client-" + r.slice(0, 8);
}
// The client that served the page names it as itself (/config.js): the server runs the jobs of
// the page's turns on that client's machine. A page served elsewhere keeps an id of its own.
const SERVED_ID = typeof window.QYX_CLIENT_ID === "string" ? window.QYX_CLIENT_ID.trim() : "";
let CLIENT_ID = SERVED_ID || lsGet("qyx.clientId");
if (!CLIENT_ID) {
  CLIENT_ID = makeClientId();
  lsSet("qyx.clientId", CLIENT_ID);
}
const CLIENT_NAME = lsGet("qyx.clientName") || CLIENT_ID;
// A header value outside visible ASCII makes the browser refuse the whole request; such a
// name travels as the client id instead.
const CLIENT_NAME_HEADER = /^[\x20-\x7e]*$/.test(CLIENT_NAME) ? CLIENT_NAME : CLIENT_ID;

const nativeFetch = window.fetch.bind(window);
function requestUrl(input) {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return (input && input.url) || "";
}
// The server's access token (the server pane's block keeps it): it goes to the server in use
// only, never to the local API or anywhere else, and a 401 of the server is handed to `refused`.
const serverAuth = { token: lsGet("qyx.serverToken") || "", refused: null };
window.__qyxServerAuth = serverAuth;
function toServer(url) {
  const base = window.__QYX_API_BASE;
  return !!base && (url === base || url.startsWith(base + "/"));
}
window.fetch = function (input, init) {
  const url = requestUrl(input);
  const server = toServer(url);
  const withToken = server && !!serverAuth.token;
  if (!url.includes("/api/") && !withToken) return nativeFetch(input, init);
  const opts = Object.assign({}, init || {});
  const headers = new Headers(opts.headers || (input instanceof Request ? input.headers : undefined));
  if (url.includes("/api/")) {
    headers.set("X-QYX-Client", CLIENT_ID);
    headers.set("X-QYX-Client-Name", CLIENT_NAME_HEADER);
  }
  if (withToken) headers.set("X-QYX-Token", serverAuth.token);
  opts.headers = headers;
  const answer = nativeFetch(input, opts);
  if (!server) return answer;
  const sent = withToken ? serverAuth.token : "";
  return answer.then((r) => {
    if (r.status === 401 && serverAuth.refused) serverAuth.refused(sent);
    return r;
  });
};

// ---------------------------------------------------------------- server base and page state
function dropSlash(u) {
  const s = String(u ?? "").trim();
  return s.endsWith("/") ? s.slice(0, -1) : s;
}
const bootParts = (query.get("boot") ?? "").split("|");
const __boot = { server: bootParts[0] || "", chat: bootParts[1] || "" };

const state = {
  server: dropSlash(__boot.server || query.get("server") || window.QYX_SERVER || "http://127.0.0.1:47801"),
  clientId: CLIENT_ID,
  profiles: [],
  localLlms: [],
  offline: false,
  updateRolledBack: null,  // {version, current} once the status names a rolled-back release
  ctxSize: 131072,
  priceIn: 0,
  priceOut: 0,
  chats: [],
  chatFilter: "",
  tagFilter: "",
  collapsedGroups: {},
  chatGrouping: "",
  current: null,
  streams: {},
  ctrl: null,
  streaming: false,
  streamBubble: null,
  work: null,
  configCard: null,
  turnStats: null,
  lastStats: null,
  lastUsage: null,
  genSpeed: null,
  chatSpeeds: {},
  editCard: null,
  liveSeq: 0,
  pausedChats: {},
  autoResumeTried: {},
  autoResumeRetries: {},
  autoResumeTimers: {},
  queue: [],
  queueQuotaWarned: false,
  queueServerWarned: false,
  queueRemoteOk: true,
  qDrag: null,
  pendingImages: [],
  chatSkills: [],
  skillSuggest: null,
  changed: [],
};
window.__qyxState = state;
window.__QYX_API_BASE = state.server;

function setServer(url) {
  state.server = dropSlash(url);
  window.__QYX_API_BASE = state.server;
  lsSet("qyx.server", state.server);
  const input = $("serverUrl");
  if (input) input.value = state.server;
}

// ---------------------------------------------------------------- server calls
async function api(path, opts) {
  const o = Object.assign({ headers: { "Content-Type": "application/json" } }, opts || {});
  const r = await fetch(state.server + path, o);
  if (r.status < 200 || r.status > 299) {
    let body = "";
    try { body = await r.text(); } catch (e) { body = ""; }
    throw new Error(body || r.statusText || "HTTP " + r.status);
  }
  if (r.status === 204) return null;
  const text = await r.text();
  return text ? JSON.parse(text) : null;
}

function registerClient() {
  fetch(state.server + "/api/client/register", { method: "POST" }).catch(() => {});
}

function setConn(ok) {
  const el = $("conn");
  if (!el) return;
  el.classList.remove("ok", "bad");
  if (ok === true) el.classList.add("ok");
  else if (ok === false) el.classList.add("bad");
}

async function loadConfig() {
  try {
    await api("/api/config");
    setConn(true);
  } catch (e) {
    setConn(false);
  }
}

function fmtUptime(sec) {
  const s = Math.max(0, Math.floor(Number(sec) || 0));
  if (s < 60) return s + "с";
  if (s < 3600) return Math.floor(s / 60) + "м";
  return Math.floor(s / 3600) + "ч " + Math.floor((s % 3600) / 60) + "м";
}

async function loadHealth() {
  let h;
  try { h = await api("/api/health"); } catch (e) { return; }
  if (!h || typeof h !== "object") return;
  state.ctxSize = Number(h.context_size) || 131072;
  state.priceIn = Number(h.price_in) || 0;
  state.priceOut = Number(h.price_out) || 0;
  rememberServer(state.server);
  const el = $("health");
  if (el) {
    el.textContent = "сервер v" + (h.version ?? "") + " · " + fmtCount(h.chats ?? 0, "чат", "чата", "чатов") + " · " +
      (h.mcp_servers ?? 0) + " MCP · uptime " + fmtUptime(h.uptime_sec);
  }
}

// ---------------------------------------------------------------- error reports and client log
function diagLog(level, msg) {
  try {
    fetch("/api/local/clientlog", {
      method: "POST",
      keepalive: true,
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ source: "ui", message: String(level) + " " + String(msg ?? "").slice(0, 4000) }),
    }).catch(() => {});
  } catch (e) { /* never shown */ }
}

function reportClientError(message, source) {
  const text = String(message ?? "");
  try {
    const cur = state.current;
    fetch(state.server + "/api/client_errors", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({
        message: text.slice(0, 2000),
        source: source,
        chat_id: (cur && cur.id) || "",
        href: location.href,
        theme: currentTheme(),
        ua: navigator.userAgent,
      }),
    }).catch(() => {});
    fetch("/api/local/clientlog", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ message: text, source: source }),
    }).catch(() => {});
  } catch (e) { /* never shown */ }
}

window.addEventListener("error", (ev) => {
  const msg = ev.message || String(ev.error || "error");
  reportClientError(msg + " @ " + (ev.filename || "") + ":" + (ev.lineno || 0), "error");
  diagLog("ERROR", "window.error " + msg + " @" + (ev.filename || "") + ":" + (ev.lineno || 0));
});
window.addEventListener("unhandledrejection", (ev) => {
  const r = ev.reason;
  reportClientError(String(r && r.message !== undefined ? r.message : r), "rejection");
  diagLog("ERROR", "unhandledrejection " + ((r && (r.stack || r.message)) || String(r)));
});

// ---------------------------------------------------------------- server profiles
function hostOf(url) {
  try { return new URL(url).host || url; } catch (e) { return url; }
}
function saveProfiles() {
  lsSet("qyx.profiles", JSON.stringify(state.profiles));
}
function loadProfiles() {
  let list = null;
  try { list = JSON.parse(lsGet("qyx.profiles") || "null"); } catch (e) { list = null; }
  if (!Array.isArray(list)) list = [];
  list = list.filter((p) => p && typeof p === "object" && typeof p.url === "string" && p.url)
    .map((p) => ({ name: String(p.name ?? p.url), url: p.url }));
  if (!list.length) list = [{ name: "local", url: state.server }];
  state.profiles = list;
  saveProfiles();
  renderProfiles();
}
function renderProfiles() {
  const sel = $("srvProfile");
  if (!sel) return;
  sel.textContent = "";
  let chosen = state.profiles.findIndex((p) => p.url === state.server);
  if (chosen < 0) chosen = 0;
  state.profiles.forEach((p, i) => {
    const o = document.createElement("option");
    o.value = String(i);
    o.textContent = p.name + " — " + p.url;
    if (i === chosen) o.selected = true;
    sel.appendChild(o);
  });
}
function rememberServer(url) {
  const u = dropSlash(url);
  if (!u || state.profiles.some((p) => p.url === u)) return;
  state.profiles.push({ name: hostOf(u), url: u });
  saveProfiles();
  renderProfiles();
}
function chooseProfile(index) {
  const p = state.profiles[index];
  if (!p) return;
  setServer(p.url);
  loadConfig();
  if (typeof window.__qyxLoadChats === "function") window.__qyxLoadChats();
  loadHealth();
  toast("Сервер: " + p.name);
}
function addProfile() {
  const name = prompt("Имя профиля:", "dev2");
  if (!name || !name.trim()) return;
  const url = prompt("URL сервера:", "http://127.0.0.1:47810");
  if (!url || !url.trim()) return;
  state.profiles.push({ name: name.trim(), url: dropSlash(url.trim().replace(/\/+$/, "")) });
  saveProfiles();
  renderProfiles();
}
function deleteProfile() {
  if (state.profiles.length <= 1) {
    toast("Нельзя удалить единственный профиль");
    return;
  }
  const sel = $("srvProfile");
  const i = sel ? Number(sel.value) : 0;
  state.profiles.splice(i >= 0 && i < state.profiles.length ? i : 0, 1);
  saveProfiles();
  renderProfiles();
}
// The settings window saves and imports server addresses and profiles through these.
Object.assign(window, { setServer: setServer, saveProfiles: saveProfiles, renderProfiles: renderProfiles });

// ---------------------------------------------------------------- local LLM profiles
// The page never keeps API keys: every write strips them.
function saveLocalLlms() {
  const clean = state.localLlms.map((p) => {
    const c = Object.assign({}, p);
    delete c.apiKey;
    return c;
  });
  lsSet("qyx.localLlms", JSON.stringify(clean));
}
function loadLocalLlms() {
  let list = null;
  try { list = JSON.parse(lsGet("qyx.localLlms") || "[]"); } catch (e) { list = null; }
  state.localLlms = Array.isArray(list) ? list.filter((p) => p && typeof p === "object") : [];
  // A key that a list written earlier still carries leaves storage at once and is never offered.
  let dropped = false;
  for (const p of state.localLlms) if ("apiKey" in p) { delete p.apiKey; dropped = true; }
  if (dropped) saveLocalLlms();
}
window.saveLocalLlms = saveLocalLlms;

async function loadCustomLlmProfile(force) {
  let ans;
  try { ans = await api("/api/llm/custom"); } catch (e) { return; }
  const cfg = ans && ans.config;
  if (!cfg || !cfg.apiBase || !cfg.model) return;
  const id = "custom-" + String(cfg.model).replace(/[^A-Za-z0-9_.-]/g, "_");
  const sig = (cfg.source ?? "") + "|" + cfg.model + "|" + cfg.apiBase;
  const fill = (p) => {
    p.apiBase = cfg.apiBase;
    p.model = cfg.model;
    p.maxContextTokens = cfg.maxContextTokens ?? p.maxContextTokens ?? 131072;
    p.topP = cfg.topP ?? p.topP ?? 1;
    p.compactRatio = cfg.compactRatio ?? p.compactRatio ?? 0.6;
    p.temperature = cfg.temperature ?? p.temperature ?? 0.6;
  };
  let existing = state.localLlms.find((p) => p.id === id);
  if (!force && sig === lsGet("qyx.customAck")) {
    if (existing) {
      fill(existing);
      saveLocalLlms();
    }
    return;
  }
  const source = cfg.source || "custom-llm.json";
  if (!force) {
    const label = (cfg.name || cfg.model || "Custom LLM") + " · " + cfg.model + " · " + cfg.apiBase;
    const ok = confirm("Найдена LLM\n" + label + "\n\nПодгрузить данные из " + source + " как пользовательский профиль?");
    if (!ok) {
      lsSet("qyx.customAck", sig);
      return;
    }
  }
  if (!existing) {
    existing = { id: id, name: cfg.name || "Custom LLM" };
    state.localLlms.push(existing);
  }
  fill(existing);
  saveLocalLlms();
  lsSet("qyx.customAck", sig);
  toast("Загружен LLM-профиль из " + source);
  return true;
}

async function copyText(text) {
  const s = String(text ?? "");
  if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
    try {
      await navigator.clipboard.writeText(s);
      return true;
    } catch (e) { /* fall back below */ }
  }
  const ta = document.createElement("textarea");
  ta.value = s;
  ta.setAttribute("readonly", "");
  ta.style.position = "fixed";
  ta.style.opacity = "0";
  document.body.appendChild(ta);
  ta.select();
  let ok = false;
  try { ok = document.execCommand("copy"); } catch (e) { ok = false; }
  ta.remove();
  return ok;
}

// ---------------------------------------------------------------- chat-list collapse
function navCollapseSet(collapse) {
  const app = document.querySelector(".app");
  if (!app) return;
  app.classList.toggle("nav-collapsed", !!collapse);
  const b = $("navToggle");
  if (b) {
    b.title = collapse ? "Показать список чатов" : "Скрыть список чатов";
    b.setAttribute("aria-expanded", collapse ? "false" : "true");
  }
  lsSet("qyx.navCollapsed", collapse ? "1" : "0");
  if (collapse) app.classList.remove("nav-open");
}
function navToggle() {
  const app = document.querySelector(".app");
  if (window.innerWidth > 900) navCollapseSet(!app.classList.contains("nav-collapsed"));
  else app.classList.toggle("nav-open");
}
function inTextField(el) {
  return !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable);
}

// ---------------------------------------------------------------- number and time formats
function fmtTok(n) {
  const v = Number(n) || 0;
  if (v >= 1e9) return (v / 1e9).toFixed(2) + "B";
  if (v >= 1e6) return (v / 1e6).toFixed(1) + "M";
  if (v >= 1e3) return (v / 1e3).toFixed(1) + "K";
  return String(v);
}
// A count with its noun in the Russian form the number takes: fmtCount(3, "ход", "хода", "ходов").
const RU_PLURAL = typeof Intl === "object" && Intl.PluralRules ? new Intl.PluralRules("ru") : null;
function fmtCount(n, one, few, many) {
  const v = Number(n) || 0;
  const kind = RU_PLURAL ? RU_PLURAL.select(v) : "many";
  return v + " " + (kind === "one" ? one : kind === "many" ? many : few);
}
// The server can continue the chat's turn: it runs no turn and says so (`can_resume`; an answer
// without the flag falls back on an unfinished `pending` text).
function serverResumable(c) {
  if (!c || c.active) return false;
  return c.can_resume === undefined ? !!c.pending : c.can_resume === true;
}
function fmtDur(ms) {
  const s = Math.max(0, Math.round((Number(ms) || 0) / 1000));
  if (s >= 3600) return Math.floor(s / 3600) + "ч " + Math.floor((s % 3600) / 60) + "м";
  if (s >= 60) return Math.floor(s / 60) + "м " + (s % 60) + "с";
  return s + "с";
}
function usdRate() {
  const v = parseFloat(String(lsGet("qyx.usdRate") ?? "").replace(",", "."));
  return v > 0 ? v : 85;
}
const two = (n) => String(n).padStart(2, "0");
function parseTime(iso) {
  if (!iso) return null;
  const d = new Date(iso);
  return isNaN(d.getTime()) ? null : d;
}
function fmtTs(iso) {
  const d = parseTime(iso);
  if (!d) return "";
  const now = new Date();
  const hms = two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  if (d.toDateString() === now.toDateString()) return hms;
  if (d.getFullYear() === now.getFullYear()) return two(d.getDate()) + "." + two(d.getMonth() + 1) + " " + hms;
  return two(d.getDate()) + "." + two(d.getMonth() + 1) + "." + String(d.getFullYear()).slice(-2) + " " + hms;
}
function fmtHm(iso) {
  const d = parseTime(iso);
  return d ? two(d.getHours()) + ":" + two(d.getMinutes()) : "";
}
function fmtStart(ms) {
  const d = new Date(ms);
  return two(d.getDate()) + "." + two(d.getMonth() + 1) + "." + d.getFullYear() + " " +
    two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
}
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
// What a fetch that got no answer at all says, in the words of Chromium, WebKit and Gecko.
const NO_ANSWER = ["Failed to fetch", "Load failed", "NetworkError when attempting to fetch resource."];
function errText(e) {
  const m = String((e && e.message) || e || "");
  if (e instanceof TypeError && NO_ANSWER.includes(m)) {
    diagLog("WARN", "request without an answer: " + m);
    return "нет ответа — проверьте, что сервер запущен и его адрес в настройках верен";
  }
  try {
    const j = JSON.parse(m);
    if (j && typeof j === "object" && j.error) return String(j.error);
  } catch (x) { /* plain text */ }
  return m;
}
// A file the user picked that is not JSON: what to do instead; the parser's text goes to the log.
function notJsonText(file, e, what) {
  diagLog("WARN", "import " + String((file && file.name) || "") + ": " + String((e && e.message) || e || ""));
  return String((file && file.name) || "файл") + " — не JSON: выберите файл, сохранённый через " + what + ".";
}
function serverUrl(u) {
  const s = String(u ?? "");
  return s.startsWith("/api/") ? state.server + s : s;
}
function httpHref(u) {
  return /^https?:\/\//i.test(String(u ?? "")) ? String(u) : "#";
}

function lastSegment(p) {
  const s = String(p).replace(/[\\/]+$/, "");
  const i = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
  return i >= 0 ? s.slice(i + 1) : s;
}

export { el, $, esc, escHtml, lsGet, lsSet, toast, THEMES, FONT_FAMILIES, FONT_SIZES, normTheme,
  currentTheme, syncThemeCards, query, applyTheme, applyFont, applyFontFamily, CLIENT_ID,
  CLIENT_NAME, api, state, dropSlash, __boot, serverUrl, registerClient, setConn, loadConfig,
  fmtUptime, loadHealth, rememberServer, fmtCount, diagLog, reportClientError, loadProfiles, notJsonText,
  chooseProfile, addProfile, deleteProfile, loadLocalLlms, loadCustomLlmProfile, copyText,
  navCollapseSet, navToggle, inTextField, fmtTok, serverResumable, fmtDur, usdRate, parseTime,
  fmtTs, fmtHm, fmtStart, errText, httpHref, lastSegment };
