// Vandrel page script: start-up, server access, themes, the Markdown pipeline, the chat list, the
// message view with its work cards and tool rows. Streaming and the composer hang on the helpers
// published here.
(function () {
  "use strict";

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
    document.documentElement.style.setProperty("--font-ui", FONT_FAMILIES[k]);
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
  let CLIENT_ID = lsGet("qyx.clientId");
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

  // ---------------------------------------------------------------- Markdown pipeline
  const MAX_RENDER_CHARS = 240000;
  const HTML_RAW_LIMIT = 120000;
  const STREAM_MD_LIMIT = 30000;
  const RUN_CARD_FENCE_LIMIT = 800;

  const KW = {
    js: "const let var function return if else for while class new async await import from export try catch throw typeof instanceof of in this null true false",
    ts: "const let var function return if else for while class new async await import from export interface type enum implements extends public private readonly try catch throw this null true false",
    python: "def return if elif else for while class import from as try except finally with lambda yield async await None True False and or not in is pass raise global",
    rust: "fn let mut pub struct enum impl trait match if else for while loop return use mod crate self Self Some None Ok Err where async await move ref dyn box",
    json: "true false null",
    sql: "select from where join left right inner on group by order limit insert into values update set delete create table index",
    bash: "if then else fi for do done while function echo export cd set local return",
    powershell: "param function if elseif else foreach for while switch return try catch finally throw Write-Host Write-Output Get-Item Set-Item New-Item Remove-Item Where-Object ForEach-Object Select-Object Start-Process Stop-Process Add-Type using namespace class",
    csharp: "using namespace class public private protected static void int string bool long var new return if else for foreach while try catch finally throw async await this base null true false",
  };
  const KW_SETS = {};
  for (const k of Object.keys(KW)) KW_SETS[k] = new Set(KW[k].split(" ").map((w) => (k === "sql" || k === "powershell" ? w.toLowerCase() : w)));
  const LANG_ALIAS = {
    javascript: "js", jsx: "js", mjs: "js", cjs: "js", node: "js", typescript: "ts", tsx: "ts",
    py: "python", python3: "python", rs: "rust", sh: "bash", shell: "bash", zsh: "bash", console: "bash",
    ps1: "powershell", ps: "powershell", pwsh: "powershell", cs: "csharp", "c#": "csharp",
  };
  function normLang(lang) {
    const l = String(lang || "").trim().toLowerCase();
    return LANG_ALIAS[l] || l;
  }

  function highlight(code, lang) {
    const l = normLang(lang);
    const words = KW_SETS[l];
    const fold = l === "sql" || l === "powershell";
    const word = l === "powershell" ? "[A-Za-z_][A-Za-z0-9_]*(?:-[A-Za-z][A-Za-z0-9_]*)*" : "[A-Za-z_$][A-Za-z0-9_$]*";
    const re = new RegExp(
      "(\\/\\/[^\\n]*|#[^\\n]*|\\/\\*[\\s\\S]*?(?:\\*\\/|$))" +
      "|(\"(?:[^\"\\\\\\n]|\\\\[\\s\\S])*\"?|'(?:[^'\\\\\\n]|\\\\[\\s\\S])*'?)" +
      "|(\\b\\d+(?:\\.\\d+)?\\b)" +
      "|(" + word + ")", "g");
    const src = String(code ?? "");
    let out = "";
    let last = 0;
    let m;
    while ((m = re.exec(src)) !== null) {
      if (m[0] === "") { re.lastIndex++; continue; }
      out += escHtml(src.slice(last, m.index));
      last = m.index + m[0].length;
      if (m[1] !== undefined) out += '<span class="tok-com">' + escHtml(m[1]) + "</span>";
      else if (m[2] !== undefined) out += '<span class="tok-str">' + escHtml(m[2]) + "</span>";
      else if (m[3] !== undefined) out += '<span class="tok-num">' + escHtml(m[3]) + "</span>";
      else if (words && words.has(fold ? m[4].toLowerCase() : m[4])) out += '<span class="tok-kw">' + escHtml(m[4]) + "</span>";
      else out += escHtml(m[4]);
    }
    return out + escHtml(src.slice(last));
  }

  // A POSIX local path: file:// with an empty host or localhost (percent-decoded), or "/" with at
  // least two segments. Drive and UNC forms are not linked here.
  function localPathOf(text) {
    const s = String(text ?? "").trim();
    const fm = /^file:\/\/(localhost)?(\/[^?#]*)$/i.exec(s);
    if (fm) {
      try { return decodeURIComponent(fm[2]).replace(/^\/+/, "/"); } catch (e) { return null; }
    }
    if (/^\/[^/\s]+(\/[^/\s]+)+\/?$/.test(s)) return s;
    return null;
  }
  function isSafeWebHref(href) {
    return /^(https?:|mailto:)/i.test(String(href ?? "").trim());
  }

  function stripCode(text) {
    return text.replace(/```[\s\S]*?(```|$)/g, "").replace(/`[^`\n]*`/g, "");
  }
  function isRunnableHtml(text) {
    const t = String(text ?? "").trim();
    if (!t.startsWith("<")) return false;
    const rest = stripCode(t);
    return /<script|<iframe|<object|<embed|javascript:/i.test(rest) || /\son[a-z]+\s*=/i.test(rest);
  }

  let htmlRunSeq = 0;
  window.__qyxHtmlRuns = window.__qyxHtmlRuns || {};
  function runnerCard(raw) {
    const id = "h" + ++htmlRunSeq;
    window.__qyxHtmlRuns[id] = raw;
    return '<div class="html-runner" data-run="' + esc(id) + '">' +
      '<pre class="html-runner-preview">' + escHtml(raw.slice(0, 1200)) + "</pre>" +
      '<div class="html-runner-cover"><span class="html-runner-icon">WEB</span>' +
      '<button class="html-runner-run" data-run-html="' + esc(id) + '">▶ Запустить HTML</button>' +
      '<span class="html-runner-note">HTML + JavaScript · полный запуск</span></div>' +
      '<div class="html-runner-bar hidden"><span>HTML + JS</span>' +
      '<button class="ghost html-runner-rerun" title="Перезапустить">↻</button>' +
      '<button class="ghost html-runner-close" title="Закрыть">✕</button></div></div>';
  }

  // Runner cards for fenced HTML programs; null when the text holds none.
  function splitHtmlFences(text) {
    if (!text.includes("```")) return null;
    const cards = [];
    const rest = text.replace(/```([^\n]*)\n([\s\S]*?)```/g, (whole, info, body) => {
      const lang = info.trim().toLowerCase();
      if ((lang === "html" || lang === "htm" || lang === "") &&
          (/<html|<!doctype/i.test(body) || body.length > RUN_CARD_FENCE_LIMIT) && isRunnableHtml(body)) {
        cards.push(runnerCard(body));
        return "";
      }
      return whole;
    });
    if (!cards.length) return null;
    return { rest: rest, cards: cards };
  }

  const PURIFY_OPTS = {
    ADD_DATA_URI_TAGS: ["img"],
    FORBID_TAGS: ["script", "style", "iframe", "object", "embed", "form", "input", "button", "link", "meta"],
    FORBID_ATTR: ["onerror", "onload", "onclick", "onmouseover", "onfocus", "onmouseenter", "style"],
  };
  let purifyHooked = false;
  function purify(html) {
    const P = window.DOMPurify;
    if (!purifyHooked) {
      purifyHooked = true;
      // Anchors that survive open outside the page: a web link in a new window, anything else
      // nowhere, so that a click never moves the page itself.
      P.addHook("afterSanitizeAttributes", (node) => {
        if (node.tagName !== "A") return;
        if (node.classList.contains("local-path")) {
          node.setAttribute("href", "#");
          return;
        }
        const href = node.getAttribute("href");
        if (href === null) return;
        if (isSafeWebHref(href)) {
          node.setAttribute("target", "_blank");
          node.setAttribute("rel", "noopener");
        } else {
          node.setAttribute("href", "#");
          node.removeAttribute("target");
        }
      });
    }
    return P.sanitize(html, PURIFY_OPTS);
  }

  let markedInstance = null;
  let markedHtmlAllowed = true;
  function markedFor() {
    if (markedInstance) return markedInstance;
    const M = window.marked;
    const renderer = {
      code(code, infostring) {
        const lang = String(infostring || "").trim().split(/\s+/)[0] || "";
        if (lang.toLowerCase() === "mermaid") return '<pre class="mermaid">' + escHtml(code) + "</pre>\n";
        return '<pre class="code"><code class="lang-' + esc(lang || "text") + '">' + highlight(code, lang || "js") + "</code></pre>\n";
      },
      html(html) {
        return markedHtmlAllowed ? html : escHtml(html);
      },
      image(href, title, text) {
        return '<img src="' + esc(href) + '" alt="' + esc(text) + '"' + (title ? ' title="' + esc(title) + '"' : "") + ' loading="lazy">';
      },
      link(href, title, text) {
        const t = title ? ' title="' + esc(title) + '"' : "";
        const lp = localPathOf(href);
        if (lp) return '<a class="local-path" href="#" data-open-path="' + esc(lp) + '"' + t + ">" + text + "</a>";
        if (!isSafeWebHref(href)) return '<a href="#"' + t + ">" + text + "</a>";
        return '<a href="' + esc(String(href).trim()) + '" target="_blank" rel="noopener"' + t + ">" + text + "</a>";
      },
      codespan(text) {
        // marked hands the span escaped; the path test needs the plain text.
        const plain = text.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, "&");
        const lp = localPathOf(plain);
        if (lp) return '<a class="local-path" href="#" data-open-path="' + esc(lp) + '"><code>' + text + "</code></a>";
        return "<code>" + text + "</code>";
      },
    };
    markedInstance = new M.Marked({ gfm: true, renderer: renderer });
    return markedInstance;
  }

  function md(text, opts) {
    const src = String(text ?? "");
    const o = opts || {};
    const fenced = splitHtmlFences(src);
    if (fenced) return md(fenced.rest.replace(/\n{3,}/g, "\n\n"), o) + fenced.cards.join("");
    if (isRunnableHtml(src)) return runnerCard(src);
    if (!window.marked || !window.marked.Marked || !window.DOMPurify || !window.DOMPurify.sanitize) {
      return '<div class="md-plain">' + escHtml(src) + "</div>";
    }
    if (src.length > MAX_RENDER_CHARS) {
      return '<div class="hint md-too-big">Сообщение слишком большое для полного рендера; показаны первые ' +
        fmtCount(MAX_RENDER_CHARS, "символ", "символа", "символов") + ".</div>" +
        '<pre class="code"><code class="lang-text">' + escHtml(src.slice(0, MAX_RENDER_CHARS)) + "…</code></pre>";
    }
    const spans = [];
    const protectedText = src
      .replace(/\$\$[\s\S]+?\$\$/g, (m) => "\u0001M" + (spans.push(m) - 1) + "\u0001")
      .replace(/\$[^$\n]+\$/g, (m) => "\u0001M" + (spans.push(m) - 1) + "\u0001");
    let html;
    try {
      markedHtmlAllowed = lsGet("qyx.mdHtml") !== "0" && src.length <= HTML_RAW_LIMIT;
      html = markedFor().parse(protectedText, { gfm: true, breaks: !!o.breaks });
    } catch (e) {
      return '<div class="md-plain">' + escHtml(src) + "</div>";
    }
    const clean = purify(html);
    // esc (quotes too), so a span that lands inside an attribute cannot leave it.
    return clean.replace(/\u0001M(\d+)\u0001/g, (m, n) => (spans[Number(n)] !== undefined ? esc(spans[Number(n)]) : ""));
  }
  window.__qyxMd = md;

  function fillMarkdown(el, text, opts) {
    if (!el) return;
    const o = opts || {};
    el._mdRaw = String(text ?? "");
    if (o.streaming && el._mdRaw.length > STREAM_MD_LIMIT) {
      el.textContent = el._mdRaw;
      return;
    }
    el.innerHTML = md(el._mdRaw, { breaks: true });
    if (o.streaming) return;
    renderMath(el);
    if (el.querySelector("pre.mermaid")) renderMermaid(el);
    if (typeof window.linkifyPaths === "function") window.linkifyPaths(el);
  }
  function flushMarkdown(el) {
    if (!el) return;
    if (el._mdTimer) {
      clearTimeout(el._mdTimer);
      el._mdTimer = null;
    }
    fillMarkdown(el, el._mdRaw || "");
  }
  function appendMarkdown(el, chunk) {
    if (!el) return;
    el._mdRaw = (el._mdRaw || "") + String(chunk ?? "");
    if (el._mdTimer) return;
    el._mdTimer = setTimeout(() => {
      el._mdTimer = null;
      if (!el.isConnected) return;
      fillMarkdown(el, el._mdRaw, { streaming: true });
      if (el.classList.contains("reasoning")) el.scrollTop = el.scrollHeight;
    }, 120);
  }

  function renderMath(el) {
    if (!el || typeof window.renderMathInElement !== "function") return;
    try {
      window.renderMathInElement(el, {
        delimiters: [
          { left: "$$", right: "$$", display: true },
          { left: "$", right: "$", display: false },
          { left: "\\(", right: "\\)", display: false },
          { left: "\\[", right: "\\]", display: true },
        ],
        throwOnError: false,
      });
    } catch (e) { /* the text stays as written */ }
  }

  // ---------------------------------------------------------------- diagrams
  let mermaidPromise = null;
  let mermaidSeq = 0;
  function ensureMermaid() {
    if (window.mermaid) return Promise.resolve(window.mermaid);
    if (mermaidPromise) return mermaidPromise;
    mermaidPromise = new Promise((resolve, reject) => {
      const s = document.createElement("script");
      s.src = "/vendor/mermaid/mermaid.min.js";
      s.onload = () => (window.mermaid ? resolve(window.mermaid) : reject(new Error("mermaid не загрузился")));
      s.onerror = () => {
        mermaidPromise = null;
        s.remove();
        reject(new Error("mermaid не загрузился"));
      };
      document.head.appendChild(s);
    });
    return mermaidPromise;
  }

  async function renderMermaid(el) {
    if (!el) return;
    const blocks = Array.from(el.querySelectorAll("pre.mermaid"));
    if (!blocks.length) return;
    let lib;
    try { lib = await ensureMermaid(); } catch (e) {
      blocks.forEach((b) => b.classList.add("mermaid-error"));
      return;
    }
    lib.initialize({
      startOnLoad: false,
      securityLevel: "strict",
      suppressErrorRendering: true,
      theme: currentTheme() === "light" ? "default" : "dark",
    });
    for (const pre of blocks) {
      if (pre._mmSrc === undefined) pre._mmSrc = pre.textContent;
      const src = pre._mmSrc;
      if (!src.trim()) continue;
      try {
        await lib.parse(src);
        const out = await lib.render("qyxmm" + ++mermaidSeq, src);
        pre.classList.remove("mermaid-error");
        pre.innerHTML = out.svg;
        addDiagramViewer(pre);
      } catch (e) {
        pre.classList.add("mermaid-error");
        pre.textContent = src;
        const line = document.createElement("div");
        line.className = "mermaid-error-line";
        line.textContent = "⚠ mermaid: " + ((String((e && e.message) || "").split("\n")[0]) || "syntax error");
        const next = pre.nextElementSibling;
        if (next && next.classList.contains("mermaid-error-line")) next.replaceWith(line);
        else pre.after(line);
      }
    }
  }

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  // Pan and zoom of one element inside a stage; zoom keeps the point under the pointer fixed.
  function panZoom(stage, target, opts) {
    const v = { scale: 1, x: 0, y: 0, min: opts.min, max: opts.max };
    const apply = () => { target.style.transform = "translate(" + v.x + "px," + v.y + "px) scale(" + v.scale + ")"; };
    target.style.transformOrigin = "0 0";
    v.zoomAt = (factor, px, py) => {
      const r = stage.getBoundingClientRect();
      const cx = px === undefined ? r.width / 2 : px;
      const cy = py === undefined ? r.height / 2 : py;
      const next = clamp(v.scale * factor, v.min, v.max);
      v.x = cx - (cx - v.x) * (next / v.scale);
      v.y = cy - (cy - v.y) * (next / v.scale);
      v.scale = next;
      apply();
    };
    v.fit = () => {
      const f = opts.fit();
      v.scale = f.scale;
      v.x = f.x;
      v.y = f.y;
      apply();
    };
    let drag = null;
    v.dragged = false;
    stage.addEventListener("wheel", (e) => {
      e.preventDefault();
      const r = stage.getBoundingClientRect();
      v.zoomAt(e.deltaY < 0 ? opts.wheelIn : opts.wheelOut, e.clientX - r.left, e.clientY - r.top);
    }, { passive: false });
    stage.addEventListener("pointerdown", (e) => {
      drag = { sx: e.clientX, sy: e.clientY, x: v.x, y: v.y };
      v.dragged = false;
    });
    window.addEventListener("pointermove", (e) => {
      if (!drag) return;
      const dx = e.clientX - drag.sx;
      const dy = e.clientY - drag.sy;
      if (Math.abs(dx) > 3 || Math.abs(dy) > 3) v.dragged = true;
      if (!v.dragged) return;
      v.x = drag.x + dx;
      v.y = drag.y + dy;
      apply();
    });
    window.addEventListener("pointerup", () => { drag = null; });
    stage.addEventListener("dblclick", () => v.fit());
    apply();
    return v;
  }

  function diagramSize(svg) {
    const vb = svg && svg.viewBox && svg.viewBox.baseVal;
    const w = vb && vb.width ? vb.width : 600;
    const h = vb && vb.height ? vb.height : 300;
    return { w: w, h: h };
  }
  function diagramFit(stage, svg) {
    const r = stage.getBoundingClientRect();
    const cw = r.width || 600;
    const ch = r.height || 320;
    const d = diagramSize(svg);
    let scale = Math.min(1, (cw - 24) / d.w, (ch - 24) / d.h);
    if (!(scale > 0.05)) scale = 0.5;
    return { scale: scale, x: (cw - d.w * scale) / 2, y: (ch - d.h * scale) / 2 };
  }

  function addDiagramViewer(pre) {
    const svg = pre.querySelector("svg");
    if (!svg) return;
    const d = diagramSize(svg);
    svg.setAttribute("width", String(d.w));
    svg.setAttribute("height", String(d.h));
    svg.style.maxWidth = "none";
    const canvas = document.createElement("div");
    canvas.className = "mm-canvas";
    const layer = document.createElement("div");
    layer.className = "mm-layer";
    layer.appendChild(svg);
    canvas.appendChild(layer);
    const tools = document.createElement("div");
    tools.className = "mm-tools";
    const btn = (text, title, fn) => {
      const b = document.createElement("button");
      b.className = "ghost";
      b.textContent = text;
      b.title = title;
      b.addEventListener("click", (e) => { e.stopPropagation(); fn(); });
      tools.appendChild(b);
    };
    pre.textContent = "";
    pre.classList.add("mermaid-ready");
    pre.appendChild(tools);
    pre.appendChild(canvas);
    const view = panZoom(canvas, layer, { min: 0.15, max: 8, wheelIn: 1.12, wheelOut: 0.9, fit: () => diagramFit(canvas, svg) });
    pre._mmView = view;
    btn("＋", "Приблизить", () => view.zoomAt(1.25));
    btn("−", "Отдалить", () => view.zoomAt(0.8));
    btn("⟲", "Вписать", () => view.fit());
    btn("⛶", "На весь экран", () => openDiagramModal(svg));
    canvas.addEventListener("click", () => { if (!view.dragged) openDiagramModal(svg); });
    requestAnimationFrame(() => view.fit());
  }

  let mmView = null;
  function openDiagramModal(svg) {
    const modal = $("mmModal");
    const stage = $("mmStage");
    if (!modal || !stage) return;
    stage.textContent = "";
    const layer = document.createElement("div");
    layer.className = "mm-layer";
    const copy = svg.cloneNode(true);
    layer.appendChild(copy);
    stage.appendChild(layer);
    modal.classList.remove("hidden");
    mmView = panZoom(stage, layer, { min: 0.15, max: 8, wheelIn: 1.12, wheelOut: 0.9, fit: () => diagramFit(stage, copy) });
    window.__qyxMmView = mmView;
    requestAnimationFrame(() => mmView.fit());
  }

  // ---------------------------------------------------------------- image viewer
  let imgView = null;
  function imageFit() {
    const stage = $("imgStage");
    const img = $("imgViewer");
    // The laid-out size, not the drawn one: while the window's opening animation scales the sheet
    // the drawn box is smaller, and a fit taken from it would stay too small.
    const cs = getComputedStyle(stage);
    const r = { width: parseFloat(cs.width) || stage.clientWidth, height: parseFloat(cs.height) || stage.clientHeight };
    const nw = img.naturalWidth || 1000;
    const nh = img.naturalHeight || 700;
    const scale = Math.min((r.width - 40) / nw, (r.height - 40) / nh, 1);
    return { scale: scale, x: (r.width - nw * scale) / 2, y: (r.height - nh * scale) / 2 };
  }
  function openImageViewer(src, alt) {
    const modal = $("imgModal");
    const img = $("imgViewer");
    if (!modal || !img) return;
    img.onload = () => imgView && imgView.fit();
    img.alt = alt || "image";
    img.src = src;
    modal.classList.remove("hidden");
    if (img.complete && img.naturalWidth) requestAnimationFrame(() => imgView.fit());
  }
  function closeImageViewer() {
    const modal = $("imgModal");
    if (modal) modal.classList.add("hidden");
  }
  function bindImageViewer() {
    const stage = $("imgStage");
    const img = $("imgViewer");
    if (!stage || !img || imgView) return;
    imgView = panZoom(stage, img, { min: 0.05, max: 12, wheelIn: 1.18, wheelOut: 1 / 1.18, fit: imageFit });
    window.__qyxImgView = imgView;
    const on = (id, fn) => { const b = $(id); if (b) b.addEventListener("click", fn); };
    on("imgIn", () => imgView.zoomAt(1.25));
    on("imgOut", () => imgView.zoomAt(0.8));
    on("imgFit", () => imgView.fit());
    on("imgOpenTab", () => { if (img.src) window.open(img.src, "_blank", "noopener"); });
    on("imgClose", closeImageViewer);
    $("imgModal").addEventListener("click", (e) => {
      if ((e.target === e.currentTarget || e.target === stage) && !imgView.dragged) closeImageViewer();
    });
  }

  // ---------------------------------------------------------------- HTML runner
  // The frame runs with an opaque origin: its script cannot reach the page, its storage or the
  // local API with the page's credentials.
  function runHtmlCard(card) {
    if (!card) return;
    const raw = window.__qyxHtmlRuns[card.dataset.run];
    if (raw === undefined) return;
    closeHtmlCard(card);
    const url = URL.createObjectURL(new Blob([raw], { type: "text/html;charset=utf-8" }));
    card._runUrl = url;
    const frame = document.createElement("iframe");
    frame.className = "html-runner-frame";
    frame.setAttribute("sandbox", "allow-scripts allow-modals allow-popups allow-forms");
    frame.setAttribute("allow", "clipboard-write; fullscreen");
    frame.src = url;
    card.querySelector(".html-runner-cover").classList.add("hidden");
    card.querySelector(".html-runner-preview").classList.add("hidden");
    card.querySelector(".html-runner-bar").classList.remove("hidden");
    card.classList.add("running");
    card.appendChild(frame);
  }
  function closeHtmlCard(card) {
    if (!card) return;
    const frame = card.querySelector(".html-runner-frame");
    if (frame) frame.remove();
    if (card._runUrl) {
      URL.revokeObjectURL(card._runUrl);
      card._runUrl = null;
    }
    card.querySelector(".html-runner-cover").classList.remove("hidden");
    card.querySelector(".html-runner-preview").classList.remove("hidden");
    card.querySelector(".html-runner-bar").classList.add("hidden");
    card.classList.remove("running");
  }
  window.__qyxRunHtmlCard = runHtmlCard;
  window.__qyxCloseHtmlCard = closeHtmlCard;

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
  function errText(e) {
    const m = String((e && e.message) || e || "");
    try {
      const j = JSON.parse(m);
      if (j && typeof j === "object" && j.error) return String(j.error);
    } catch (x) { /* plain text */ }
    return m;
  }
  function serverUrl(u) {
    const s = String(u ?? "");
    return s.startsWith("/api/") ? state.server + s : s;
  }
  function httpHref(u) {
    return /^https?:\/\//i.test(String(u ?? "")) ? String(u) : "#";
  }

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
  function lastSegment(p) {
    const s = String(p).replace(/[\\/]+$/, "");
    const i = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
    return i >= 0 ? s.slice(i + 1) : s;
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
    if (c.active) {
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
      openChat(c.id);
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
        let host = "";
        try { host = new URL(state.server).hostname; } catch (e) { host = ""; }
        if (host && !isPrivateHost(host) && (location.hostname === "127.0.0.1" || location.hostname === "localhost")) {
          text += "\nКлиент и сервер, похоже, в одной сети: внешний IP не проходит NAT loopback — укажите LAN-IP сервера (например http://192.168.1.11:47801) или localhost.";
        }
      } else {
        text = f || state.tagFilter ? "Ничего не найдено" : "Пока пусто";
      }
      box.appendChild(el("div", "list-empty", text));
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
    // The mark state (working, unread) is part of what a row shows, so it joins the signature.
    const sig = chatSig(list) + list.map((c) => (c.active ? "a" : "") + ((Number(c.msg_count) || 0) > (chatSeen(c.id) ?? Infinity) ? "u" : "")).join(",");
    if (quiet && sig === listSig) return;
    listSig = sig;
    renderChats();
    if (!state.current && !openingId) {
      const vis = visibleChats();
      const m = /^#\/chat\/(.+)$/.exec(location.hash);
      const want = [m && decodeURIComponent(m[1]), lsGet("qyx.lastChat")].find((id) => id && vis.some((c) => c.id === id));
      const pick = want || (vis.find((c) => !c.pinned) || vis[0] || {}).id;
      window.__qyxAutoPicked = pick || "";
      if (pick) openChat(pick);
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
  const search = { timer: null, busy: false, queued: null, seq: 0 };
  function clearHits() {
    const box = $("searchResults");
    if (box) { box.textContent = ""; box.classList.add("hidden"); }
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
  function drawHits(q, results) {
    const box = $("searchResults");
    if (!box) return;
    box.textContent = "";
    box.classList.remove("hidden");
    const subs = new Set(state.chats.filter((c) => c.parent_id).map((c) => c.id));
    const hits = results.filter((h) => h && !subs.has(h.chat_id));
    if (!hits.length) {
      box.appendChild(el("div", "hint", "Совпадений нет"));
      return;
    }
    for (const h of hits) {
      const item = el("div", "hit");
      item.innerHTML = '<div class="hit-head"><b>' + markHtml(h.title || "Без названия", q) + '</b> <span class="hit-kind">' +
        markHtml(hitKind(h), q) + '</span></div><div class="hit-snippet">' + markHtml(h.snippet ?? "", q) + "</div>";
      item.addEventListener("click", () => {
        const input = $("chatSearch");
        if (input) input.value = "";
        state.chatFilter = "";
        clearHits();
        renderChats();
        openChat(h.chat_id);
      });
      box.appendChild(item);
    }
  }
  async function runSearch(q) {
    if (search.busy) { search.queued = q; return; }
    search.busy = true;
    const mine = search.seq;
    try {
      const ans = await api("/api/search?q=" + encodeURIComponent(q) + "&limit=20");
      if (mine === search.seq && search.queued === null) drawHits(q, ans && Array.isArray(ans.results) ? ans.results : []);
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
    showEmpty();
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
  async function newChat() {
    try {
      const c = await api("/api/chats", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ title: "Новый чат" }) });
      await loadChats();
      await openChat(c.id);
      const input = $("input");
      if (input) input.focus();
    } catch (e) { toast("Не удалось создать чат: " + errText(e)); }
  }
  async function importChatFile(file) {
    if (!file) return;
    let parsed;
    try { parsed = JSON.parse(await file.text()); } catch (e) { toast("Импорт: " + errText(e)); return; }
    const r = await fetch(state.server + "/api/chats/import", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ chat: parsed }) }).catch((e) => e);
    if (r instanceof Error) { toast("Импорт: " + r.message); return; }
    const text = await r.text().catch(() => "");
    let j = null;
    try { j = JSON.parse(text); } catch (e) { j = null; }
    if (!r.ok) {
      toast("Импорт: " + ((j && j.error) || text || r.statusText));
      return;
    }
    await loadChats();
    if (j && j.id) await openChat(j.id);
    toast("Чат импортирован");
  }
  // Fork and export belong to the chat actions panel; until it is there they say so.
  if (typeof window.__qyxForkChat !== "function") window.__qyxForkChat = () => toast("Форк пока недоступен");
  if (typeof window.__qyxExportChat !== "function") window.__qyxExportChat = () => toast("Экспорт пока недоступен");

  // ---------------------------------------------------------------- scrolling
  const scrollState = { stick: true, userUntil: 0, intent: 0 };
  window.__qyxScroll = scrollState;
  function msgBox() { return $("messages"); }
  function scrollDown(force) {
    const box = msgBox();
    if (!box) return;
    if (force) scrollState.stick = true;
    if (scrollState.stick) box.scrollTop = box.scrollHeight;
  }
  function scrollSmooth() {
    const box = msgBox();
    if (box) box.scrollTo({ top: box.scrollHeight, behavior: "smooth" });
  }
  function settleBottom() {
    for (const t of [0, 60, 180, 400]) setTimeout(() => { if (scrollState.stick) scrollDown(); }, t);
  }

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
  function threadEl() {
    return document.querySelector("#messages .messages-inner");
  }
  function neutralCompact(text) {
    return String(text ?? "").replace(/Аварийное сжатие \(детали сохранены по артефактам\)/g, "Сжатие контекста (детали сохранены по артефактам)")
      .replace(/Аварийное сжатие/g, "Сжатие контекста");
  }
  function flash(btn, ok) {
    const old = btn.textContent;
    btn.textContent = ok ? "✓" : "✕";
    setTimeout(() => { btn.textContent = old; }, 1200);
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
    if (cls === "user" || cls === "assistant") act("⧉", "Копировать", async (b) => flash(b, await copyText(text)));
    if (deletable && (cls === "user" || cls === "assistant") && typeof seq === "number") act("🗑", "Удалить", () => deleteMessagesFrom(seq));
    if (ts) acts.appendChild(el("span", "msg-ts", fmtTs(ts)));
    row.appendChild(acts);
    thread.appendChild(row);
    return bubble;
  }
  function ensureThread() {
    const box = msgBox();
    let t = threadEl();
    if (!t) {
      t = el("div", "messages-inner");
      t.id = "thread";
      box.appendChild(t);
    }
    return t;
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
  let openingId = null;
  window.__qyxChatViewToken = window.__qyxChatViewToken || 0;
  async function openChat(id) {
    if (!id) return;
    const switched = !state.current || state.current.id !== id;
    // An opening still waiting for its answer, which this one makes the page drop.
    const superseded = openingId && openingId !== id && openingId !== "__archived" ? openingId : null;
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
    openingId = id;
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
      if (openingId === id) openingId = null;
    }
  }

  // ---------------------------------------------------------------- sub-chat dialog
  async function openSubchat(id) {
    const modal = $("subchatModal");
    if (!modal) return;
    try {
      const chat = await api("/api/chats/" + encodeURIComponent(id));
      const sheet = modal.querySelector(".sheet");
      sheet.querySelectorAll(".subchat-body, #subchatTitle").forEach((n) => n.remove());
      const head = sheet.querySelector(".sheet-head span");
      if (head) { head.id = "subchatTitle"; head.textContent = chat.title || "Суб-чат"; }
      const body = el("div", "subchat-body");
      for (const m of chat.messages || []) {
        if (m.role === "reasoning") {
          const d = el("details", "reasoning-block");
          d.appendChild(el("summary", "", "🧠 Размышление"));
          d.appendChild(el("div", "reasoning md-plain", m.content));
          body.appendChild(d);
        } else {
          const row = el("div", "msg " + (m.role === "user" ? "user" : m.role === "error" ? "error" : "assistant"));
          const b = el("div", "bubble md");
          fillMarkdown(b, m.content);
          row.appendChild(b);
          body.appendChild(row);
        }
      }
      const rows = [];
      for (const ev of chat.tool_events || []) {
        if (ev.kind === "call") {
          const r = makeToolRow(ev.name, ev.arguments, ev.ts);
          if (ev.id) r.dataset.id = ev.id;
          rows.push(r);
          body.appendChild(r);
        } else if (ev.kind === "result") {
          const r = [...rows].reverse().find((x) => !x.dataset.done && x.dataset.name === (ev.name || "tool"));
          if (r) applyToolResult(r, ev.ok !== false, ev.preview, ev.elapsed_ms, ev.ts, ev.diff, ev.spill);
        }
      }
      sheet.appendChild(body);
      modal.classList.remove("hidden");
    } catch (e) { toast("Суб-чат: " + errText(e)); }
  }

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
    w.count.textContent = fmtCount(w.steps.length, "шаг", "шага", "шагов");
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
  function liveCard() {
    return state.work && state.work.card.isConnected ? state.work : null;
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
  function ensureReasoningStep() {
    const w = ensureWorkCard(state.streamBubble);
    if (w.reasoning && w.reasoning.isConnected) return w.reasoning;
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
  // A tool call closes the reasoning step, so reasoning after it opens a new one.
  function addLiveToolCall(d) {
    const w = ensureWorkCard(state.streamBubble);
    w.reasoning = null;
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
    addWorkStep(row);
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

  // ---------------------------------------------------------------- tool rows
  const CHIP_KEYS = ["path", "file", "cmd", "command", "pattern", "query", "url", "name", "title", "symbol", "line", "col"];
  function parseObj(text) {
    if (text && typeof text === "object") return text;
    try {
      const v = JSON.parse(String(text ?? ""));
      return v && typeof v === "object" && !Array.isArray(v) ? v : null;
    } catch (e) { return null; }
  }
  function chipVal(v) { return (typeof v === "string" ? v : JSON.stringify(v)).replace(/\s+/g, " "); }
  function argsSummary(args) {
    const o = parseObj(args);
    if (!o) return [String(args ?? "").slice(0, 140)].filter(Boolean).map((v) => ({ key: "", value: v }));
    const present = CHIP_KEYS.filter((k) => o[k] !== undefined && o[k] !== null && o[k] !== "");
    if (present.length) return present.slice(0, 3).map((k) => ({ key: k, value: chipVal(o[k]).slice(0, 70) }));
    return Object.keys(o).slice(0, 2).map((k) => ({ key: k, value: chipVal(o[k]).slice(0, 60) }));
  }
  const EXT_LANG = { py: "python", pyw: "python", rs: "rust", js: "js", mjs: "js", cjs: "js", ts: "ts", tsx: "ts", ps1: "powershell",
    psm1: "powershell", sh: "bash", bash: "bash", zsh: "bash", cs: "csharp", sql: "sql", json: "json", md: "text", txt: "text" };
  function pathLang(p) {
    const m = /\.([A-Za-z0-9]+)$/.exec(String(p ?? ""));
    return m ? EXT_LANG[m[1].toLowerCase()] || "" : "";
  }
  function guessLang(name, p, code) {
    const pl = pathLang(p);
    if (pl) return pl;
    const n = String(name ?? "").toLowerCase();
    if (n.includes("python")) return "python";
    if (n.includes("rust")) return "rust";
    if (n.includes("typescript") || n.includes("javascript")) return "ts";
    if (n.includes("csharp") || n.includes("dotnet")) return "csharp";
    const lines = String(code ?? "").split("\n").map((l) => l.trim());
    const any = (re) => lines.some((l) => re.test(l));
    if (any(/^(def |class )/)) return "python";
    if (any(/^(fn |use |impl |pub struct)/)) return "rust";
    if (any(/^(using System|namespace |public class )/)) return "csharp";
    if (any(/^(function |Write-Host|\$[A-Za-z_][\w]*\s*=)/)) return "powershell";
    if (any(/^(const |let |function |import )/)) return "js";
    return "text";
  }
  function commandLayout(code) {
    let out = "";
    let q = "";
    const s = String(code);
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (q) {
        out += c;
        if (c === "\\" && i + 1 < s.length) { out += s[++i]; continue; }
        if (c === q) q = "";
        continue;
      }
      if (c === '"' || c === "'") { q = c; out += c; continue; }
      if (c === "|" && s[i + 1] !== "|" && s[i - 1] !== "|") { out = out.replace(/[ \t]+$/, "") + "\n  | "; while (s[i + 1] === " ") i++; continue; }
      if (c === ";") { out += ";\n"; while (s[i + 1] === " ") i++; continue; }
      if (c === "&" && s[i + 1] === "&") { out = out.replace(/[ \t]+$/, "") + " &&\n"; i++; while (s[i + 1] === " ") i++; continue; }
      out += c;
    }
    return out.replace(/\n{3,}/g, "\n\n").trim();
  }
  function jsonHtml(v) {
    const text = typeof v === "string" ? v : JSON.stringify(v, null, 2);
    return esc(text).replace(/(&quot;(?:[^&]|&(?!quot;))*?&quot;)(\s*:)?|\b(true|false|null)\b|(-?\b\d+(?:\.\d+)?(?:[eE][+-]?\d+)?\b)/g,
      (m, str, colon, lit, num) => {
        if (str) return '<span class="' + (colon ? "j-key" : "j-str") + '">' + str + "</span>" + (colon || "");
        if (lit) return '<span class="j-bool">' + lit + "</span>";
        return '<span class="j-num">' + num + "</span>";
      });
  }
  function toolInputHtml(name, args) {
    const o = parseObj(args);
    if (!o) {
      let v;
      try { v = JSON.parse(String(args ?? "")); } catch (e) { v = null; }
      if (v === null) return '<pre class="tool-json">' + esc(String(args ?? "")) + "</pre>";
      return '<pre class="tool-json">' + jsonHtml(v) + "</pre>";
    }
    const p = ["path", "file", "file_path", "filename"].map((k) => o[k]).find((v) => typeof v === "string" && v);
    let key = ["code", "cmd", "command"].find((k) => typeof o[k] === "string");
    if (!key && typeof o.content === "string" && pathLang(p)) key = "content";
    if (!key) return '<pre class="tool-json">' + jsonHtml(o) + "</pre>";
    const lang = key === "cmd" || key === "command" ? pathLang(p) || "bash" : guessLang(name, p, o[key]);
    let code = o[key];
    if (["powershell", "bash", "cmd", "ps1"].includes(lang)) code = commandLayout(code);
    const n = code.split("\n").length;
    const rest = Object.assign({}, o);
    delete rest[key];
    return '<div class="tool-code-head">' + esc(lang) + (n > 1 ? " · " + fmtCount(n, "строка", "строки", "строк") : "") + "</div>" +
      '<pre class="code"><code class="lang-' + esc(lang) + '">' + highlight(code, lang) + "</code></pre>" +
      (Object.keys(rest).length ? '<pre class="tool-json">' + jsonHtml(rest) + "</pre>" : "");
  }
  function makeToolRow(name, args, ts) {
    const row = el("div", "toolrow");
    const nm = name || "tool";
    row.dataset.name = nm;
    if (ts) row.dataset.ts = ts;
    row._in = typeof args === "string" ? args : JSON.stringify(args ?? "");
    row._out = "";
    const t0 = parseTime(ts);
    row._t0 = t0 ? t0.getTime() : Date.now();
    const head = el("div", "tr-head");
    head.appendChild(el("span", "tr-icon", "🔧"));
    head.appendChild(el("b", "tr-name", nm));
    const chips = el("span", "tr-chips");
    for (const c of argsSummary(args)) {
      const chip = el("span", "tr-chip");
      if (c.key) chip.appendChild(el("b", "", c.key));
      chip.appendChild(document.createTextNode((c.key ? " " : "") + c.value));
      chips.appendChild(chip);
    }
    head.appendChild(chips);
    head.appendChild(el("span", "tr-ts", ts ? fmtTs(ts) : ""));
    const dur = el("span", "tr-dur");
    head.appendChild(dur);
    head.appendChild(el("span", "tr-status", "running…"));
    head.appendChild(el("span", "tr-toggle", "⌄"));
    const body = el("div", "tr-body");
    const tabs = el("div", "tr-tabs");
    const tIn = el("button", "tab active tr-tab-in", "Вход");
    const tOut = el("button", "tab tr-tab-out", "Выход");
    tOut.disabled = true;
    const meta = el("span", "tr-meta");
    const cIn = el("button", "ghost tr-copy-in", "⧉");
    const cOut = el("button", "ghost tr-copy-out", "⧉");
    cOut.disabled = true;
    [tIn, tOut, meta, cIn, cOut].forEach((n) => tabs.appendChild(n));
    const paneIn = el("div", "tr-in");
    paneIn.innerHTML = toolInputHtml(nm, args);
    if (typeof window.linkifyPaths === "function") window.linkifyPaths(paneIn);
    const paneOut = el("pre", "tr-out hidden");
    body.appendChild(tabs);
    body.appendChild(paneIn);
    body.appendChild(paneOut);
    row.appendChild(head);
    row.appendChild(body);
    const show = (out) => {
      tIn.classList.toggle("active", !out);
      tOut.classList.toggle("active", out);
      paneIn.classList.toggle("hidden", out);
      paneOut.classList.toggle("hidden", !out);
    };
    row._show = show;
    tIn.addEventListener("click", (e) => { e.stopPropagation(); show(false); });
    tOut.addEventListener("click", (e) => { e.stopPropagation(); if (!tOut.disabled) show(true); });
    cIn.addEventListener("click", async (e) => { e.stopPropagation(); flash(cIn, await copyText(row._in)); });
    cOut.addEventListener("click", async (e) => { e.stopPropagation(); flash(cOut, await copyText(row._out)); });
    head.addEventListener("click", (e) => {
      e.stopPropagation();
      row.classList.add("compact");
      row.classList.toggle("open");
    });
    if (lsGet("qyx.toolCompact") === "1") row.classList.add("compact");
    row._timer = setInterval(() => {
      if (row.dataset.done || !row.isConnected) { if (row.dataset.done) clearInterval(row._timer); return; }
      dur.textContent = "⏱ " + fmtDur(Date.now() - row._t0);
    }, 1000);
    return row;
  }
  function applyToolResult(row, ok, preview, elapsedMs, ts, diff, spill) {
    row.dataset.done = "1";
    clearInterval(row._timer);
    if (ts) row.dataset.endTs = ts;
    row.classList.remove("ok", "err", "open");
    row.classList.add(ok ? "ok" : "err", "compact");
    const name = row.dataset.name;
    const raw = preview !== undefined && preview !== null && preview !== "" ? String(preview) : ok ? "готово" : "ошибка";
    row._out = raw;
    const obj = parseObj(raw);
    const status = row.querySelector(".tr-status");
    status.textContent = (ok ? "✓" : "✗") + (obj && obj.code !== undefined ? " exit " + obj.code : ok ? " done" : " error");
    const dur = row.querySelector(".tr-dur");
    const a = parseTime(row.dataset.ts);
    const b = parseTime(ts);
    dur.textContent = Number(elapsedMs) > 0 ? "⏱ " + fmtDur(elapsedMs) : a && b ? "⏱ " + fmtDur(b - a) : "";
    const pre = row.querySelector(".tr-out");
    if (Array.isArray(diff) && diff.length) {
      pre.textContent = "";
      for (const d of diff) {
        const line = el("div", "diff-line" + (d.t === "+" ? " diff-add" : d.t === "-" ? " diff-del" : ""));
        line.appendChild(el("span", "diff-sign", d.t === "+" || d.t === "-" ? d.t : " "));
        line.appendChild(el("span", "diff-text", d.n ?? ""));
        pre.appendChild(line);
      }
    } else {
      renderToolOutput(pre, raw, name, row._in);
      if (spill && spill.url) loadSpillPreview(row, pre, spill);
    }
    const body = row.querySelector(".tr-body");
    body.querySelectorAll(".tool-assist, .enrich-badge, .spill-link, .subchat-open").forEach((n) => n.remove());
    if (obj) {
      if (name === "aoci_graph" && typeof window.addGraphMermaid === "function") window.addGraphMermaid(row, obj);
      if (obj.enrich) {
        row.classList.add("has-enrich");
        const badge = el("span", "enrich-badge", "✦ инсайды");
        badge.title = String(obj.enrich).slice(0, 1200);
        row.querySelector(".tr-head").appendChild(badge);
      }
      if (obj.needs_confirmation || obj.enrich || obj.hint || obj.suggestions) {
        const box = el("div", "tool-assist");
        if (obj.needs_confirmation) {
          box.appendChild(el("div", "ta-warn", "⚠ Требуется подтверждение: " + (obj.reason || "изменяющая операция")));
          for (const word of ["ок", "отмена"]) {
            const btn = el("button", "chip ta-" + (word === "ок" ? "ok" : "cancel"), word);
            btn.addEventListener("click", (e) => {
              e.stopPropagation();
              const input = $("input");
              if (!input) return;
              input.value = word;
              input.focus();
              input.dispatchEvent(new Event("input", { bubbles: true }));
            });
            box.appendChild(btn);
          }
        }
        if (obj.hint) box.appendChild(el("div", "ta-hint", obj.hint));
        if (Array.isArray(obj.suggestions) && obj.suggestions.length) box.appendChild(el("div", "ta-sugg", "Похожие пути: " + obj.suggestions.slice(0, 6).join(", ")));
        if (obj.enrich) {
          const m = el("div", "md ta-enrich");
          fillMarkdown(m, cleanEnrich(String(obj.enrich)));
          box.appendChild(m);
        }
        body.appendChild(box);
      }
      if (name === "spawn_subtask" && obj.child_chat_id) {
        const b2 = el("button", "chip subchat-open", "Суб-чат ↗");
        b2.title = "Открыть суб-чат";
        b2.addEventListener("click", (e) => { e.stopPropagation(); openSubchat(String(obj.child_chat_id)); });
        body.appendChild(b2);
      }
    }
    if (spill && spill.url) {
      const a2 = el("a", "spill-link", "⤓ Открыть полный вывод · " + (spill.size || (spill.bytes ?? 0) + " B"));
      const full = state.server + String(spill.url);
      a2.href = String(spill.url).startsWith("/") ? httpHref(full) : "#";
      a2.target = "_blank";
      a2.rel = "noopener noreferrer";
      a2.title = "Полный вывод: " + (spill.path || spill.url);
      body.appendChild(a2);
    }
    const tOut = row.querySelector(".tr-tab-out");
    tOut.disabled = false;
    row.querySelector(".tr-copy-out").disabled = false;
    row._show(true);
    if (typeof window.linkifyPaths === "function") window.linkifyPaths(pre);
    const lines = (pre.innerText || pre.textContent || "").split("\n").length;
    row.querySelector(".tr-meta").textContent = lines + " стр · " + raw.length + " симв";
  }
  async function loadSpillPreview(row, pre, spill) {
    if (row._spillLoaded) return;
    row._spillLoaded = true;
    try {
      const r = await fetch(state.server + spill.url, { cache: "no-store" });
      if (!r.ok) return;
      const j = JSON.parse(await r.text());
      if (!j || typeof j !== "object" || Array.isArray(j)) return;
      pre.textContent = "";
      const box = el("div", "spill-box");
      box.appendChild(el("div", "spill-head", "📦 preview из spill · " + (spill.size || spill.chars || "") + " · " + row.dataset.name));
      const inner = el("pre", "spill-body");
      renderOutput(inner, JSON.stringify(j));
      box.appendChild(inner);
      pre.appendChild(box);
    } catch (e) { /* the block stays as it was */ }
  }

  // ---------------------------------------------------------------- output views
  function cleanEnrich(text) {
    return String(text ?? "").split("\n")
      .filter((l) => !/^\s*[-─━═]{2,}\s*ENRICH\s*[-─━═]{2,}\s*$/.test(l))
      .map((l) => (/^\s*ENRICH\s*\([^)]*\)\s*:\s*$/.test(l) ? "Инсайды:" : l))
      .join("\n").replace(/Инсайды:\s*$/, "").trim();
  }
  function decodeDeep(v, depth) {
    if (depth <= 0) return v;
    if (typeof v === "string") {
      const t = v.trim();
      if ((t.startsWith("{") && t.endsWith("}")) || (t.startsWith("[") && t.endsWith("]"))) {
        try { return decodeDeep(JSON.parse(t), depth - 1); } catch (e) { return v; }
      }
      return v;
    }
    if (Array.isArray(v)) return v.map((x) => decodeDeep(x, depth));
    if (v && typeof v === "object") {
      const o = {};
      for (const [k, x] of Object.entries(v)) o[k] = decodeDeep(x, depth);
      return o;
    }
    return v;
  }
  function lineClass(l, diff) {
    if (diff) {
      if (l.startsWith("@@")) return "diff-hunk";
      if (l.startsWith("+") && !l.startsWith("+++")) return "diff-add";
      if (l.startsWith("-") && !l.startsWith("---")) return "diff-del";
      return "";
    }
    if (/ERROR|FAILED|Error|error:|✗|Traceback/.test(l)) return "ln-err";
    if (/WARN|WARNING|warning:/.test(l)) return "ln-warn";
    if (/^(ok|OK|✓|PASS|RESULT: PASS)/.test(l.trim())) return "ln-ok";
    return "";
  }
  function lineView(pre, text) {
    const lines = String(text).split("\n");
    const diff = lines.some((l) => l.startsWith("@@")) || (lines.some((l) => l.startsWith("+++")) && lines.some((l) => l.startsWith("---")));
    const box = el("div", "lines" + (diff ? " diff-view" : ""));
    lines.forEach((l, i) => {
      const row = el("div", "ln " + lineClass(l, diff));
      row.appendChild(el("span", "ln-no", i + 1));
      row.appendChild(el("span", "ln-text", l));
      box.appendChild(row);
    });
    pre.appendChild(box);
  }
  function bodyText(o) {
    if (typeof o.stdout === "string" || typeof o.stderr === "string") return [o.stdout, o.stderr].filter((x) => typeof x === "string").join("\n");
    for (const k of ["content", "text", "output", "result", "error"]) if (typeof o[k] === "string") return o[k];
    if (Array.isArray(o.matches)) return o.matches.map((m) => (m.file || m.path || "") + (m.line !== undefined ? ":" + m.line : "") + "  " + (m.text ?? "")).join("\n");
    if (Array.isArray(o.files)) return o.files.map((f) => (typeof f === "string" ? f : f.path || JSON.stringify(f))).join("\n");
    return null;
  }
  function treeText(v, ind) {
    const pad = "  ".repeat(ind);
    const scalar = (x) => (x === null ? "null" : typeof x === "string" ? x.replace(/\n/g, "\n" + pad + "  ") : String(x));
    if (Array.isArray(v)) {
      if (!v.length) return pad + "[]";
      return v.map((x) => (x && typeof x === "object" ? pad + "-\n" + treeText(x, ind + 1) : pad + "- " + scalar(x))).join("\n");
    }
    if (v && typeof v === "object") {
      return Object.entries(v).map(([k, x]) => {
        if (Array.isArray(x) && !x.length) return pad + k + ": []";
        return x && typeof x === "object" ? pad + k + ":\n" + treeText(x, ind + 1) : pad + k + ": " + scalar(x);
      }).join("\n");
    }
    return pad + scalar(v);
  }
  function head(pre, text) { pre.appendChild(el("div", "ov-head", text)); }
  function commandView(pre, o) {
    const code = o.code !== undefined ? o.code : o.ok === false ? 1 : 0;
    const ok = o.ok !== false && Number(code) === 0;
    const streams = ["stdout", "stderr"].filter((k) => typeof o[k] === "string" && o[k] !== "");
    head(pre, (ok ? "✓" : "✗") + " exit " + code + streams.map((k) => " · " + k + " " + o[k].split("\n").length + " стр").join(""));
    if (!streams.length) { pre.appendChild(el("div", "hint", "(пустой вывод)")); return; }
    for (const k of streams) { pre.appendChild(el("div", "ov-sub", k)); lineView(pre, o[k]); }
  }
  function symbolView(pre, o) {
    const syms = o.symbols;
    const byFile = new Map();
    for (const s of syms) {
      const f = (s && (s.file || s.path)) || "(без файла)";
      if (!byFile.has(f)) byFile.set(f, []);
      byFile.get(f).push(s);
    }
    head(pre, "🔎 " + fmtCount(syms.length, "символ", "символа", "символов") + " · " + fmtCount(byFile.size, "файл", "файла", "файлов") + (o.count !== undefined ? " · count: " + o.count : ""));
    if (o.enrich) { const m = el("div", "md"); fillMarkdown(m, cleanEnrich(o.enrich)); pre.appendChild(m); }
    if (!syms.length) { pre.appendChild(el("div", "hint", "Символы не найдены." + (o.error ? " " + o.error : ""))); return; }
    for (const [f, list] of byFile) {
      const g = el("div", "sym-file");
      g.appendChild(el("b", "", f));
      for (const s of list.slice(0, 200)) {
        g.appendChild(el("div", "sym", (s.kind || s.type || "sym") + " " + (s.name || s.symbol || "?") + (s.line !== undefined ? " :" + s.line : "") +
          (s.signature ? " " + String(s.signature).replace(/\s+/g, " ").slice(0, 160) : "")));
      }
      if (list.length > 200) g.appendChild(el("div", "hint", "показаны первые 200 из " + list.length));
      pre.appendChild(g);
    }
  }
  function graphView(pre, o) {
    head(pre, "🕸 AOCI graph · " + fmtCount(o.nodes.length, "узел", "узла", "узлов") + " · " + fmtCount(o.edges.length, "ребро", "ребра", "рёбер") +
      (o.expanded ? " · expanded: " + (o.expanded_direction || "yes") : "") + (o.edges_count !== undefined ? " · edges_count: " + o.edges_count : ""));
    if (!o.nodes.length) { pre.appendChild(el("div", "hint", "Граф пуст. " + (o.error || ""))); return; }
    for (const n of o.nodes.slice(0, 80)) {
      pre.appendChild(el("div", "g-node", (n.path || n.id || "") + (n.layer !== undefined ? " · layer " + n.layer : "") +
        " · deps " + (n.deps ?? n.deps_count ?? 0) + " · dependents " + (n.dependents ?? n.dependents_count ?? 0)));
    }
    pre.appendChild(el("div", "ov-sub", "Рёбра"));
    for (const e of o.edges.slice(0, 120)) pre.appendChild(el("div", "g-edge", (e.from ?? "") + " → " + (e.to ?? "") + (e.kind ? " " + e.kind : "")));
  }
  function healthView(pre, o) {
    head(pre, (o.ok === false ? "⚠️" : "✅") + " AOCI health");
    const grid = el("div", "health-grid");
    const cell = (k, v) => {
      if (v === undefined || v === null || v === "") return;
      grid.appendChild(el("span", "hk", k));
      grid.appendChild(el("span", "hv", typeof v === "object" ? JSON.stringify(v) : v));
    };
    cell("index_root", o.index_root ?? o.project ?? o.path);
    cell("indexed_at", o.indexed_at);
    if (o.age_secs !== undefined) cell("age", Math.round(Number(o.age_secs) / 60) + " мин");
    cell("files", o.files);
    cell("chunks", o.chunks);
    if (o.layers !== undefined) cell("layers", Array.isArray(o.layers) ? o.layers.length : o.layers && typeof o.layers === "object" ? Object.keys(o.layers).length : o.layers);
    cell("stale", o.stale);
    cell("qyx", o.qyx);
    if (o.health !== undefined) cell("health", (o.health && typeof o.health === "object" ? o.health.ok : o.health) + " ok");
    cell("hint", o.hint);
    pre.appendChild(grid);
    if (o.error) pre.appendChild(el("div", "ln-err", o.error));
  }
  function planView(pre, o) {
    head(pre, "📋 План · " + o.todos.length);
    for (const t of o.todos) {
      const mark = t.status === "completed" ? "✓" : t.status === "in_progress" ? "◐" : "○";
      const item = el("div", "plan-item");
      item.appendChild(el("span", "plan-mark", mark));
      item.appendChild(el("span", "plan-text", " " + (t.content || t.title || "")));
      item.appendChild(el("span", "plan-status", " " + (t.status ?? "")));
      if (t.note) item.appendChild(el("div", "plan-note", String(t.note).slice(0, 500)));
      pre.appendChild(item);
    }
  }
  function sourceView(pre, o) {
    const r = o.results;
    head(pre, "🧠 " + fmtCount(r.length, "источник", "источника", "источников") + (o.chunks !== undefined ? " · чанков: " + o.chunks : "") + (o.layers !== undefined ? " · слоёв: " + (Array.isArray(o.layers) ? o.layers.length : o.layers) : ""));
    if (!r.length) {
      pre.appendChild(el("div", "hint", "Нет результатов: " + (Number(o.chunks) === 0 ? "чанки по этому пути не найдены" : "релевантных файлов не найдено") + "."));
      if (o.signature) pre.appendChild(el("div", "hint", "index: " + o.signature));
      return;
    }
    for (const h of r) {
      const item = el("div", "src-hit");
      item.appendChild(el("b", "src-file", (h.file || h.path || "(без пути)") + (h.line !== undefined ? ":" + h.line : "")));
      if (h.score !== undefined) item.appendChild(el("span", "src-score", " " + Number(h.score).toFixed(2)));
      item.appendChild(el("div", "src-text", h.text ?? h.doc ?? h.snippet ?? ""));
      pre.appendChild(item);
    }
  }
  function webView(pre, o) {
    head(pre, "🌐 " + fmtCount(o.results.length, "источник", "источника", "источников"));
    for (const h of o.results) {
      const item = el("div", "web-hit");
      const a = el("a", "web-link", h.title || h.url || "");
      a.href = httpHref(h.url);
      a.target = "_blank";
      a.rel = "noopener noreferrer";
      item.appendChild(a);
      let host = "";
      try { host = new URL(h.url).hostname.replace(/^www\./, ""); } catch (e) { host = ""; }
      item.appendChild(el("span", "web-host", " " + host));
      item.appendChild(el("div", "web-snippet", h.snippet ?? ""));
      pre.appendChild(item);
    }
  }
  function renderOutput(pre, text) {
    pre.textContent = "";
    const t = cleanEnrich(text);
    if (!t) { pre.textContent = "(пусто)"; return; }
    let v;
    let parsed = false;
    if (t.startsWith("{") || t.startsWith("[")) {
      try { v = JSON.parse(t); parsed = true; } catch (e) { parsed = false; }
    } else if (t.startsWith('"')) {
      // A JSON string that holds JSON (a result encoded twice) is drawn as the inner value.
      try {
        const inner = JSON.parse(t);
        const u = typeof inner === "string" ? inner.trim() : "";
        if (u.startsWith("{") || u.startsWith("[")) { v = JSON.parse(u); parsed = true; }
      } catch (e) { parsed = false; }
    }
    if (!parsed) { lineView(pre, t); return; }
    if (typeof v === "string") { try { v = JSON.parse(v); } catch (e) { /* stays a string */ } }
    v = decodeDeep(v, 6);
    const o = v && typeof v === "object" && !Array.isArray(v) ? v : null;
    if (o && Array.isArray(o.symbols)) return symbolView(pre, o);
    if (o && Array.isArray(o.nodes) && Array.isArray(o.edges)) return graphView(pre, o);
    if (o && Array.isArray(o.todos)) return planView(pre, o);
    if (o && (o.index_root !== undefined || o.indexed_at !== undefined || o.qyx !== undefined ||
      (o.age_secs !== undefined && (o.chunks !== undefined || o.health !== undefined)))) return healthView(pre, o);
    if (o && Array.isArray(o.results)) {
      const src = o.chunks !== undefined || o.layers !== undefined || o.results.some((h) => h && (h.file || h.path) && !h.url);
      return src ? sourceView(pre, o) : webView(pre, o);
    }
    if (o && (typeof o.stdout === "string" || typeof o.stderr === "string")) return commandView(pre, o);
    const body = o ? bodyText(o) : null;
    if (body !== null && body !== undefined) return lineView(pre, body);
    const tree = treeText(v, 0);
    if (tree.trim()) { pre.appendChild(el("div", "tree", tree)); return; }
    const j = el("div", "tool-json");
    j.innerHTML = jsonHtml(v);
    pre.appendChild(j);
  }
  function renderToolOutput(pre, text, name, args) {
    const n = String(name ?? "");
    if (/read_file|read_text|cat_file|file_read|read_binary/.test(n)) {
      const o = parseObj(args) || {};
      const p = o.path || o.file || o.file_path || o.filename;
      const lang = guessLang(n, p, text);
      if (lang !== "text" && lang !== "json" && !String(text).startsWith("{")) {
        pre.innerHTML = '<code class="lang-' + esc(lang) + '">' + highlight(String(text), lang) + "</code>";
        return;
      }
    }
    renderOutput(pre, text);
  }
  // Results for rows the page no longer knows by id (after a reload) finish the newest open row.
  function routeToolResult(d) {
    const w = liveCard();
    const open = (list) => list.filter((r) => r.classList && r.classList.contains("toolrow") && !r.dataset.done).reverse();
    let row = null;
    if (w) {
      const rows = open(w.steps);
      row = (d.id && rows.find((r) => r.dataset.id === d.id)) || rows.find((r) => r.dataset.name === (d.name || "tool"));
    }
    if (!row) row = open([...document.querySelectorAll(".toolrow")]).find((r) => r.dataset.name === (d.name || "tool"));
    if (row) applyToolResult(row, d.ok !== false, d.preview, d.elapsed_ms, d.ts, d.diff, d.spill);
    if (Array.isArray(d.edits) && d.edits.length) addEditsCard(d.edits);
    return row;
  }
  function addEditsCard(files) {
    let card = state.editCard && state.editCard.el.isConnected ? state.editCard : null;
    if (!card) {
      card = { el: el("div", "edits-card"), files: new Map() };
      state.editCard = card;
      ensureThread().appendChild(card.el);
    }
    for (const f of files || []) {
      if (!f || !f.path) continue;
      const c = card.files.get(f.path) || { added: 0, removed: 0 };
      c.added += Number(f.added) || 0;
      c.removed += Number(f.removed) || 0;
      card.files.set(f.path, c);
    }
    let add = 0;
    let del = 0;
    for (const c of card.files.values()) { add += c.added; del += c.removed; }
    card.el.textContent = "";
    card.el.appendChild(el("div", "edits-head", "✎ Изменено " + fmtCount(card.files.size, "файл", "файла", "файлов") + " +" + add + " −" + del));
    for (const [p, c] of card.files) card.el.appendChild(el("div", "edits-line", p + " +" + c.added + " −" + c.removed));
    return card;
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
  Object.assign(window, {
    fmtTok: fmtTok, fmtCount: fmtCount, serverResumable: serverResumable, fmtDur: fmtDur, usdRate: usdRate, fmtTs: fmtTs, loadChats: loadChats, renderChats: renderChats,
    chatGroups: chatGroups, scheduleSearch: scheduleSearch, setTagFilter: setTagFilter, setTag: setTag, togglePin: togglePin,
    renameChat: renameChat, showChatMenu: showChatMenu, importChatFile: importChatFile, newChat: newChat,
    markChatSeen: markChatSeen, markChatSeenIfOpen: markChatSeenIfOpen, chatSeen: chatSeen, tagHue: tagHue,
    openChat: openChat, renderMessages: renderMessages, addMessage: addMessage, loadEarlierHistory: loadEarlierHistory,
    parseTextToolCalls: parseTextToolCalls, openSubchat: openSubchat, scrollDown: scrollDown, scrollSmooth: scrollSmooth,
    settleBottom: settleBottom, makeWorkCard: makeWorkCard, ensureWorkCard: ensureWorkCard, setWorkExpanded: setWorkExpanded,
    renderWorkList: renderWorkList, addWorkStep: addWorkStep, ensureReasoningStep: ensureReasoningStep,
    ensureStreamPreview: ensureStreamPreview, dropStreamPreview: dropStreamPreview, followReasoning: followReasoning,
    addConfigCard: addConfigCard, applyWorkStats: applyWorkStats, renderWorkFoot: renderWorkFoot, finalizeWork: finalizeWork,
    buildStaticWork: buildStaticWork, workAppendCalls: workAppendCalls, pollSemanticProgress: pollSemanticProgress,
    addNote: addNote, addBlackboxSummary: addBlackboxSummary, addLiveToolCall: addLiveToolCall, routeToolResult: routeToolResult,
    makeToolRow: makeToolRow, applyToolResult: applyToolResult, renderToolOutput: renderToolOutput, renderOutput: renderOutput,
    argsSummary: argsSummary, toolInputHtml: toolInputHtml, addEditsCard: addEditsCard, workStatsText: workStatsText,
  });

  // ---------------------------------------------------------------- stubs of later panels
  // Named here so start-up can call them; each panel's own code replaces them.
  if (typeof window.linkifyPaths !== "function") window.linkifyPaths = function () {};
  if (typeof window.addGraphMermaid !== "function") window.addGraphMermaid = function () {};

  // ---------------------------------------------------------------- bindings
  function bindControls() {
    const on = (id, ev, fn) => { const el = $(id); if (el) el.addEventListener(ev, fn); };
    on("themeQuick", "click", () => {
      const i = THEMES.indexOf(currentTheme());
      applyTheme(THEMES[(i + 1) % THEMES.length]);
    });
    on("themeSel", "change", (e) => applyTheme(e.target.value));
    on("fontSel", "change", (e) => applyFont(e.target.value));
    on("fontFamilySel", "change", (e) => applyFontFamily(e.target.value));
    document.querySelectorAll(".theme-card").forEach((c) => c.addEventListener("click", () => {
      applyTheme(c.dataset.theme);
      const sel = $("themeSel");
      if (sel) sel.value = normTheme(c.dataset.theme);
      syncThemeCards();
    }));
    on("settings", "click", () => {
      if (typeof window.openSettings === "function") window.openSettings(lsGet("qyx.tab") || "server");
      else $("settingsModal").classList.remove("hidden");
      const t = $("themeSel");
      if (t) t.value = normTheme(lsGet("qyx.theme"));
      const ar = $("autoResume");
      if (ar) ar.checked = lsGet("qyx.autoResume") !== "0";
      const f = $("fontSel");
      if (f) f.value = FONT_SIZES.includes(lsGet("qyx.font")) ? lsGet("qyx.font") : "14";
      const ff = $("fontFamilySel");
      if (ff) ff.value = Object.prototype.hasOwnProperty.call(FONT_FAMILIES, lsGet("qyx.fontFamily")) ? lsGet("qyx.fontFamily") : "system";
    });
    document.querySelectorAll("[data-close]").forEach((b) => b.addEventListener("click", () => {
      const m = $(b.dataset.close);
      if (m) m.classList.add("hidden");
    }));
    on("navToggle", "click", (e) => {
      e.stopPropagation();
      navToggle();
    });
    on("srvProfile", "change", (e) => chooseProfile(Number(e.target.value)));
    on("srvAdd", "click", addProfile);
    on("srvDel", "click", deleteProfile);
    document.querySelectorAll("#empty [data-text]").forEach((c) => c.addEventListener("click", () => {
      const input = $("input");
      if (input) {
        input.value = c.dataset.text;
        input.focus();
      }
    }));
    const main = document.querySelector("main.main");
    if (main) main.addEventListener("click", () => document.querySelector(".app").classList.remove("nav-open"));
    on("mmIn", "click", () => mmView && mmView.zoomAt(1.25));
    on("mmOut", "click", () => mmView && mmView.zoomAt(0.8));
    on("mmFit", "click", () => mmView && mmView.fit());
    on("mmClose", "click", () => $("mmModal").classList.add("hidden"));
    on("mmModal", "click", (e) => { if (e.target === e.currentTarget) e.currentTarget.classList.add("hidden"); });

    document.addEventListener("keydown", (e) => {
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && (e.key === "b" || e.key === "B" || e.code === "KeyB")) {
        if (inTextField(document.activeElement)) return;
        e.preventDefault();
        navToggle();
      } else if (e.key === "Escape") {
        document.querySelectorAll(".modal:not(.hidden)").forEach((m) => m.classList.add("hidden"));
      }
    });

    // Images inside rendered answers; runner buttons and link clicks are the links body's.
    document.addEventListener("click", (e) => {
      const t = e.target instanceof Element ? e.target : null;
      if (!t) return;
      const img = t.closest(".msg-images img, .turn-images img");
      if (img) openImageViewer(img.src, img.alt);
    });
  }

  // ---------------------------------------------------------------- start-up
  loadLocalLlms();
  bindControls();
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", bindImageViewer);
  else bindImageViewer();

  const storedServer = lsGet("qyx.server");
  if (storedServer) {
    state.server = dropSlash(storedServer);
    window.__QYX_API_BASE = state.server;
  }

  registerClient();
  setInterval(registerClient, 60000);
  setTimeout(() => loadCustomLlmProfile(false), 1800);
  loadProfiles();

  loadConfig();
  loadHealth();
  setInterval(loadHealth, 30000);
  setInterval(loadConfig, 15000);
  if (lsGet("qyx.navCollapsed") === "1") navCollapseSet(true);

  window.__qyxLoadChats();
  const bootChat = query.get("chat") || __boot.chat;
  // The list load may have opened it already; a second opening would rebuild the thread.
  // A chat the user asked for meanwhile (any opening but the list's own pick) keeps the view.
  if (bootChat) setTimeout(() => {
    const asked = window.__qyxCurrentChatId;
    if (asked && asked !== bootChat && asked !== window.__qyxAutoPicked) return;
    if (!state.current || state.current.id !== bootChat) window.__qyxOpenChat(bootChat);
  }, 1200);

  // Published for the page's other script body and for the panels built on this one.
  Object.assign(window, {
    $: $, esc: esc, escHtml: escHtml, api: api, md: md, fillMarkdown: fillMarkdown, flushMarkdown: flushMarkdown,
    appendMarkdown: appendMarkdown, highlight: highlight, renderMath: renderMath, renderMermaid: renderMermaid,
    ensureMermaid: ensureMermaid, openImageViewer: openImageViewer, copyText: copyText, applyTheme: applyTheme,
    applyFont: applyFont, applyFontFamily: applyFontFamily, navCollapseSet: navCollapseSet, setConn: setConn,
    loadConfig: loadConfig, loadHealth: loadHealth, registerClient: registerClient, reportClientError: reportClientError,
    diagLog: diagLog, loadCustomLlmProfile: loadCustomLlmProfile, rememberServer: rememberServer, fmtUptime: fmtUptime,
    CLIENT_ID: CLIENT_ID, CLIENT_NAME: CLIENT_NAME, __qyxEl: el, __qyxErrText: errText,
  });
  window.__qyxBoot = __boot;
})();

// ==================================================================== turns, composer, queue, status
// The page's second script body: it runs chat turns (send, stream, stop, resume), the composer,
// the prompt queue, approvals, changed files and the statistics around the open chat. It reaches
// the first body only through the helpers that body publishes on window.
(function () {
  "use strict";
  const state = window.__qyxState;
  if (!state) return;
  const $ = (id) => document.getElementById(id);
  const W = window;
  const toast = (t, ms) => W.toast(t, ms);
  const api = (p, o) => W.api(p, o);
  function lsGet(k) { try { return localStorage.getItem(k); } catch (e) { return null; } }
  function lsSet(k, v) { try { localStorage.setItem(k, v); return true; } catch (e) { return false; } }
  function lsDel(k) { try { localStorage.removeItem(k); } catch (e) { /* nothing to drop */ } }
  const el = W.__qyxEl;
  const errText = W.__qyxErrText;
  // A failure answer's JSON `error` when there is one, else its body text, else the status text.
  async function failureText(r) {
    let body = "";
    try { body = await r.text(); } catch (e) { body = ""; }
    try { const j = JSON.parse(body); if (j && j.error) return String(j.error); } catch (e) { /* plain */ }
    return body || r.statusText || "HTTP " + r.status;
  }
  const enc = encodeURIComponent;
  const curId = () => (state.current ? state.current.id : null);
  const chatPath = (id, tail) => "/api/chats/" + enc(id) + (tail || "");
  function post(path, body) {
    return api(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body ?? {}) });
  }

  // ------------------------------------------------------------------ server-sent events
  // One block of the event stream: "event:" names it, "data:" lines join into one JSON value.
  function parseSSE(block, cb) {
    let name = "message";
    const data = [];
    for (const line of String(block).split("\n")) {
      if (line.startsWith("event:")) name = line.slice(6).trim() || "message";
      else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^[ \t]+/, ""));
    }
    if (!data.length) return;
    const text = data.join("\n");
    let v;
    try { v = JSON.parse(text); } catch (e) { v = { raw: text }; }
    cb(name, v);
  }
  // Reads a streamed body, handing every complete block to `cb`, until the body ends or `cb`
  // returns true (a closing event: nothing may follow it, so a body left open is not waited on).
  async function readSSE(body, cb) {
    const reader = body.getReader();
    const dec = new TextDecoder("utf-8");
    let buf = "";
    let stop = false;
    const each = (n, v) => { if (cb(n, v) === true) stop = true; };
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buf = (buf + dec.decode(value, { stream: true })).replace(/\r\n/g, "\n");
      let i;
      while (!stop && (i = buf.indexOf("\n\n")) >= 0) {
        const block = buf.slice(0, i);
        buf = buf.slice(i + 2);
        parseSSE(block, each);
      }
      if (stop) { reader.cancel().catch(() => {}); return; }
    }
    buf = (buf + dec.decode()).replace(/\r\n/g, "\n");
    if (buf.trim()) parseSSE(buf, each);
  }

  // ------------------------------------------------------------------ generation speed
  function paintSpeed(tps, live) {
    const g = $("genSpeed");
    if (!g) return;
    g.classList.remove("hidden");
    g.classList.toggle("live", !!live);
    g.classList.toggle("idle", !live);
    const v = Number(tps) || 0;
    g.textContent = v > 0 ? v.toFixed(1) + " tok/s" : live ? "… tok/s" : "0 tok/s";
  }
  function setGenSpeed(tps, active, chatId) {
    const id = chatId || curId();
    if (!id) return;
    const prev = state.chatSpeeds[id] || {};
    const v = Number(tps) > 0 ? Number(tps) : 0;
    state.chatSpeeds[id] = { tps: v, active: active === undefined ? !!prev.active : !!active, ts: Date.now() };
    if (id === curId()) paintSpeed(v, state.chatSpeeds[id].active);
  }
  function startGenSpeed(chatId) {
    const prev = state.chatSpeeds[chatId] || {};
    state.chatSpeeds[chatId] = { tps: 0, active: true, ts: Date.now(), last: prev.tps || 0 };
    state.genSpeed = { chatId: chatId, active: true };
    if (chatId === curId()) paintSpeed(0, true);
  }
  function stopGenSpeed(finalTps, chatId) {
    const id = chatId || (state.genSpeed && state.genSpeed.chatId);
    if (!id) return;
    const prev = state.chatSpeeds[id] || {};
    const v = Number(finalTps) > 0 ? Number(finalTps) : prev.tps || 0;
    state.chatSpeeds[id] = { tps: v, active: false, ts: Date.now() };
    if (state.genSpeed && state.genSpeed.chatId === id) state.genSpeed = null;
    if (id === curId()) paintSpeed(v, false);
  }
  // The turn's own rate from the token counts its events carry. A rate over one gap between two
  // events (two tokens a millisecond apart make 2000 tok/s) says nothing: the window is the last
  // second of streaming at least, or the turn's whole time while it has streamed for less.
  const SPEED_WINDOW_MS = 1000;
  function newSpeedMeter() { return { t0: Date.now(), last: 0, total: 0, samples: [] }; }
  // `n` is the current request's output so far; a smaller count is the next request's.
  function meterTokens(sp, n, requestDone) {
    const v = Number(n);
    if (!Number.isFinite(v) || v < 0) return;
    sp.total += v >= sp.last ? v - sp.last : v;
    sp.last = requestDone ? 0 : v;
    sp.samples.push({ t: Date.now(), total: sp.total });
  }
  function meterRate(sp) {
    const s = sp.samples;
    if (!s.length || sp.total <= 0) return 0;
    const end = s[s.length - 1];
    if (end.t - s[0].t >= SPEED_WINDOW_MS) {
      let from = s[0];
      for (const x of s) { if (end.t - x.t >= SPEED_WINDOW_MS) from = x; else break; }
      return (end.total - from.total) * 1000 / (end.t - from.t);
    }
    return sp.total * 1000 / Math.max(1, end.t - sp.t0);
  }
  function showChatSpeed(chatId) {
    const s = state.chatSpeeds[chatId];
    const live = !!(s && s.active && (state.streams[chatId] || (state.genSpeed && state.genSpeed.chatId === chatId)));
    paintSpeed(s ? s.tps : 0, live);
  }

  // ------------------------------------------------------------------ turn runs
  const streamOf = (id) => (id ? state.streams[id] || null : null);
  function currentStream() { return streamOf(curId()); }
  function chatBusy(id) {
    const c = state.current && state.current.id === id ? state.current : null;
    return !!(streamOf(id) || (state.streaming && id === curId()) || (c && c.active));
  }
  // Painting happens only for a run whose chat is on screen and that was not detached.
  const painting = (run) => run.attached && run.chatId === curId();

  function stopThinking(run) {
    if (run.thinkTimer) { clearInterval(run.thinkTimer); run.thinkTimer = null; }
    if (run.thinking && run.bubble) { run.bubble.textContent = ""; run.bubble._mdRaw = ""; }
    run.thinking = false;
  }
  function startThinking(run) {
    const b = run.bubble;
    run.thinking = true;
    b.textContent = "⏳ модель думает…";
    const t0 = Date.now();
    run.thinkTimer = setInterval(() => {
      if (!run.thinking || !b.isConnected) return;
      b.textContent = "⏳ модель думает… " + Math.floor((Date.now() - t0) / 1000) + " с";
    }, 1000);
  }
  function schedulePaint(run) {
    if (run.paintTimer || !painting(run)) return;
    run.paintTimer = setTimeout(() => {
      run.paintTimer = null;
      if (!painting(run) || !run.acc) return;
      const p = W.ensureStreamPreview();
      W.fillMarkdown(p._body, run.acc, { streaming: true });
      p._body.appendChild(el("span", "caret"));
      W.scrollDown();
    }, 150);
  }
  function stopPaint(run) {
    if (run.paintTimer) { clearTimeout(run.paintTimer); run.paintTimer = null; }
  }
  // Text before a tool call is narrative: it moves into the work card as a note.
  function moveNarrative(run) {
    if (!painting(run)) return;
    const t = run.acc;
    stopPaint(run);
    if (String(t).trim()) W.addNote(t);
    W.dropStreamPreview();
    run.acc = "";
    if (run.rec) run.rec.acc = "";
    if (run.bubble) {
      run.bubble.textContent = "";
      run.bubble._mdRaw = "";
      run.bubble.classList.add("provisional-empty");
    }
  }
  function addTimestamp(run) {
    const row = run.bubble && run.bubble.closest(".msg");
    if (!row) return;
    const acts = row.querySelector(".msg-actions");
    if (acts && !acts.querySelector(".msg-ts")) acts.appendChild(el("span", "msg-ts", W.fmtTs(new Date().toISOString())));
  }
  function stopCardText(reason, code, extra) {
    const lines = ["⏹ **Ход завершён**", "", "Причина: `" + reason + "` · код: `" + code + "`"];
    return lines.concat(extra || []).join("\n");
  }
  function markPaused(id, reason) { state.pausedChats[id] = reason; }

  function handleEvent(run, name, d) {
    d = d && typeof d === "object" ? d : {};
    if (!run.gotEvent) run.firstEventAt = Date.now();
    run.gotEvent = true;
    const id = run.chatId;
    const rec = run.rec;
    const onScreen = painting(run);
    // Statistics are kept whether or not the run paints.
    if (name === "speed") {
      // A peer that gives no token count leaves only its own rate to show.
      if (d.completion_tokens === undefined) { if (Number(d.tps) > 0) setGenSpeed(d.tps, true, id); return; }
      meterTokens(run.speed, d.completion_tokens, false);
      setGenSpeed(meterRate(run.speed), true, id);
      return;
    }
    if (name === "turn_stats") { state.turnStats = d; if (onScreen && W.__qyxState.work) { state.work.turnStats = d; W.applyWorkStats(state.work, d, Date.now() - state.work.t0); } return; }
    if (name === "stats") {
      state.lastStats = d;
      meterTokens(run.speed, d.completion_tokens, true);
      if (meterRate(run.speed) > 0) setGenSpeed(meterRate(run.speed), true, id);
      if (onScreen || run.resume) { applyStats(d); scheduleStatsLoad(); }
      return;
    }
    if (name === "usage") { state.lastUsage = d.usage || d; if (onScreen || run.resume) scheduleStatsLoad(); return; }
    if (!onScreen) {
      if (name === "text") { run.acc += String(d.content ?? ""); if (rec) rec.acc = run.acc; }
      else if ((name === "done" || name === "terminal") && rec && id === curId()) rec.needReload = true;
      else if (name === "done" || name === "terminal") { if (rec) rec.closed = true; }
      else if (name === "approval" && rec) rec.approval = d;
      return;
    }
    const firstish = (name === "text" || name === "reasoning" || name === "tool_call") && (name === "tool_call" || String(d.content ?? "") !== "");
    if (firstish || name === "done" || name === "terminal") stopThinking(run);
    switch (name) {
      case "text":
        run.acc += String(d.content ?? "");
        if (rec) rec.acc = run.acc;
        schedulePaint(run);
        break;
      case "reasoning": {
        const s = W.ensureReasoningStep();
        W.appendMarkdown(s._body, String(d.content ?? ""));
        W.followReasoning(s._body);
        W.scrollDown();
        break;
      }
      case "note": W.addNote(String(d.content ?? "")); break;
      case "blackbox_summary": W.addBlackboxSummary(d); break;
      case "tool_call":
        moveNarrative(run);
        W.addLiveToolCall(d);
        changedFromCall(d);
        break;
      case "tool_result": W.routeToolResult(d); break;
      case "chat_image": addTurnImage(d); break;
      case "queue_forced": onQueueForced(d); break;
      case "config": W.addConfigCard(d); break;
      case "approval": showApproval(d); break;
      case "done": onDone(run); break;
      case "terminal": onTerminal(run, d); break;
      default: break; // overflow_recovery and names this page does not know
    }
  }

  function addTurnImage(d) {
    const src = d.url ? (String(d.url).startsWith("/api/") ? state.server + d.url : String(d.url)) : String(d.uri || "");
    if (!src) return;
    const w = W.ensureWorkCard(state.streamBubble);
    let box = w.card.querySelector(".turn-images");
    if (!box) { box = el("div", "turn-images"); W.addWorkStep(box, "images"); }
    const img = document.createElement("img");
    img.src = src;
    img.alt = String(d.name || "image");
    box.appendChild(img);
  }

  function onDone(run) {
    stopPaint(run);
    W.dropStreamPreview();
    if (state.work && state.turnStats) state.work.turnStats = state.turnStats;
    W.finalizeWork();
    if (!run.resume) syncChatMeta();
    const parsed = W.parseTextToolCalls(run.acc);
    const text = parsed.text || run.acc;
    const b = run.bubble;
    if (b) {
      b.classList.remove("provisional-empty");
      if (text.trim()) W.fillMarkdown(b, text);
      else { b.textContent = ""; b.classList.add("provisional-empty"); }
      addTimestamp(run);
    }
    run.completed = true;
    if (!run.resume) {
      W.scrollSmooth();
      W.loadChats(true);
      if (document.visibilityState === "visible") W.markChatSeen(run.chatId, state.liveSeq + 1);
    }
    clearResumeUi();
  }

  function onTerminal(run, d) {
    moveNarrative(run);
    stopPaint(run);
    W.dropStreamPreview();
    if (state.work && state.turnStats) state.work.turnStats = state.turnStats;
    W.finalizeWork();
    const reason = String(d.reason || "transport");
    const code = String(d.code || reason);
    const extra = [];
    if (d.last_step) extra.push("", "Последний шаг: **" + d.last_step + "**");
    if (d.last_tool && d.last_tool !== "none") {
      if (d.last_step) extra[extra.length - 1] += " · инструмент: `" + d.last_tool + "`";
      else extra.push("", " · инструмент: `" + d.last_tool + "`");
    }
    if (d.hint) extra.push("", String(d.hint));
    const b = run.bubble;
    if (b) {
      b.classList.remove("provisional-empty");
      W.fillMarkdown(b, stopCardText(reason, code, extra));
      const row = b.closest(".msg");
      if (row && (reason === "timeout" || reason === "transport")) row.classList.add("error");
      addTimestamp(run);
    }
    const c = state.current;
    if (c && c.id === run.chatId) {
      c.pending = "";
      c.can_resume = !run.forced && d.can_resume !== false;
    }
    if (run.paused) markUserPause(run.chatId);
    else markPaused(run.chatId, reason);
    toast("Ход завершён: " + reason + " / " + code);
    run.terminal = true;
    if (d.retryable === true && autoResumeEnabled() && !run.paused && !run.forced) {
      delete state.pausedChats[run.chatId];
      scheduleAutoResumeRetry(run.chatId);
    }
  }
  // The Continue chip: only for a chat the server can resume and no turn of this page runs for.
  function canContinue(c) {
    if (!W.serverResumable(c) || streamOf(c.id) || runOf(c.id)) return false;
    return !(state.streaming && c.id === curId());
  }
  function refreshResumeChip() {
    const r = $("resume");
    if (r) r.classList.toggle("hidden", !canContinue(state.current));
  }
  // A pause is the user's: no automatic resume restarts the turn, in this page or after a reload,
  // until the user continues it or starts another.
  const pauseKey = (id) => "qyx.paused." + id;
  function markUserPause(id) {
    state.pausedChats[id] = "ui";
    lsSet(pauseKey(id), "1");
    clearTimeout(state.autoResumeTimers[id]);
    delete state.autoResumeTimers[id];
  }
  function userPaused(id) { return state.pausedChats[id] === "ui" || lsGet(pauseKey(id)) === "1"; }
  function clearPause(id) {
    delete state.pausedChats[id];
    lsDel(pauseKey(id));
  }

  // The turn request; tests may hand the page a body of their own through this seam.
  function turnFetch(url, init) {
    return typeof W.__qyxTurnFetch === "function" ? W.__qyxTurnFetch(url, init) : fetch(url, init);
  }

  function newAssistantBubble() {
    const bubble = W.addMessage("assistant", "", null, true, () => undefined, null, false);
    const row = bubble.closest(".msg");
    // The fork button needs the index the server gave the answer: read it when asked.
    bubble._seq = null;
    if (row) row.classList.add("live");
    state.streamBubble = bubble;
    return bubble;
  }

  async function runTurn(run) {
    const id = run.chatId;
    const ctrl = new AbortController();
    run.ctrl = ctrl;
    state.ctrl = ctrl;
    if (run.rec) run.rec.ctrl = ctrl;
    startGenSpeed(id);
    run.speed = newSpeedMeter();
    state.streaming = true;
    refreshSendButton();
    refreshResumeChip();
    let failure = null;
    try {
      const r = await turnFetch(state.server + chatPath(id, run.resume ? "/resume" : "/send"), {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(run.body), signal: ctrl.signal,
      });
      if (r.status < 200 || r.status > 299) {
        const e = new Error(await failureText(r));
        e.status = r.status;
        throw e;
      }
      await readSSE(r.body, (name, d) => {
        try { handleEvent(run, name, d); } catch (e) { W.reportClientError && W.reportClientError("event " + name + ": " + errText(e), "error"); }
        return name === "done" || name === "terminal";
      });
    } catch (e) {
      failure = e;
    }
    if (failure) onFailure(run, failure);
    endTurn(run);
  }

  function onFailure(run, e) {
    if (run.dropped) return;
    const id = run.chatId;
    const aborted = run.ctrl && run.ctrl.signal.aborted;
    // A send the server refused before any event was never taken: nothing to resume.
    if (!run.resume && !run.gotEvent && e.status >= 400 && e.status < 500) return refusedSend(run, e);
    if (!run.resume && !painting(run)) return;
    const msg = aborted ? "" : errText(e);
    let reason = "transport";
    if (aborted) reason = "ui";
    else if (e.status === 408 || /timeout|timed out|deadline/i.test(msg)) reason = "timeout";
    const code = reason === "ui" ? "ui_stop" : reason;
    stopThinking(run);
    stopPaint(run);
    if (painting(run) || run.resume) {
      moveNarrative(run);
      W.dropStreamPreview();
      W.finalizeWork();
    }
    const extra = [];
    if (msg) extra.push("", msg);
    extra.push("", run.resume ? "Нажмите «Продолжить», когда сервер снова доступен." : "Нажмите «Продолжить», чтобы продолжить с этого места.");
    const b = run.bubble;
    if (b) {
      b.classList.remove("provisional-empty");
      W.fillMarkdown(b, stopCardText(reason, code, extra));
      const row = b.closest(".msg");
      if (row && reason !== "ui") row.classList.add("error");
      addTimestamp(run);
    }
    if (run.paused) markUserPause(id);
    else markPaused(id, reason);
    const c = state.current;
    if (c && c.id === id && !run.forced) c.can_resume = true;
  }

  // 409: the chat runs a turn already, so the prompt waits in its queue; other refusals give the
  // prompt back to the composer. Either way the user bubble says it was not sent.
  function refusedSend(run, e) {
    stopThinking(run);
    const b = run.bubble;
    if (b) { const row = b.closest(".msg"); if (row) row.remove(); }
    if (run.userRow) {
      run.userRow.classList.add("not-sent");
      run.userRow.title = "Не отправлено: " + errText(e);
    }
    if (state.work && !state.work.steps.length) W.finalizeWork();
    const text = run.body.message || "";
    const images = run.images || [];
    if (e.status === 409) {
      if (run.chatId === curId()) {
        enqueueItem(text, images);
        toast(errText(e) + " — Чат занят — в очереди: " + state.queue.length);
      }
    } else {
      if (run.chatId === curId()) {
        setInputValue(text);
        state.pendingImages = images.slice();
        renderAttach();
        saveDraft();
      } else {
        lsSet("qyx.draft." + run.chatId, text);
      }
      toast(errText(e));
    }
    run.refused = true;
  }

  function endTurn(run) {
    const id = run.chatId;
    if (run.dropped) {
      stopPaint(run);
      stopThinking(run);
      stopGenSpeed(null, id);
      if (state.activeRun === run) state.activeRun = null;
      syncStreamUI();
      return;
    }
    stopPaint(run);
    stopThinking(run);
    stopGenSpeed(meterRate(run.speed) || null, id);
    if (run.rec && state.streams[id] === run.rec) delete state.streams[id];
    if (state.ctrl === run.ctrl) state.ctrl = null;
    if (state.activeRun === run) state.activeRun = null;
    const shown = run.attached && id === curId();
    if (shown || (run.resume && run.attached)) {
      if (state.work && !run.refused) W.finalizeWork();
      if (state.streamBubble === run.bubble) state.streamBubble = null;
      document.querySelectorAll("#messages .caret").forEach((c) => c.remove());
      if (run.bubble) { const row = run.bubble.closest(".msg"); if (row) row.classList.remove("live"); }
      if (state.current && state.current.id === id) state.current.active = false;
      if (run.resume) state.streaming = false;
      syncStreamUI();
      if (!run.refused) {
        if (run.completed) queueKickAfterFinal(id);
        else queueReadyNotice();
      }
      W.loadChats(true);
      if (run.resume && id === curId()) syncChatMeta();
    } else {
      if (run.rec && run.rec.needReload && id === curId()) W.openChat(id);
      W.loadChats(true);
      syncStreamUI();
    }
    refreshSendButton();
    refreshResumeChip();
  }

  function lastUserIndex() {
    return state.liveSeq;
  }

  // ------------------------------------------------------------------ send and resume
  async function send(opts) {
    const o = opts || {};
    const regen = !!o.regen;
    const text = regen ? "" : o.text !== undefined && o.text !== null ? String(o.text) : inputValue().trim();
    if (!regen) {
      if (!text && !state.pendingImages.length) return;
      const slash = text.trim();
      if (slash === "/compact" || slash === "/clear") { setInputValue(""); return runSlash(slash.slice(1)); }
      if (slash === "/help") { setInputValue(""); toast("/compact — сжать историю · /clear — очистить историю"); return; }
      if (!text) return;
    }
    const cur = curId();
    if (cur && chatBusy(cur)) {
      if (regen) { toast("Дождитесь завершения генерации"); return; }
      enqueueItem(text, state.pendingImages.slice());
      state.pendingImages = [];
      renderAttach();
      setInputValue("");
      lsDel(draftKey());
      toast("Чат занят — в очереди: " + state.queue.length);
      return;
    }
    if (!cur) {
      await W.newChat();
      if (!curId()) return;
    }
    const id = curId();
    // A new turn supersedes a paused one: its own stops decide what follows.
    clearPause(id);
    lsSet("qyx.todoDone." + id, "0");
    const empty = $("empty");
    if (empty) empty.remove();
    W.__qyxEnsureThread && W.__qyxEnsureThread();
    const images = regen ? [] : state.pendingImages.slice();
    let userRow = null;
    if (!regen) {
      state.editCard = null;
      state.work = null;
      state.streamBubble = null;
      const box = $("messages");
      if (box && box.scrollHeight - box.scrollTop - box.clientHeight <= 80) W.__qyxScroll.stick = true;
      const seq = state.liveSeq++;
      const b = W.addMessage("user", text, images, false, seq, new Date().toISOString(), true);
      userRow = b.closest(".msg");
      state.pendingImages = [];
      renderAttach();
      setInputValue("");
      lsDel(draftKey());
    }
    const bubble = newAssistantBubble();
    const rec = { ctrl: null, attached: true, acc: "", needReload: false, approval: null };
    state.streams[id] = rec;
    const run = { chatId: id, rec: rec, bubble: bubble, userRow: userRow, acc: "", resume: false, attached: true, images: images,
      body: { message: text, images: images, regen: regen, skills: state.chatSkills.slice() } };
    rec.run = run;
    state.activeRun = run;
    startThinking(run);
    placeQueueDock();
    W.scrollDown();
    await runTurn(run);
  }

  async function resumeTurn() {
    const c = state.current;
    if (!c || streamOf(c.id) || state.streaming) return;
    if (!(c.pending || c.can_resume)) return;
    clearPause(c.id);
    clearTimeout(state.autoResumeTimers[c.id]);
    delete state.autoResumeTimers[c.id];
    const empty = $("empty");
    if (empty) empty.remove();
    state.work = null;
    const bubble = newAssistantBubble();
    const run = { chatId: c.id, rec: null, bubble: bubble, acc: "", resume: true, attached: true, body: {} };
    state.activeRun = run;
    startThinking(run);
    placeQueueDock();
    W.scrollDown();
    await runTurn(run);
  }

  function clearResumeUi() {
    const c = state.current;
    if (!c) return;
    c.pending = "";
    c.can_resume = false;
    c.resume_messages = [];
    c.active = false;
    clearPause(c.id);
    refreshResumeChip();
    refreshSendButton();
  }
  function autoResumeEnabled() { return lsGet("qyx.autoResume") !== "0"; }

  function scheduleAutoResume(chat) {
    const c = chat;
    if (!c || !(c.pending || c.can_resume) || c.active) return;
    if (state.pausedChats[c.id] || userPaused(c.id) || streamOf(c.id) || state.autoResumeTried[c.id]) return;
    state.autoResumeTried[c.id] = true;
    setTimeout(async () => {
      if (curId() !== c.id || streamOf(c.id) || state.streaming) return;
      let m;
      try { m = await api(chatPath(c.id, "/meta")); } catch (e) { return; }
      if (!m || m.active || !(m.pending || m.can_resume) || curId() !== c.id || state.pausedChats[c.id] || userPaused(c.id)) return;
      Object.assign(state.current, m);
      toast("Обрыв клиента — продолжаю автоматически");
      resumeTurn();
    }, 1200);
  }
  const RETRY_WAITS = [3, 5, 10, 20, 30, 60, 120, 300];
  function scheduleAutoResumeRetry(chatId) {
    const n = state.autoResumeRetries[chatId] || 0;
    if (n >= 100) return;
    const wait = RETRY_WAITS[Math.min(n, RETRY_WAITS.length - 1)];
    state.autoResumeRetries[chatId] = n + 1;
    toast("Связь с LLM потеряна — повтор через " + wait + " с");
    clearTimeout(state.autoResumeTimers[chatId]);
    state.autoResumeTimers[chatId] = setTimeout(async () => {
      delete state.autoResumeTimers[chatId];
      if (curId() !== chatId || state.streaming || userPaused(chatId)) return;
      let m;
      try { m = await api(chatPath(chatId, "/meta")); } catch (e) { return; }
      if (!m || m.active || !(m.pending || m.can_resume) || curId() !== chatId || state.streaming || userPaused(chatId)) return;
      const c = state.current;
      c.active = !!m.active;
      c.pending = m.pending || "";
      c.can_resume = !!m.can_resume;
      delete state.pausedChats[chatId];
      delete state.autoResumeTried[chatId];
      toast("Продолжаю прерванный ход после обрыва");
      resumeTurn();
    }, wait * 1000);
  }

  let watchToken = 0;
  function watchActiveChat(id) {
    const my = ++watchToken;
    const tick = async () => {
      if (my !== watchToken || curId() !== id) return;
      try {
        const ans = await api("/api/chats");
        const row = ans && Array.isArray(ans.chats) ? ans.chats.find((c) => c.id === id) : null;
        if (my !== watchToken || curId() !== id) return;
        if (row && !row.active) { watchToken++; W.openChat(id); return; }
      } catch (e) { /* next tick */ }
      setTimeout(tick, 3500);
    };
    setTimeout(tick, 3000);
  }

  // ------------------------------------------------------------------ chat opening
  function dropRun(run) {
    run.dropped = true;
    run.attached = false;
    if (run.rec) { run.rec.attached = false; if (state.streams[run.chatId] === run.rec) delete state.streams[run.chatId]; }
    if (run.ctrl) run.ctrl.abort();
    if (state.ctrl === run.ctrl) state.ctrl = null;
    if (state.streamBubble === run.bubble) state.streamBubble = null;
    state.streaming = false;
  }
  function detachRun(run) {
    run.attached = false;
    if (run.rec) run.rec.attached = false;
    stopPaint(run);
    stopThinking(run);
    if (state.streamBubble === run.bubble) state.streamBubble = null;
  }
  function runOf(id) {
    const rec = streamOf(id);
    if (rec && rec.run) return rec.run;
    const a = state.activeRun;
    return a && a.chatId === id && a.resume ? a : null;
  }
  W.__qyxOnChatOpened = function (chat, switched) {
    const id = chat.id;
    if (switched) watchToken++;
    resetChanged();
    // Each opening may try one automatic resume; the user's own pause or stop is kept.
    if (!chat.active && (chat.pending || chat.can_resume)) {
      if (userPaused(id)) state.pausedChats[id] = "ui";
      else delete state.pausedChats[id];
      delete state.autoResumeTried[id];
    } else if (!chat.active) {
      clearPause(id);
    }
    state.work = null;
    restoreDraft();
    queueLoad();
    renderSkillChips();
    showChatSpeed(id);
    const run = runOf(id);
    if (run && !run.dropped) {
      const rec = run.rec;
      if (rec && rec.approval) { showApproval(rec.approval); rec.approval = null; }
      if (!chat.active && run.gotEvent) {
        dropRun(run);
      } else {
        detachRun(run);
        const t = W.__qyxState && document.querySelector("#messages .messages-inner");
        const ph = el("div", "msg assistant gen-placeholder");
        ph.appendChild(el("div", "bubble", "⏳ генерация продолжается в этом чате…"));
        (t || $("messages")).appendChild(ph);
        placeQueueDock();
        watchActiveChat(id);
      }
    } else if (chat.active) {
      watchActiveChat(id);
    }
    syncStreamUI();
    renderStatPills();
    refreshResumeChip();
    if (!run) scheduleAutoResume(chat);
    loadSkillSuggestions(lastUserText(chat));
  };
  function lastUserText(chat) {
    const m = (chat.messages || []).filter((x) => x && x.role === "user").pop();
    return m ? String(m.content || "") : "";
  }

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
    return send();
  }
  function flagsBusy() {
    const c = state.current;
    return !!(c && (c.active || c.pending || c.can_resume));
  }
  function sendQueuedNow(i) {
    const id = curId();
    if (streamOf(id) || state.streaming || flagsBusy()) {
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
  function queueReadyNotice() {
    if (state.queue.length) toast("Ответ готов. В очереди " + state.queue.length + " — проверьте ответ и отправьте следующее вручную.");
  }
  function onQueueForced(d) {
    const t = String(d.text ?? "").trim();
    const i = state.queue.findIndex((q) => q.force && q.text.trim() === t);
    if (i >= 0) { state.queue.splice(i, 1); queueSave(); renderQueue(); }
    W.addWorkStep((function () { const s = el("div", "wnote"); s._noteText = "⚡ Принудительное сообщение отправлено агенту: " + t.slice(0, 180); s.textContent = s._noteText; return s; })(), "note");
  }

  // ------------------------------------------------------------------ composer: the input
  const MD_HILITE_MAX = 6000;
  const BLOCKS = new Set(["DIV", "P", "LI", "H1", "H2", "H3", "H4", "H5", "H6", "BLOCKQUOTE"]);
  // Walks the field the way its value is read; `stop` (node, offset) gives the raw-text caret.
  function readField(root, stop) {
    let out = "";
    let caret = -1;
    const visit = (n) => {
      if (caret < 0 && stop && n === stop.node && n.nodeType === 3) { caret = out.length + stop.offset; }
      if (n.nodeType === 3) { out += n.nodeValue.replace(/\u00a0/g, " "); return; }
      if (n.nodeType !== 1) return;
      if (n.tagName === "BR") { if (!n.classList.contains("md-tail")) out += "\n"; return; }
      if (n !== root && BLOCKS.has(n.tagName) && out && !out.endsWith("\n")) out += "\n";
      const kids = n.childNodes;
      for (let i = 0; i < kids.length; i++) {
        if (caret < 0 && stop && n === stop.node && i === stop.offset) caret = out.length;
        visit(kids[i]);
      }
      if (caret < 0 && stop && n === stop.node && stop.offset >= kids.length) caret = out.length;
    };
    visit(root);
    return { text: out, caret: caret };
  }
  function inputEl() { return $("input"); }
  function inputValue() { const i = inputEl(); return i ? i.value : ""; }
  function setInputValue(t) { const i = inputEl(); if (i) { i.value = t; } }
  function caretOffset(root) {
    const sel = window.getSelection();
    if (!sel || !sel.rangeCount) return -1;
    const r = sel.getRangeAt(0);
    if (!root.contains(r.endContainer)) return -1;
    return readField(root, { node: r.endContainer, offset: r.endOffset }).caret;
  }
  function setCaret(root, pos) {
    let left = pos;
    let done = false;
    const sel = window.getSelection();
    const place = (node, off) => { const r = document.createRange(); r.setStart(node, off); r.collapse(true); sel.removeAllRanges(); sel.addRange(r); done = true; };
    const walk = (n) => {
      for (let i = 0; i < n.childNodes.length && !done; i++) {
        const c = n.childNodes[i];
        if (c.nodeType === 3) {
          if (left <= c.nodeValue.length) return place(c, left);
          left -= c.nodeValue.length;
        } else if (c.nodeType === 1 && c.tagName === "BR") {
          if (c.classList.contains("md-tail")) continue;
          if (left === 0) return place(n, i);
          left -= 1;
          if (left === 0) return place(n, i + 1);
        } else if (c.nodeType === 1) walk(c);
      }
    };
    walk(root);
    if (!done) place(root, root.childNodes.length);
  }
  function keepCaretVisible(root) {
    const sel = window.getSelection();
    if (!sel || !sel.rangeCount) return;
    const r = sel.getRangeAt(0).cloneRange();
    let rect = r.getBoundingClientRect();
    if (!rect || (!rect.top && !rect.bottom)) { const rs = r.getClientRects(); rect = rs[0]; }
    if (!rect) return;
    const box = root.getBoundingClientRect();
    if (rect.bottom > box.bottom - 8) root.scrollTop += rect.bottom - box.bottom + 8;
    else if (rect.top < box.top + 8) root.scrollTop -= box.top + 8 - rect.top;
  }
  function hasMdSyntax(t) {
    return /^ {0,3}(#{1,6} |[-*+] |\d+\. |> |\|)/m.test(t) || /\*\*|__|`|\[[^\]]*\]\(/.test(t);
  }
  function mdInline(s) {
    const e = W.escHtml(s);
    return e
      .replace(/`([^`\n]+)`/g, '<span class="md-code"><span class="md-mark">`</span>$1<span class="md-mark">`</span></span>')
      .replace(/(\*\*|__)(?=\S)(.+?)\1/g, '<b class="md-b"><span class="md-mark">$1</span>$2<span class="md-mark">$1</span></b>')
      .replace(/(^|[^*_])([*_])(?=\S)([^*_\n]+?)\2(?![*_])/g, '$1<i class="md-i"><span class="md-mark">$2</span>$3<span class="md-mark">$2</span></i>')
      .replace(/\[([^\]\n]+)\]\(([^)\s]+)\)/g, '<span class="md-link"><span class="md-mark">[</span>$1<span class="md-mark">](</span>$2<span class="md-mark">)</span></span>');
  }
  function mdLine(line) {
    let m = /^(#{1,6}) (.*)$/.exec(line);
    if (m) return '<span class="md-h md-h' + m[1].length + '"><span class="md-mark">' + m[1] + " </span>" + mdInline(m[2]) + "</span>";
    m = /^(\s*[-*+] )(.*)$/.exec(line);
    if (m) return '<span class="md-li"><span class="md-mark">' + W.escHtml(m[1]) + "</span>" + mdInline(m[2]) + "</span>";
    m = /^(> ?)(.*)$/.exec(line);
    if (m) return '<span class="md-q"><span class="md-mark">' + W.escHtml(m[1]) + "</span>" + mdInline(m[2]) + "</span>";
    return mdInline(line);
  }
  function highlightHtml(text) {
    const html = text.split("\n").map(mdLine).join("<br>");
    return text.endsWith("\n") || !text ? html + '<br class="md-tail">' : html;
  }
  function markEmpty(e) { e.classList.toggle("is-empty", !e.value); }
  function renderMdInput(e, force) {
    const t = e.value;
    markEmpty(e);
    if (!force && t === e._lastRendered) return;
    if (t.length > MD_HILITE_MAX) return;
    const styled = e.querySelector(".md-mark, .md-h, .md-b, .md-i, .md-code, .md-link, .md-li, .md-q");
    if (!force && !hasMdSyntax(t) && !styled) return;
    const focused = document.activeElement === e;
    const pos = focused ? caretOffset(e) : -1;
    e.innerHTML = highlightHtml(t);
    e._lastRendered = t;
    if (focused && pos >= 0) { setCaret(e, pos); keepCaretVisible(e); }
  }
  function insertMdText(text) {
    const e = inputEl();
    if (!e) return;
    e.focus();
    const t = String(text).replace(/\r\n?/g, "\n");
    const sel = window.getSelection();
    if (!sel.rangeCount || !e.contains(sel.getRangeAt(0).startContainer)) setCaret(e, e.value.length);
    const r = sel.getRangeAt(0);
    r.deleteContents();
    const frag = document.createDocumentFragment();
    const parts = t.split("\n");
    let last = null;
    parts.forEach((p, i) => {
      if (i) { last = document.createElement("br"); frag.appendChild(last); }
      if (p) { last = document.createTextNode(p); frag.appendChild(last); }
    });
    if (!last) return;
    r.insertNode(frag);
    const after = document.createRange();
    after.setStartAfter(last);
    after.collapse(true);
    sel.removeAllRanges();
    sel.addRange(after);
    let next = last.nextSibling;
    while (next && next.nodeType === 3 && !next.nodeValue) next = next.nextSibling;
    if (t.endsWith("\n") && !e.querySelector("br.md-tail") && !next && last.parentNode === e) {
      const tail = document.createElement("br");
      tail.className = "md-tail";
      e.appendChild(tail);
    }
    markEmpty(e);
    keepCaretVisible(e);
    scheduleDraft();
    scheduleHilite(e);
  }
  let hiliteTimer = null;
  function scheduleHilite(e) {
    clearTimeout(hiliteTimer);
    hiliteTimer = setTimeout(() => { if (!e._composing) renderMdInput(e); }, 300);
  }
  function setupMdInput(e) {
    if (!e || e._mdSetup) return;
    e._mdSetup = true;
    Object.defineProperty(e, "value", {
      configurable: true,
      get() { return readField(e).text; },
      set(v) {
        const t = String(v ?? "").replace(/\r\n?/g, "\n");
        if (t.length > MD_HILITE_MAX || !hasMdSyntax(t)) {
          e.textContent = "";
          const parts = t.split("\n");
          parts.forEach((p, i) => { if (i) e.appendChild(document.createElement("br")); if (p) e.appendChild(document.createTextNode(p)); });
          if (t.endsWith("\n")) { const b = document.createElement("br"); b.className = "md-tail"; e.appendChild(b); }
        } else e.innerHTML = highlightHtml(t);
        e._lastRendered = t;
        markEmpty(e);
      },
    });
    e.addEventListener("compositionstart", () => { e._composing = true; });
    e.addEventListener("compositionend", () => { e._composing = false; scheduleHilite(e); });
    e.addEventListener("input", () => {
      markEmpty(e);
      if (e._composing) return;
      scheduleDraft();
      scheduleHilite(e);
      scheduleSkillSuggest();
    });
    e.addEventListener("keydown", (ev) => {
      if (ev.isComposing || e._composing || ev.keyCode === 229) return;
      if (ev.key !== "Enter") return;
      if (ev.ctrlKey || ev.metaKey) {
        ev.preventDefault();
        if (ev.shiftKey) toggleSuper(); else toggleYolo();
        return;
      }
      if (ev.shiftKey) {
        ev.preventDefault();
        // The browser's own line-break command writes text line feeds into a pre-wrap field,
        // with a trailing one of its own; a line-break element keeps the value exact.
        insertMdText("\n");
        markEmpty(e);
        keepCaretVisible(e);
        scheduleDraft();
        return;
      }
      ev.preventDefault();
      send();
    });
    e.addEventListener("paste", (ev) => {
      const cd = ev.clipboardData;
      if (!cd) return;
      ev.preventDefault();
      const files = [...(cd.files || [])].filter((f) => /^image\//.test(f.type));
      if (files.length) addFiles(files);
      const t = cd.getData("text/plain");
      if (t) insertMdText(t);
      saveDraft();
    });
  }

  // ------------------------------------------------------------------ drafts
  const draftKey = () => "qyx.draft." + (curId() || "new");
  let draftTimer = null;
  function saveDraft() {
    clearTimeout(draftTimer);
    const v = inputValue();
    if (v) lsSet(draftKey(), v); else lsDel(draftKey());
  }
  function scheduleDraft() {
    clearTimeout(draftTimer);
    const key = draftKey();
    draftTimer = setTimeout(() => { if (key === draftKey()) saveDraft(); }, 250);
  }
  function restoreDraft() {
    clearTimeout(draftTimer);
    setInputValue(lsGet(draftKey()) || "");
  }

  // ------------------------------------------------------------------ attachments
  const MAX_FILE = 8 * 1024 * 1024;
  function readDataUrl(f) {
    return new Promise((res, rej) => {
      const r = new FileReader();
      r.onload = () => res(String(r.result));
      r.onerror = () => rej(r.error || new Error("read"));
      r.readAsDataURL(f);
    });
  }
  async function addFiles(files) {
    for (const f of [...(files || [])]) {
      const n = String(f.name || "").toLowerCase();
      if (n.endsWith(".docx")) { await docxToMarkdown(f); continue; }
      if (n.endsWith(".pdf")) { await pdfToMarkdown(f); continue; }
      if (!/^image\//.test(f.type || "") || f.size > MAX_FILE) { toast("Файл больше 8 МБ"); continue; }
      try { state.pendingImages.push(await readDataUrl(f)); } catch (e) { toast("Файл: " + errText(e)); }
    }
    renderAttach();
  }
  function renderAttach() {
    const box = $("attachPreview");
    if (!box) return;
    box.textContent = "";
    state.pendingImages.forEach((src, i) => {
      const t = el("div", "attach-thumb");
      const img = document.createElement("img");
      img.src = src;
      img.alt = "image";
      const x = el("button", "ghost small", "✕");
      x.title = "Убрать";
      x.addEventListener("click", () => { state.pendingImages.splice(i, 1); renderAttach(); });
      t.append(img, x);
      box.appendChild(t);
    });
    box.classList.toggle("hidden", !state.pendingImages.length);
  }
  function appendToField(block) {
    const cur = inputValue();
    setInputValue(cur ? cur.replace(/\s+$/, "") + "\n\n" + block : block);
    saveDraft();
  }
  async function postJson(path, body) {
    const r = await fetch(state.server + path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    if (!r.ok) throw new Error(await failureText(r));
    return r.json();
  }
  function pdfProgress(label, pct) {
    const p = $("pdfProgress");
    if (!p) return;
    p.classList.remove("hidden");
    $("pdfProgressLabel").textContent = label;
    const bar = $("pdfProgressBar");
    if (bar && pct !== undefined) bar.style.width = Math.min(100, pct) + "%";
  }
  async function pdfToMarkdown(file) {
    let data;
    try { data = await readDataUrl(file); } catch (e) { toast("PDF: " + errText(e)); return; }
    let start = 1;
    let total = null;
    let text = "";
    let pages = 0;
    try {
      for (;;) {
        pdfProgress("PDF: загружаю страницы " + start + (total ? " / " + total : ""));
        const ans = await postJson("/api/pdf/convert", { name: file.name, data: data, render: "pages", page_start: start, max_pages: 8, include_text: start === 1 });
        if (start === 1) { total = Number(ans.total_pages) > 0 ? Number(ans.total_pages) : null; text = String(ans.text || ""); }
        const imgs = Array.isArray(ans.images) ? ans.images : [];
        for (const i of imgs) state.pendingImages.push(i);
        pages += imgs.length;
        renderAttach();
        if (total) pdfProgress("PDF: " + pages + " / " + total + " страниц", (pages / total) * 100);
        if (!imgs.length) break;
        if (total ? start + 8 > total : imgs.length < 8) break;
        start += imgs.length;
      }
    } catch (e) {
      $("pdfProgress").classList.add("hidden");
      toast("PDF: " + errText(e));
      return;
    }
    pdfProgress("PDF готов: " + pages + " страниц", 100);
    setTimeout(() => $("pdfProgress").classList.add("hidden"), 1200);
    let block = text.trim() ? text + "\n\n" : "";
    block += "## 📄 PDF: " + file.name + (pages ? " · страниц: " + pages + (total && pages < total ? " из " + total : "") : " · страницы не отрендерены");
    appendToField(block);
    toast("PDF: " + text.length + " симв" + (pages ? " + " + pages + " PNG" : ""));
    if (total && pages < total) toast("PDF: показаны первые " + pages + " из " + total + " страниц");
  }
  async function docxToMarkdown(file) {
    try {
      const data = await readDataUrl(file);
      const ans = await postJson("/api/docx/convert", { name: file.name, data: data.slice(data.indexOf(",") + 1) });
      appendToField("## 📄 Документ: " + file.name + "\n\n" + String(ans.markdown || ""));
      toast("Docx → markdown: " + (ans.chars ?? 0) + " симв");
    } catch (e) { toast("Docx: " + errText(e)); }
  }

  // ------------------------------------------------------------------ skills
  let skillTimer = null;
  let skillReq = 0;
  function scheduleSkillSuggest() {
    clearTimeout(skillTimer);
    skillTimer = setTimeout(() => loadSkillSuggestions(inputValue()), 700);
  }
  async function loadSkillSuggestions(q) {
    const my = ++skillReq;
    const c = state.current;
    if (!String(q || "").trim() || !c) { renderSkillChips(); return; }
    let items = [];
    try {
      const u = "/api/skills/suggest?q=" + enc(String(q).slice(0, 4000)) + "&project=" + enc(c.project_path || "") + "&limit=6";
      const ans = await api(u);
      items = ans && Array.isArray(ans.items) ? ans.items : [];
    } catch (e) { items = []; }
    if (my !== skillReq) return;
    state.skillSuggest = items;
    renderSkillChips();
  }
  function renderSkillChips() {
    const box = $("skillSuggest");
    if (!box) return;
    box.textContent = "";
    const sug = Array.isArray(state.skillSuggest) ? state.skillSuggest : [];
    const names = [];
    for (const s of sug) if (s && s.name && !names.some((n) => n.name === s.name)) names.push({ name: String(s.name), why: String(s.why || s.short || "") });
    for (const n of state.chatSkills) if (!names.some((x) => x.name === n)) names.push({ name: n, why: "выбран вручную" });
    for (const n of names) {
      const on = state.chatSkills.includes(n.name);
      const b = el("button", "chip skill-chip" + (on ? " on" : ""), (on ? "✓ " : "+ ") + n.name);
      b.title = n.why.replace(/\s+/g, " ").trim().slice(0, 180);
      b.addEventListener("click", () => toggleChatSkill(n.name));
      box.appendChild(b);
    }
    box.classList.toggle("hidden", !names.length);
  }
  function toggleChatSkill(name) {
    const i = state.chatSkills.indexOf(name);
    if (i >= 0) state.chatSkills.splice(i, 1);
    else if (state.chatSkills.length < 16) state.chatSkills.push(name);
    else return;
    const c = state.current;
    if (c) {
      c.skills = state.chatSkills.slice();
      api(chatPath(c.id, "/params"), { method: "PATCH", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ skills: c.skills }) }).catch(() => {});
    }
    renderSkillChips();
  }

  // ------------------------------------------------------------------ slash commands, palette, logs
  async function runSlash(cmd) {
    const c = state.current;
    if (!c) { toast("Сначала откройте чат"); return; }
    let ans;
    try { ans = await post(chatPath(c.id, "/" + cmd), {}); } catch (e) { toast("Ошибка: " + errText(e)); return; }
    setInputValue("");
    if (cmd === "compact") toast("Сжато: " + String((ans && ans.summary) || "").slice(0, 90) + "…");
    else toast("История очищена");
    await W.loadChats(true);
    W.openChat(c.id);
  }
  const call = (name, ...a) => () => { if (typeof W[name] === "function") W[name](...a); };
  const COMMANDS = [
    ["Новый чат", () => W.newChat()],
    ["Настройки", call("openSettings", "server")],
    ["Настройки: LLM", call("openSettings", "llm")],
    ["Настройки: MCP", call("openSettings", "mcp")],
    ["Логи сервера", () => openLogs()],
    ["Канбан-доска", call("openKanban")],
    ["Экспорт .md", call("exportChat", "md")],
    ["Экспорт .zip", call("exportChat", "zip")],
    ["Копировать диалог", call("copyDialog")],
    ["Дублировать чат", call("forkChat")],
    ["Импорт чатов Python", call("importPythonChats")],
    ["Импорт скиллов Python", call("importPythonSkills")],
    ["Тег текущего чата…", () => { if (state.current) W.setTag(state.current); }],
    ["DCP: дедуп истории", call("runDcp")],
    ["Свернуть все tool-строки", () => document.querySelectorAll(".toolrow").forEach((r) => { r.classList.add("compact"); r.classList.remove("open"); })],
    ["Развернуть все tool-строки", () => document.querySelectorAll(".toolrow").forEach((r) => r.classList.remove("compact"))],
    ["Сжать историю (/compact)", () => runSlash("compact")],
    ["Очистить историю (/clear)", () => runSlash("clear")],
    ["Поиск по коду (Sourcegraph)", call("openCodeSearch")],
    ["Тема: Daylight", () => W.applyTheme("light")],
    ["Тема: Graphite", () => W.applyTheme("graphite")],
    ["Очередь промптов", () => openQueue()],
  ];
  let cmdSel = 0;
  function cmdMatches() {
    const q = String($("cmdInput").value || "").toLowerCase();
    return COMMANDS.filter((c) => c[0].toLowerCase().includes(q));
  }
  function renderCmdList() {
    const list = $("cmdList");
    list.textContent = "";
    const m = cmdMatches();
    if (!m.length) { list.appendChild(el("div", "hint", "Ничего не найдено")); return; }
    cmdSel = Math.max(0, Math.min(cmdSel, m.length - 1));
    m.forEach((c, i) => {
      const row = el("div", "cmd-item" + (i === cmdSel ? " sel" : ""), c[0]);
      row.addEventListener("click", () => runCmd(c));
      list.appendChild(row);
    });
  }
  function runCmd(c) { $("cmdModal").classList.add("hidden"); c[1](); }
  function openCmd() {
    const i = $("cmdInput");
    i.value = "";
    cmdSel = 0;
    renderCmdList();
    $("cmdModal").classList.remove("hidden");
    setTimeout(() => i.focus(), 30);
  }
  async function openLogs() {
    try {
      const r = await fetch(state.server + "/api/logs?tail=300");
      if (!r.ok) throw new Error(await failureText(r));
      const t = await r.text();
      $("logsBody").textContent = t.trim() ? t : "(лог пуст)";
      $("logsModal").classList.remove("hidden");
    } catch (e) { toast("Логи: " + errText(e)); }
  }

  // ------------------------------------------------------------------ send button and modes
  const SUB_NAME = { super: "SUPER", yolo: "YOLO", simple: "обычный" };
  function mainMode() {
    const c = state.current;
    const id = curId();
    if ((id && streamOf(id)) || state.streaming || (c && c.active)) return "stop";
    if (c && canContinue(c)) return "resume";
    return "send";
  }
  function subMode() {
    const c = state.current;
    return c && c.super_mode ? "super" : c && c.yolo_enabled ? "yolo" : "simple";
  }
  function refreshSendButton() {
    const b = $("send");
    if (!b) return;
    const m = mainMode();
    const s = subMode();
    const main = b.querySelector(".send-main") || b;
    main.textContent = m === "stop" ? "■" : m === "resume" ? "⟳" : "➤";
    const badge = b.querySelector(".send-badge");
    if (badge) badge.textContent = s === "super" ? "🚀" : s === "yolo" ? "⚡" : "S";
    b.classList.toggle("stop-btn", m === "stop");
    b.classList.toggle("pause-btn", m === "stop");
    b.classList.toggle("is-paused", m === "stop");
    b.classList.toggle("resume-btn", m === "resume");
    b.classList.toggle("mode-yolo", s === "yolo");
    b.classList.toggle("mode-super", s === "super");
    b.dataset.mode = m;
    b.dataset.sub = s;
    b.title = m === "stop"
      ? "Стоп принудительно (клик) · Пауза с продолжением (Shift+клик) · " + SUB_NAME[s]
      : (m === "resume" ? "Продолжить" : "Отправить") + " · " + SUB_NAME[s] + ". Ctrl+клик — YOLO → SUPER → обычный.";
    const chip = $("superChip");
    if (chip) chip.textContent = state.current && state.current.super_mode ? "SUPER ON" : "SUPER";
  }
  async function setMode(kind, enabled) {
    const c = state.current;
    const body = kind === "super" ? { enabled: enabled, project_path: c.project_path || "" } : { enabled: enabled };
    return post(chatPath(c.id, "/" + kind), body);
  }
  async function cycleSendMode() {
    const c = state.current;
    if (!c) { toast("Откройте чат"); return; }
    const next = { simple: "yolo", yolo: "super", super: "simple" }[subMode()];
    try {
      await setMode("yolo", next === "yolo");
      await setMode("super", next === "super");
    } catch (e) { toast("Режим: " + errText(e)); return; }
    c.yolo_enabled = next === "yolo";
    c.super_mode = next === "super";
    toast(next === "super" ? "Режим: SUPER" : next === "yolo" ? "Режим: YOLO" : "Режим: обычный");
    refreshSendButton();
  }
  // One mode on, the other switched off when it was on: at most one of them stays on.
  const MODE = {
    super: { flag: "super_mode", other: "yolo", otherFlag: "yolo_enabled", label: "SUPER", on: "SUPER включён", off: "SUPER выключен" },
    yolo: { flag: "yolo_enabled", other: "super", otherFlag: "super_mode", label: "YOLO", on: "YOLO включён — без подтверждений", off: "YOLO выключен — подтверждения включены" },
  };
  async function toggleMode(kind) {
    const c = state.current;
    const m = MODE[kind];
    if (!c) { toast("Откройте чат"); return; }
    try {
      const ans = await setMode(kind, !c[m.flag]);
      c[m.flag] = !!(ans && ans.enabled !== undefined ? ans.enabled : !c[m.flag]);
      if (c[m.flag] && c[m.otherFlag]) { await setMode(m.other, false); c[m.otherFlag] = false; }
      toast(c[m.flag] ? m.on : m.off);
    } catch (e) { toast(m.label + ": " + errText(e)); }
    refreshSendButton();
  }
  const toggleSuper = () => toggleMode("super");
  const toggleYolo = () => toggleMode("yolo");

  // ------------------------------------------------------------------ stopping
  function abortOpen(id) {
    const rec = streamOf(id);
    const run = (rec && rec.run) || state.activeRun;
    if (rec && rec.ctrl) rec.ctrl.abort();
    else if (state.ctrl) state.ctrl.abort();
    return run;
  }
  async function pauseGeneration() {
    const id = curId();
    if (!id) return;
    const run = (streamOf(id) && streamOf(id).run) || state.activeRun;
    if (run && run.chatId === id) run.paused = true;
    markUserPause(id);
    try { await post(chatPath(id, "/cancel"), {}); } catch (e) { /* the local stream stops all the same */ }
    abortOpen(id);
    toast("Пауза — можно продолжить кнопкой ⟳");
    syncWhenSettled(id);
  }
  async function forceStopGeneration() {
    const id = curId();
    if (!id) return;
    const run = (streamOf(id) && streamOf(id).run) || state.activeRun;
    if (run) run.forced = true;
    try { await post(chatPath(id, "/unlock"), {}); } catch (e) { /* the local stream stops all the same */ }
    abortOpen(id);
    const c = state.current;
    if (c && c.id === id) { c.active = false; c.pending = ""; c.can_resume = false; c.resume_messages = []; }
    state.streaming = false;
    clearPause(id);
    toast("Чат остановлен принудительно");
    refreshSendButton();
    refreshResumeChip();
    syncWhenSettled(id);
  }
  // After a pause or a stop the server ends its turn on its own time: its state is read again
  // until it runs no turn, so the controls never stay on a turn that is over.
  function syncWhenSettled(id, tries) {
    const left = tries === undefined ? 20 : tries;
    setTimeout(async () => {
      if (curId() !== id) return;
      const m = await syncChatMeta();
      if (m && m.active && left > 1 && !runOf(id)) syncWhenSettled(id, left - 1);
    }, 350);
  }
  function syncStreamUI() {
    state.streaming = !!currentStream() || !!(state.activeRun && state.activeRun.resume && state.activeRun.attached && state.activeRun.chatId === curId());
    const s = $("stop");
    if (s) s.classList.add("hidden");
    refreshSendButton();
  }
  function onSendClick(e) {
    if (e.ctrlKey || e.metaKey) { cycleSendMode(); return; }
    const m = mainMode();
    if (m === "stop") { if (e.shiftKey) pauseGeneration(); else forceStopGeneration(); return; }
    if (m === "resume") { resumeTurn(); return; }
    send();
  }

  // ------------------------------------------------------------------ approvals
  let approvalToken = null;
  function showApproval(d) {
    approvalToken = String(d.token ?? "");
    $("approvalText").textContent = "⚠ " + String(d.reason || "требуется подтверждение") + "\n\n" + String(d.command ?? "");
    $("approvalModal").classList.remove("hidden");
  }
  async function decideApproval(allow) {
    if (!approvalToken) return;
    const t = approvalToken;
    approvalToken = null;
    $("approvalModal").classList.add("hidden");
    try { await post("/api/approvals/" + enc(t), { allow: allow }); } catch (e) { toast("Approval: " + errText(e)); }
  }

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
  // The chat's cost in dollars from its own tokens and the per-million prices.
  function chatCost(st, prices) {
    const p = prices || {};
    const parts = { hit: (num(st.hit) * num(p.hit)) / 1e6, miss: (num(st.miss) * num(p.miss)) / 1e6, out: (num(st.out) * num(p.out)) / 1e6 };
    return Object.assign(parts, { total: parts.hit + parts.miss + parts.out });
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
    const prices = cost.prices || {};
    const c = chatCost(st, prices);
    const big = el("div", "sc-big", fmtRub(c.total) + " ");
    big.appendChild(el("small", "muted", fmtUsd(c.total)));
    cc.appendChild(big);
    kv(cc, "Cached input", W.fmtTok(f.hit) + " × $" + num(prices.hit) + " = " + both(c.hit));
    kv(cc, "Uncached input", W.fmtTok(f.miss) + " × $" + num(prices.miss) + " = " + both(c.miss));
    kv(cc, "Output", W.fmtTok(f.out) + " × $" + num(prices.out) + " = " + both(c.out));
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
    subagents = ans && Array.isArray(ans.subagents) ? ans.subagents : [];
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
  async function refreshEmbeddingStatus() {
    if (Date.now() < embedNext) return;
    let s;
    try { s = await api("/api/embedding/status"); } catch (e) { return; }
    const b = $("embedBanner");
    if (!s) return;
    if (s.ready) { b.classList.add("hidden"); embedNext = Date.now() + 30000; return; }
    const err = s.state === "error";
    embedNext = err ? Date.now() + 15000 : 0;
    const pct = Math.max(0, Math.min(100, Math.round(num(s.progress))));
    b.classList.remove("hidden");
    b.classList.toggle("error", err);
    $("embedTitle").textContent = err ? "Ошибка embedding-модели" : "Локальная embedding-модель";
    $("embedPct").textContent = pct + "%";
    $("embedBar").style.width = pct + "%";
    const mib = (x) => (num(x) / 1048576).toFixed(1) + " МБ";
    let line = String(s.message || "Инициализация…");
    if (num(s.expected_bytes) > 0) line += " · " + mib(s.bytes) + " / " + mib(s.expected_bytes);
    if (err && s.error) line += " — " + String(s.error);
    $("embedMsg").textContent = line;
  }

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
    const run = runOf(id);
    if (!m.active && run && !run.dropped && run.attached && run.firstEventAt && run.firstEventAt <= sentAt) {
      dropRun(run);
      W.openChat(id);
      return;
    }
    refreshSendButton();
    if (typeof W.renderTodoChip === "function") W.renderTodoChip();
    refreshResumeChip();
    if (m.stats) c.stats = m.stats;
    renderStatPills();
    return m;
  }

  // ------------------------------------------------------------------ bindings and start-up
  function bind() {
    const on = (id, ev, fn) => { const n = $(id); if (n) n.addEventListener(ev, fn); };
    const input = inputEl();
    setupMdInput(input);
    on("send", "click", onSendClick);
    on("stop", "click", () => pauseGeneration());
    on("superChip", "click", () => toggleSuper());
    on("resume", "click", () => resumeTurn());
    on("approvalAllow", "click", () => decideApproval(true));
    on("approvalDeny", "click", () => decideApproval(false));
    on("approvalClose", "click", () => decideApproval(false));
    on("changedChip", "click", openChanged);
    on("queueBadge", "click", openQueue);
    on("queueBarOpen", "click", openQueue);
    on("queueClose", "click", () => $("queueModal").classList.add("hidden"));
    on("queueSendAll", "click", () => {
      if (state.streaming || streamOf(curId())) { toast("Чат занят — очередь ждёт"); return; }
      drainQueue();
      if (!state.queue.length) $("queueModal").classList.add("hidden");
    });
    on("queueClear", "click", () => { state.queue = []; queueSave(); renderQueue(); });
    on("attachBtn", "click", () => $("fileInput").click());
    on("fileInput", "change", (e) => { const f = [...(e.target.files || [])]; e.target.value = ""; addFiles(f); });
    on("stTokens", "click", openStats);
    on("statsClose", "click", () => $("statsModal").classList.add("hidden"));
    on("statsModal", "click", (e) => { if (e.target === e.currentTarget) e.currentTarget.classList.add("hidden"); });
    on("subagentChip", "click", async () => { await refreshSubagents(); $("subagentModal").classList.remove("hidden"); });
    on("subagentClose", "click", () => $("subagentModal").classList.add("hidden"));
    on("logsBtn", "click", openLogs);
    on("cmdInput", "input", () => { cmdSel = 0; renderCmdList(); });
    on("cmdInput", "keydown", (e) => {
      const m = cmdMatches();
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        if (m.length) cmdSel = (cmdSel + (e.key === "ArrowDown" ? 1 : -1) + m.length) % m.length;
        renderCmdList();
      } else if (e.key === "Enter") {
        e.preventDefault();
        if (m[cmdSel]) runCmd(m[cmdSel]);
      }
    });
    on("cmdModal", "click", (e) => { if (e.target === e.currentTarget) e.currentTarget.classList.add("hidden"); });
    // The empty screen's chips fill the composer.
    document.addEventListener("click", (e) => {
      const t = e.target instanceof Element ? e.target.closest("#empty .chip") : null;
      if (!t) return;
      setInputValue(t.dataset.text || t.textContent);
      input.focus();
      input.dispatchEvent(new Event("input", { bubbles: true }));
    }, true);
    // Escape pauses a painting turn before the page's own handler closes the dialogs.
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && state.streaming && !document.querySelector(".modal:not(.hidden)")) {
        e.preventDefault();
        e.stopImmediatePropagation();
        $("stop").click();
      } else if ((e.ctrlKey || e.metaKey) && e.shiftKey && (e.code === "KeyP" || e.key === "P" || e.key === "p")) {
        e.preventDefault();
        openCmd();
      }
    }, true);
    // Pasted images anywhere and files dropped on the page become attachments.
    document.addEventListener("paste", (e) => {
      if (e.target === input || (input && input.contains(e.target))) return;
      const files = [...((e.clipboardData && e.clipboardData.files) || [])].filter((f) => /^image\//.test(f.type));
      if (files.length) { e.preventDefault(); addFiles(files); }
    });
    document.addEventListener("dragover", (e) => { if (e.dataTransfer && [...e.dataTransfer.types].includes("Files")) e.preventDefault(); });
    document.addEventListener("drop", (e) => {
      if (!e.dataTransfer || !e.dataTransfer.files || !e.dataTransfer.files.length) return;
      e.preventDefault();
      addFiles([...e.dataTransfer.files]);
    });
    // The queue dock stays the thread's last child whatever is appended after it.
    const box = $("messages");
    if (box) {
      new MutationObserver(() => {
        const d = $("queueDock");
        if (d && d.parentNode && d.parentNode.lastElementChild !== d) d.parentNode.appendChild(d);
      }).observe(box, { childList: true, subtree: true });
    }
  }
  bind();
  W.__qyxResume = resumeTurn;
  W.__qyxRegenerate = () => {
    const rows = [...document.querySelectorAll("#messages .msg.assistant")];
    const last = rows[rows.length - 1];
    if (last) last.remove();
    send({ regen: true });
  };
  W.__qyxAddChanged = addChangedFromSummary;
  Object.assign(W, {
    parseSSE, readSSE, send, resumeTurn, scheduleAutoResume, scheduleAutoResumeRetry, watchActiveChat, clearResumeUi,
    autoResumeEnabled, currentStream, setupMdInput, insertMdText, renderMdInput, saveDraft, scheduleDraft, restoreDraft,
    addFiles, renderAttach, pdfToMarkdown, docxToMarkdown, loadSkillSuggestions, toggleChatSkill, runSlash, openCmd, openLogs,
    enqueueItem, queueLoad, queueSave, renderQueue, renderQueueList, queuePreviewSync, sendQueuedNow, drainQueue,
    queueKickAfterFinal, queueReadyNotice, refreshSendButton, cycleSendMode, toggleSuper, toggleYolo, pauseGeneration,
    forceStopGeneration, syncStreamUI, showApproval, decideApproval, addChanged, addChangedFromSummary, resetChanged,
    openChanged, setGenSpeed, startGenSpeed, stopGenSpeed, showChatSpeed, scheduleStatsLoad, loadStats, renderStatPills,
    renderStatsModal, openStats, refreshPricing, refreshSubagents, refreshEmbeddingStatus, syncChatMeta, chatCost, fmtUsd,
    diffCommand, COMMANDS,
  });
  // The helpers the panels below share, so each panel's body starts from the same kit.
  // `panes` holds each settings pane's loading, set by the panel that owns the pane:
  // panes[key] = { load() } (and `leave()` when the pane runs something while shown).
  W.__qyxKit = { state, $, W, toast, api, lsGet, lsSet, lsDel, el, errText, failureText, enc, curId, chatPath, post, panes: {} };
  refreshSendButton();
  renderStatPills();
  restoreDraft();
  loadStats();
  setInterval(loadStats, 30000);
  refreshSubagents();
  setInterval(refreshSubagents, 4000);
  refreshEmbeddingStatus();
  setInterval(refreshEmbeddingStatus, 1000);
  setInterval(() => { if (state.current && document.visibilityState === "visible") syncChatMeta(); }, 3000);
})();

// ==================================================================== chat parameters, LLM chip, LLM profiles
// The chat's parameters window and its LLM chip, and the settings pane of LLM profiles with the
// prompt-cache bars.
(function () {
  "use strict";
  const K = window.__qyxKit;
  if (!K) return;
  // section: params
  const { state, $, W, toast, api, el, errText, curId, chatPath, post, panes } = K;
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

  // ================================================================ LLM profiles pane
  state.llmProfiles = state.llmProfiles || [];
  state.llmActive = state.llmActive || "";
  state.llmEdit = state.llmEdit || "";
  const LP_FIELDS = { lpName: "name", lpBase: "apiBase", lpModel: "model", lpTemp: "temperature", lpMax: "maxTokens", lpTopP: "topP", lpRatio: "compactRatio" };

  function afterProfileChange() {
    if (typeof W.loadConfig === "function") W.loadConfig();
    if (typeof W.loadHealth === "function") W.loadHealth();
    refreshLlmChip();
  }

  async function loadLlm(keepEdit) {
    let a;
    try { a = await api("/api/llm/profiles"); } catch (e) { toast("LLM: " + errText(e)); return; }
    state.llmProfiles = a && Array.isArray(a.profiles) ? a.profiles.filter((p) => p && typeof p === "object") : [];
    state.llmActive = (a && a.active) || "";
    renderLlmProfiles();
    const byName = (n) => state.llmProfiles.find((p) => p.name === n);
    const shown = (keepEdit && byName(state.llmEdit)) || byName(state.llmActive) || state.llmProfiles[0];
    if (shown) editLlm(shown);
    else $("llmEditor").classList.add("hidden");
  }

  function renderLlmProfiles() {
    const box = $("llmProfiles");
    box.textContent = "";
    if (!state.llmProfiles.length) { box.appendChild(el("div", "hint", "Профилей нет — создайте новый")); return; }
    for (const p of state.llmProfiles) {
      const active = p.name === state.llmActive;
      const row = el("div", "llm-row" + (active ? " active" : ""));
      row.dataset.name = String(p.name ?? "");
      const text = el("div", "llm-row-text");
      text.appendChild(el("div", "llm-row-name", (active ? "● " : "○ ") + (p.name ?? "")));
      text.appendChild(el("div", "hint", (p.apiBase ?? "") + " · " + (p.model ?? "") + " · ctx " + (p.runtimeContext ?? p.maxContextTokens ?? "") +
        " · T " + (p.temperature ?? "") + (p.temperatureLocked ? " 🔒" : "")));
      const btn = el("button", "ghost small llm-activate", active ? "активен" : "активировать");
      btn.addEventListener("click", (e) => { e.stopPropagation(); setLlmActive(p.name); });
      row.append(text, btn);
      row.addEventListener("click", () => editLlm(p));
      box.appendChild(row);
    }
  }

  function editLlm(p) {
    state.llmEdit = String(p.name ?? "");
    $("llmEditor").classList.remove("hidden");
    for (const [id, key] of Object.entries(LP_FIELDS)) $(id).value = fieldText(p[key]);
    $("lpCtx").value = fieldText(p.runtimeContext ?? p.maxContextTokens);
    // The server never gives a stored key back: the field stays empty and says whether one is kept.
    $("lpKey").value = "";
    $("lpKey").placeholder = p.hasKey ? KEY_KEPT : "apiKey";
    $("lpTempLock").checked = !!p.temperatureLocked;
    $("lpRatioLock").checked = !!p.compactRatioLocked;
    $("lpAllowModel").checked = !!p.allowModelChoice;
    $("lpInfo").textContent = "";
  }

  function fillEditor(preset) {
    $("llmEditor").classList.remove("hidden");
    $("lpName").value = preset.name;
    $("lpBase").value = preset.apiBase;
    $("lpModel").value = preset.model;
    $("lpKey").value = "";
    $("lpKey").placeholder = "apiKey";
    $("lpCtx").value = String(preset.context);
    $("lpTemp").value = "1";
    $("lpMax").value = "100000";
    $("lpTopP").value = "1";
    $("lpRatio").value = "0.8";
    $("lpTempLock").checked = false;
    $("lpRatioLock").checked = false;
    $("lpAllowModel").checked = false;
    $("lpInfo").textContent = "";
  }

  function editorNumber(id, def, bound) {
    const t = $(id).value.trim().replace(",", ".");
    const n = Number(t);
    if (!t || !Number.isFinite(n)) return def;
    return bound ? Math.max(bound, Math.round(n)) : n;
  }

  async function saveLlmProfile() {
    const name = $("lpName").value.trim();
    if (!name) { toast("Укажите имя профиля"); return; }
    const body = {
      name,
      apiBase: $("lpBase").value.trim(),
      model: $("lpModel").value.trim(),
      apiKey: $("lpKey").value,
      maxContextTokens: editorNumber("lpCtx", 131072, 1024),
      temperature: editorNumber("lpTemp", 0.6),
      maxTokens: editorNumber("lpMax", 4096, 1),
      topP: editorNumber("lpTopP", 1),
      compactRatio: editorNumber("lpRatio", 0.6),
      temperatureLocked: $("lpTempLock").checked,
      compactRatioLocked: $("lpRatioLock").checked,
      allowModelChoice: $("lpAllowModel").checked,
    };
    let r;
    try { r = await call("POST", "/api/llm/profiles", body); } catch (e) { $("lpInfo").textContent = "Ошибка: " + errText(e); return; }
    if (!r.ok) { $("lpInfo").textContent = "Ошибка: " + refusal(r); return; }
    $("lpKey").value = "";
    toast("Профиль сохранён: " + name);
    state.llmEdit = name;
    await loadLlm(true);
    if (typeof W.syncChatMeta === "function") Promise.resolve(W.syncChatMeta()).catch(() => {});
    afterProfileChange();
  }

  async function deleteLlmProfile() {
    const name = state.llmEdit;
    if (!name || !name.trim()) return;
    if (!confirm("Удалить профиль " + name + "?")) return;
    let r;
    try { r = await call("DELETE", "/api/llm/profiles/" + encodeURIComponent(name)); } catch (e) { toast("Удаление: " + errText(e)); return; }
    if (!r.ok) { toast("Удаление: " + refusal(r)); return; }
    toast("Удалён: " + name);
    await loadLlm();
    afterProfileChange();
  }

  async function setLlmActive(name) {
    let r;
    try { r = await call("POST", "/api/llm/active", { name }); } catch (e) { toast("Профиль: " + errText(e)); return; }
    if (!r.ok) { toast("Профиль: " + refusal(r)); return; }
    toast("Активный профиль: " + name);
    await loadLlm(true);
    afterProfileChange();
  }

  async function testLlm() {
    const name = $("lpName").value.trim();
    const line = $("llmLocalInfo");
    try {
      const a = (await post("/api/llm/test", { name: name || null })) || {};
      const models = Array.isArray(a.models) ? a.models.map(String) : [];
      line.textContent = a.ok ? "OK: " + (models.slice(0, 3).join(", ") || "модели получены") : "Не отвечает: " + (a.error || "?");
    } catch (e) { line.textContent = "Проверка: " + errText(e); }
  }

  async function localLlm() {
    const line = $("llmLocalInfo");
    try {
      const a = (await api("/api/llm/local")) || {};
      if (a.ok) {
        const models = Array.isArray(a.models) ? a.models.map(String) : [];
        const model = models[0] || QWEN_MODEL;
        fillEditor({ name: "Qwen (local)", apiBase: String(a.url ?? ""), model, context: a.context || 188416 });
        line.textContent = "локальная LLM: " + (a.url ?? "") + " · " + model;
        toast("Локальная Qwen доступна — профиль подставлен, нажмите «Сохранить»");
      } else {
        line.textContent = "локальная LLM недоступна: " + (a.error ?? "");
        toast("Локальная LLM не отвечает: " + (a.error || "?"));
      }
    } catch (e) { line.textContent = "Локальная LLM: " + errText(e); }
  }

  function newLlmProfile() {
    fillEditor({ name: "", apiBase: QWEN_BASE, model: QWEN_MODEL, context: 188416 });
    $("lpName").focus();
  }

  async function detectLlm() {
    const line = $("llmLocalInfo");
    line.textContent = "ищу LLM…";
    try {
      const a = await api("/api/llm/autodetect");
      const c = a && Array.isArray(a.candidates) ? a.candidates[0] : null;
      if (!c) throw new Error("локальный/облачный LLM не найден");
      $("llmEditor").classList.remove("hidden");
      $("lpBase").value = fieldText(c.api_base);
      $("lpModel").value = fieldText(c.model);
      if (c.context) $("lpCtx").value = String(c.context);
      if (!$("lpName").value.trim()) $("lpName").value = c.source === "local" ? "Локальная" : "DeepSeek";
      line.textContent = "найдено: " + (c.api_base ?? "") + " · " + (c.model ?? "") + (c.context ? " · ctx " + c.context : "");
      toast("LLM: " + (c.model ?? ""));
    } catch (e) { line.textContent = "Ошибка: " + errText(e); }
  }

  // ---------------------------------------------------------------- bindings
  function bindParams() {
    const on = (id, ev, fn) => { const n = $(id); if (n) n.addEventListener(ev, fn); };
    on("llmChip", "click", () => openParams());
    on("paramsClose", "click", closeParams);
    on("paramsModal", "click", (e) => { if (e.target === e.currentTarget) closeParams(); });
    document.querySelectorAll("#paramsModal .ptab").forEach((b) => b.addEventListener("click", () => switchParamsTab(b.dataset.ptab)));
    on("pLlm", "change", onProfileChange);
    on("pLlmNewLocal", "click", newLocalProfile);
    on("pLlmLoadCustom", "click", loadCustomIntoParams);
    on("pLlmQwenQuick", "click", quickQwen);
    on("pLlmLocal", "click", paramsLocal);
    on("pLlmDetect", "click", () => paramsProbe("detect"));
    on("pLlmTest", "click", () => paramsProbe("test"));
    on("pSave", "click", saveParams);
    on("llmNew", "click", newLlmProfile);
    on("llmLocalBtn", "click", localLlm);
    on("llmDetect", "click", detectLlm);
    on("llmTestBtn", "click", testLlm);
    on("lpSave", "click", saveLlmProfile);
    on("lpDelete", "click", deleteLlmProfile);
  }
  bindParams();
  panes.llm = { load() { loadLlm(); loadCacheStats(); } };

  // The chip follows every chat the page opens.
  const openedBefore = W.__qyxOnChatOpened;
  W.__qyxOnChatOpened = function (chat, switched) {
    if (typeof openedBefore === "function") openedBefore(chat, switched);
    renderLlmChip();
    refreshLlmChip();
  };

  Object.assign(W, {
    openParams, closeParams, saveParams, switchParamsTab, applyProfileMode, updateParamsLlmInfo, paramsProbe,
    paramsDetect: () => paramsProbe("detect"), paramsTest: () => paramsProbe("test"), paramsLocal, normalizeApiBase,
    loadParamsCache, chatCacheStats, renderChatCacheBars, loadClientSettings, saveClientSettings, renderLlmChip, refreshLlmChip,
    loadLlm, loadCacheStats, renderLlmProfiles, editLlm, saveLlmProfile, deleteLlmProfile, setLlmActive, testLlm, localLlm,
    newLlmProfile, detectLlm,
  });
})();

// ==================================================================== settings window, server pane, local tools, file explorer
// The settings window: its tabs and per-tab loading, the server pane with the settings file and
// imports, the theme pane's switches, the local tools pane with the command runner, and the file
// explorer.
(function () {
  "use strict";
  const K = window.__qyxKit;
  if (!K) return;
  // section: settings
  const { state, $, W, toast, api, lsGet, lsSet, el, errText, enc, post, panes } = K;
  const TABS = ["server", "theme", "tools", "files", "mcp", "plugins", "skills", "services", "archive", "llm"];
  const SERVICES_EVERY_MS = 5000;
  let shownTab = null;
  let servicesTimer = null;

  // ------------------------------------------------------------------ window and tabs
  function paneShown(key) {
    const m = $("settingsModal");
    const p = $("pane-" + key);
    return !!m && !m.classList.contains("hidden") && !!p && !p.classList.contains("hidden") && document.visibilityState !== "hidden";
  }
  K.paneShown = paneShown;
  // A pane's own loading failing must not keep the window from switching.
  function paneCall(key, what) {
    const p = panes[key];
    if (!p || typeof p[what] !== "function") return;
    try {
      const r = p[what]();
      if (r && typeof r.catch === "function") r.catch((e) => W.diagLog("WARN", "pane " + key + "." + what + ": " + errText(e)));
    } catch (e) {
      W.diagLog("WARN", "pane " + key + "." + what + ": " + errText(e));
    }
  }
  function stopServicesRefresh() {
    clearInterval(servicesTimer);
    servicesTimer = null;
  }
  function switchTab(key) {
    if (!TABS.includes(key)) key = "server";
    stopServicesRefresh();
    if (shownTab && shownTab !== key) paneCall(shownTab, "leave");
    document.querySelectorAll("#settingsModal .settings-tabs .tab").forEach((b) => b.classList.toggle("active", b.dataset.tab === key));
    TABS.forEach((k) => { const p = $("pane-" + k); if (p) p.classList.toggle("hidden", k !== key); });
    lsSet("qyx.tab", key);
    shownTab = key;
    paneCall(key, "load");
    if (key === "services") servicesTimer = setInterval(() => { if (paneShown("services")) paneCall("services", "load"); }, SERVICES_EVERY_MS);
  }
  // The help names the ports in use: the server address's port and the UI port this page came from.
  function urlPort(u) {
    try {
      const x = new URL(u);
      return x.port || (x.protocol === "https:" ? "443" : "80");
    } catch (e) { return ""; }
  }
  function fillPortHints() {
    const sp = $("hintServerPort");
    const ui = $("hintUiBind");
    const server = urlPort(state.server);
    const own = urlPort(location.href);
    if (sp && server) sp.textContent = server;
    if (ui && own) ui.textContent = "0.0.0.0:" + own;
  }
  function openSettings(key) {
    fillPortHints();
    const su = $("serverUrl");
    if (su) su.value = state.server;
    $("settingsModal").classList.remove("hidden");
    switchTab(key || "server");
  }
  // Every way out (the close button, the backdrop, Escape) ends in the class change; the shown
  // pane is left and the services refresh stopped there.
  function settingsClosed() {
    stopServicesRefresh();
    if (shownTab) paneCall(shownTab, "leave");
    shownTab = null;
  }
  function closeSettings() {
    $("settingsModal").classList.add("hidden");
  }
  new MutationObserver(() => { if ($("settingsModal").classList.contains("hidden") && shownTab) settingsClosed(); })
    .observe($("settingsModal"), { attributes: true, attributeFilter: ["class"] });
  const openModal = () => openSettings("server");
  const openFiles = () => openSettings("files");
  const openMcp = () => openSettings("mcp");

  // ------------------------------------------------------------------ server pane
  function normalizeServerUrl(raw) {
    let s = String(raw ?? "").trim();
    if (s.endsWith("/")) s = s.slice(0, -1);
    if (!s) return "";
    if (!/^https?:\/\//i.test(s)) s = "http://" + s;
    const m = /^(https?:\/\/)([^/]*)(.*)$/i.exec(s);
    if (m && !/:\d+$/.test(m[2])) s = m[1] + m[2] + ":47801" + m[3];
    return s;
  }
  function reloadFromServer() {
    W.loadConfig();
    (W.__qyxLoadChats || W.loadChats)();
  }
  function saveServer() {
    const u = normalizeServerUrl($("serverUrl").value);
    if (!u) return;
    // The profile chosen in the select takes the address first, so remembering it adds no
    // second profile of the same address.
    const sel = $("srvProfile");
    const chosen = sel && sel.value !== "" ? state.profiles[Number(sel.value)] : null;
    W.setServer(u);
    if (chosen) {
      chosen.url = u;
      W.saveProfiles();
    }
    W.rememberServer(u);
    W.renderProfiles();
    W.registerClient();
    reloadFromServer();
    W.loadHealth();
    toast("Сервер: " + u);
  }
  // Private, loopback and this machine's names: a page on the same machine reaches them
  // directly, so no NAT advice applies.
  function isPrivateHost(host) {
    const h = String(host).toLowerCase();
    if (h === "localhost" || h === "[::1]" || h.startsWith("127.") || h.startsWith("10.") || h.startsWith("192.168.")) return true;
    const m = /^172\.(\d+)\./.exec(h);
    return !!m && Number(m[1]) >= 16 && Number(m[1]) <= 31;
  }
  async function testServer() {
    const base = normalizeServerUrl($("serverUrl").value);
    if (!base) return;
    const line = $("health");
    const t0 = performance.now();
    try {
      const r = await fetch(base + "/api/ping", { cache: "no-store" });
      const body = await r.text().catch(() => "");
      line.textContent = "✓ " + base + " — " + r.status + ", " + Math.round(performance.now() - t0) + " мс";
      line.style.color = "var(--ok, #36c98f)";
      W.diagLog("INFO", "ping " + base + " → " + r.status + " " + body.slice(0, 200));
      toast("Связь есть: " + base);
      W.rememberServer(base);
    } catch (e) {
      let host = "";
      try { host = new URL(base).hostname; } catch (x) { host = ""; }
      const selfLocal = location.hostname === "127.0.0.1" || location.hostname === "localhost";
      const advice = selfLocal && !isPrivateHost(host)
        ? " · клиент в той же сети: внешний IP не проходит NAT loopback, укажите LAN-IP сервера или localhost"
        : " · проверьте порт/файрвол/интернет";
      line.textContent = "✗ " + base + " — " + errText(e) + advice;
      line.style.color = "var(--err, #ff6b6b)";
      toast("Нет связи: " + base);
    }
  }
  async function supportReport() {
    const b = $("supportReportBtn");
    b.disabled = true;
    try {
      const r = await api("/api/support/report", { method: "POST" });
      const kb = Math.round((Number(r && r.size_bytes) || 0) / 1024);
      toast("Отчёт готов (" + kb + " КБ): " + ((r && r.path) ?? ""), 8000);
    } catch (e) {
      toast("Отчёт не собран: " + errText(e));
    } finally {
      b.disabled = false;
    }
  }

  // ------------------------------------------------------------------ server access token
  // The server answers its own machine freely and any other only with its token. On the
  // server's machine this pane shows the token (masked, with a copy button) to hand to another
  // machine; a page elsewhere asks for it once and keeps it in local storage.
  const serverAuth = W.__qyxServerAuth;
  const TOKEN_KEY = "qyx.serverToken";
  const access = { asked: false, busy: false, clientTried: false, own: "" };
  function accessBox() {
    let box = $("srvAccess");
    if (box) return box;
    const after = $("localHost") || $("health");
    if (!after) return null;
    box = el("div", "srv-access");
    box.id = "srvAccess";
    box.innerHTML = '<div class="lbl">Доступ с других машин</div>' +
      '<div id="srvTokenOwn" class="row hidden"><code id="srvTokenMasked" class="text"></code>' +
      '<button id="srvTokenCopy" class="ghost small" type="button">Копировать токен</button></div>' +
      '<div id="srvTokenAsk" class="row hidden"><input id="srvTokenInput" class="text" type="password" autocomplete="off" placeholder="Токен доступа сервера">' +
      '<button id="srvTokenSave" class="primary small" type="button">Сохранить</button></div>' +
      '<div id="srvTokenHint" class="hint"></div>';
    after.insertAdjacentElement("afterend", box);
    $("srvTokenCopy").addEventListener("click", async () => toast((await W.copyText(access.own)) ? "Токен скопирован" : "Не удалось скопировать"));
    $("srvTokenSave").addEventListener("click", saveServerToken);
    $("srvTokenInput").addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); saveServerToken(); } });
    return box;
  }
  function localServerAccess() {
    return fetch("/api/local/server_access", { cache: "no-store" }).then((r) => (r.ok ? r.json() : null)).catch(() => null);
  }
  function saveServerToken() {
    const v = $("srvTokenInput").value.trim();
    if (!v) return;
    serverAuth.token = v;
    lsSet(TOKEN_KEY, v);
    $("srvTokenInput").value = "";
    access.asked = false;
    toast("Токен доступа сохранён");
    W.registerClient();
    reloadFromServer();
    W.loadHealth();
    loadServerAccess();
  }
  async function loadServerAccess() {
    if (!accessBox()) return;
    let own = null;
    try {
      const r = await fetch(state.server + "/api/access/token", { cache: "no-store" });
      if (r.ok) own = await r.json();
    } catch (e) { own = null; }
    access.own = own && typeof own.token === "string" ? own.token : "";
    $("srvTokenOwn").classList.toggle("hidden", !access.own);
    $("srvTokenAsk").classList.toggle("hidden", !!access.own);
    let hint;
    if (access.own) {
      $("srvTokenMasked").textContent = "•".repeat(12) + access.own.slice(-4);
      hint = "Этот компьютер сервер пускает без токена. Чтобы подключить другую машину, передайте ей токен: " +
        "на её странице — Настройки → Сервер → «Токен доступа сервера», её клиенту — QYX_SERVER_TOKEN или " +
        "server_token в ports.json / client_settings.json. " +
        (own.file ? "Токен хранится в " + own.file + "." : "Токен задан через QYX_ACCESS_TOKEN.");
    } else {
      hint = access.asked ? "сервер требует токен доступа: введите его здесь (он показан в настройках на машине сервера)." :
        serverAuth.token ? "Токен доступа сервера сохранён в этом браузере." :
        "С другой машины сервер отвечает только с токеном доступа; он показан в этом окне на машине сервера.";
    }
    const local = await localServerAccess();
    if (local && local.refused) hint = "Клиент: сервер требует токен доступа. " + hint;
    $("srvTokenHint").textContent = hint;
  }
  // A 401 of the server: a page of this machine first takes its client's token; otherwise the
  // pane asks once. A refusal of a token that has been replaced since says nothing.
  async function serverRefused(sent) {
    if (sent !== serverAuth.token || access.asked || access.busy) return;
    access.busy = true;
    try {
      if (!access.clientTried) {
        access.clientTried = true;
        const local = await localServerAccess();
        const t = local && typeof local.token === "string" ? local.token : "";
        if (t && t !== sent) {
          serverAuth.token = t;  // the client's own, not stored: changing it stays the client's
          W.registerClient();
          reloadFromServer();
          return;
        }
      }
      access.asked = true;
      toast("сервер требует токен доступа", 6000);
      openSettings("server");
      await loadServerAccess();
      const input = $("srvTokenInput");
      if (input) input.focus();
    } finally {
      access.busy = false;
    }
  }
  if (serverAuth) serverAuth.refused = serverRefused;
  // The client's pollers may be refused while this page is let in: say so once.
  setTimeout(async () => {
    const local = await localServerAccess();
    if (local && local.refused) toast("сервер требует токен доступа", 6000);
  }, 5000);

  // ------------------------------------------------------------------ settings file
  const SWITCH_KEYS = ["reasonOpen", "toolCompact", "mdHtml"];
  function storedTheme() {
    const t = String(lsGet("qyx.theme") ?? "").trim().toLowerCase();
    if (t === "dark") return "graphite";
    return t === "light" || t === "graphite" ? t : "light";
  }
  // Server profiles carry only their name and address: nothing else of a stored entry leaves
  // or enters the page through the file.
  const plainProfiles = (list) => list.filter((p) => p && typeof p === "object" && typeof p.url === "string" && p.url.trim())
    .map((p) => ({ name: String(p.name ?? p.url), url: p.url.trim() }));
  function settingsObject() {
    return {
      version: 1,
      theme: storedTheme(),
      font: lsGet("qyx.font") || "14",
      fontFamily: lsGet("qyx.fontFamily") || "system",
      reasonOpen: lsGet("qyx.reasonOpen") === "1",
      toolCompact: lsGet("qyx.toolCompact") === "1",
      mdHtml: lsGet("qyx.mdHtml") !== "0",
      profiles: plainProfiles(state.profiles),
      server: state.server,
    };
  }
  function exportSettings() {
    const blob = new Blob([JSON.stringify(settingsObject(), null, 2)], { type: "application/json" });
    const url = URL.createObjectURL(blob);
    const a = document.createElement("a");
    a.href = url;
    a.download = "qyx-settings.json";
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 2000);
    toast("Настройки экспортированы");
  }
  async function importSettings(file) {
    try {
      const o = JSON.parse(await file.text());
      if (!o || typeof o !== "object" || Array.isArray(o)) throw new Error("ожидается JSON-объект");
      if (o.theme != null) W.applyTheme(o.theme);
      if (o.font != null) W.applyFont(o.font);
      if (o.fontFamily != null) W.applyFontFamily(o.fontFamily);
      for (const k of SWITCH_KEYS) {
        lsSet("qyx." + k, o[k] === true ? "1" : "0");
        const box = $(k);
        if (box) box.checked = o[k] === true;
      }
      const profiles = Array.isArray(o.profiles) ? plainProfiles(o.profiles) : [];
      if (profiles.length) {
        state.profiles = profiles;
        W.saveProfiles();
        W.renderProfiles();
      }
      if (typeof o.server === "string" && o.server.trim()) W.setServer(o.server.trim());
      reloadFromServer();
      toast("Настройки импортированы");
    } catch (e) {
      toast("Импорт: " + errText(e));
    }
  }
  async function importPythonChats() {
    if (!confirm("Импортировать все чаты Python-версии из APPDATA в текущую базу?")) return;
    let r;
    try { r = await post("/api/import/python", {}); } catch (e) { toast("Импорт чатов: " + errText(e)); return; }
    const n = (v) => Number(v) || 0;
    toast("Импорт: " + window.fmtCount(n(r && r.imported), "чат", "чата", "чатов") + ", " + window.fmtCount(n(r && r.messages), "сообщение", "сообщения", "сообщений") +
      (n(r && r.skipped) ? ", пропущено " + n(r.skipped) : ""));
    (W.__qyxLoadChats || W.loadChats)();
  }
  async function importSkills() {
    try {
      const r = await post("/api/import/skills", {});
      toast("Скиллы: импортировано " + (Number(r && r.imported) || 0));
      W.loadHealth();
    } catch (e) {
      toast("Скиллы: " + errText(e));
    }
  }

  // ------------------------------------------------------------------ theme pane switches
  function syncSwitches() {
    $("toolCompact").checked = lsGet("qyx.toolCompact") === "1";
    $("mdHtml").checked = lsGet("qyx.mdHtml") !== "0";
    $("reasonOpen").checked = lsGet("qyx.reasonOpen") === "1";
    $("autoResume").checked = lsGet("qyx.autoResume") !== "0";
    if (document.activeElement !== $("usdRate")) $("usdRate").value = lsGet("qyx.usdRate") || "85";
  }
  function bindSwitches() {
    const flag = (id, fn) => $(id).addEventListener("change", (e) => {
      lsSet("qyx." + id, e.target.checked ? "1" : "0");
      if (fn) fn(e.target.checked);
    });
    flag("toolCompact", (on) => document.querySelectorAll(".toolrow").forEach((r) => {
      r.classList.toggle("compact", on);
      r.classList.remove("open");
    }));
    flag("mdHtml", (on) => toast(on ? "HTML в ответах разрешён (новые сообщения)" : "HTML экранируется"));
    flag("reasonOpen");
    flag("autoResume", (on) => { if (on && state.current && typeof W.scheduleAutoResume === "function") W.scheduleAutoResume(state.current); });
    $("usdRate").addEventListener("input", (e) => {
      const text = String(e.target.value).trim().replace(",", ".");
      const v = text ? Number(text) : NaN;
      if (!(v > 0) || !Number.isFinite(v)) return;
      lsSet("qyx.usdRate", String(v));
      const stats = $("statsModal");
      if (stats && !stats.classList.contains("hidden") && typeof W.renderStatsModal === "function") W.renderStatsModal();
    });
  }

  // ------------------------------------------------------------------ the client's local API
  // One request to the page's own origin: the status and the body, as JSON when it is JSON.
  async function local(path, opts) {
    const o = Object.assign({ cache: "no-store" }, opts || {});
    if (o.json !== undefined) {
      o.method = o.method || "POST";
      o.headers = { "Content-Type": "application/json" };
      o.body = JSON.stringify(o.json);
      delete o.json;
    }
    const r = await fetch(path, o);
    const text = await r.text();
    let json = null;
    try { json = text ? JSON.parse(text) : null; } catch (e) { json = null; }
    return { ok: r.ok, status: r.status, statusText: r.statusText, text, json };
  }
  const jsonError = (a) => (a.json && typeof a.json === "object" && a.json.error ? String(a.json.error) : "");
  // A failure answer's JSON `error`, else its body text, else its status text.
  const answerText = (a) => jsonError(a) || a.text || a.statusText || "HTTP " + a.status;
  const failed = (a) => !a.ok || !!jsonError(a);
  // A change on this machine: the answer, or a throw with the failure's text.
  async function localDo(path, body) {
    const a = await local(path, { json: body });
    if (failed(a)) throw new Error(answerText(a));
    return a;
  }

  // ------------------------------------------------------------------ local tools and runner
  const LOOPBACK_ONLY = "Только с этого ПК (loopback) — LAN/WireGuard-подключениям exec запрещён.";
  const present = (v) => v !== undefined && v !== null && v !== "";
  function outText(v) {
    if (!present(v)) return "нет ответа";
    if (typeof v !== "object") return String(v);
    const lines = [];
    if (present(v.stdout)) lines.push(String(v.stdout));
    if (present(v.stderr)) lines.push(String(v.stderr));
    if (present(v.error)) lines.push("Ошибка: " + v.error);
    return lines.length ? lines.join("\n") : JSON.stringify(v, null, 2);
  }
  function showOut(v) { $("execOut").textContent = outText(v); }
  const resultOf = (j) => (j && typeof j === "object" && j.result !== undefined ? j.result : j);

  async function loadLocal() {
    let a;
    try { a = await local("/api/local/info"); } catch (e) { a = null; }
    const info = a && !failed(a) && a.json && typeof a.json === "object" ? a.json : null;
    if (!info) {
      $("localHost").textContent = "локальный API недоступен";
      $("toolList").textContent = "локальный API недоступен";
      return;
    }
    $("localHost").textContent = "хост: " + (info.host ?? "") + " · GUI: " + (info.gui ?? "") + " · exec: " +
      (info.exec_enabled ? "включён" : "выключен") + " · " + (info.tools_dir ?? "");
    renderTools(Array.isArray(info.tools) ? info.tools : []);
  }
  function renderTools(tools) {
    const list = $("toolList");
    list.textContent = "";
    if (!tools.length) {
      list.appendChild(el("div", "hint", "Нет манифестов в local_tools/"));
      return;
    }
    for (const t of tools) {
      const row = el("div", "tool-item");
      const text = el("div", "tool-text");
      text.append(el("b", "", t.name), el("span", "hint", t.description || (t.kind ?? "") + ": " + (t.command ?? "")));
      const run = el("button", "ghost small", "▶ Выполнить");
      run.addEventListener("click", () => runTool(t));
      const edit = el("button", "ghost small", "✎");
      edit.title = "Изменить команду перед запуском";
      edit.addEventListener("click", () => editTool(t));
      row.append(text, run, edit);
      list.appendChild(row);
    }
  }
  async function runTool(t) {
    showOut("…");
    try {
      const a = await local("/api/local/tools/" + enc(t.name) + "/run", { method: "POST" });
      showOut(failed(a) ? "Ошибка: " + answerText(a) : resultOf(a.json));
    } catch (e) {
      showOut("Ошибка: " + errText(e));
    }
  }
  // Runs `cmd` as `kind` on this machine; a refusal of the local access rule reads the same
  // whatever its text.
  async function runCommand(kind, cmd) {
    showOut("…");
    try {
      const a = await local("/api/local/exec", { json: { kind, cmd } });
      if (a.status === 403) showOut(LOOPBACK_ONLY);
      else showOut(failed(a) ? "Ошибка: " + answerText(a) : resultOf(a.json));
    } catch (e) {
      showOut("Ошибка: " + errText(e));
    }
  }
  function editTool(t) {
    const kind = t.kind || "cmd";
    const cmd = prompt("Команда (" + kind + "):", t.command ?? "");
    if (cmd === null || !cmd.trim()) return;
    return runCommand(kind, cmd);
  }
  function runExec() {
    const cmd = $("execCmd").value.trim();
    if (!cmd) return;
    return runCommand($("execKind").value, cmd);
  }

  // ------------------------------------------------------------------ file explorer
  const IMG_EXT = ["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"];
  const ROOT = "/";
  let fsPath = lsGet("qyx.fsPath") || ROOT;
  let fsEntries = [];
  let fsRows = [];
  let fsSel = null;
  let fsFile = null;
  let fsLoadSeq = 0;
  let fsOpenSeq = 0;

  function fmtSize(n) {
    const v = Number(n) || 0;
    if (!v) return "";
    if (v < 1024) return v + " Б";
    if (v < 1048576) return (v / 1024).toFixed(1) + " КБ";
    return (v / 1048576).toFixed(1) + " МБ";
  }
  function isImage(name) {
    const s = String(name ?? "");
    const i = s.lastIndexOf(".");
    return i > 0 && IMG_EXT.includes(s.slice(i + 1).toLowerCase());
  }
  const trimSep = (p) => String(p).replace(/\/+$/, "");
  function parentOf(p) {
    const i = String(p).lastIndexOf("/");
    return i < 0 ? "" : p.slice(0, i) || ROOT;
  }
  function joinName(dir, name) {
    return trimSep(dir) + "/" + name;
  }

  async function fsLoad(path) {
    const seq = ++fsLoadSeq;
    const list = $("fsList");
    list.textContent = "…";
    let a;
    try { a = await local("/api/local/fs?path=" + enc(path)); } catch (e) { a = { ok: false, status: 0, text: errText(e) }; }
    if (seq !== fsLoadSeq) return;
    // The client answers a failed listing as plain text: that text is the message.
    if (failed(a) || !a.json || typeof a.json !== "object") {
      list.textContent = "Ошибка: " + answerText(a);
      return;
    }
    fsPath = String(a.json.path ?? path);
    lsSet("qyx.fsPath", fsPath);
    $("fsPath").value = fsPath;
    fsEntries = Array.isArray(a.json.entries) ? a.json.entries : [];
    fsRows = new Array(fsEntries.length);
    renderFsRows();
    $("fsInfo").textContent = window.fmtCount(fsEntries.length, "объект", "объекта", "объектов");
  }
  function fsRowOf(e, i) {
    // The 📁/📄 mark comes from the style sheet: one element less per row.
    const row = el("div", e.is_dir ? "fs-row dir" : "fs-row");
    row.dataset.i = String(i);
    row.appendChild(el("span", "fs-name", e.name));
    if (!e.is_dir) row.appendChild(el("span", "fs-size", fmtSize(e.size)));
    if (fsSel === e) row.classList.add("sel");
    return row;
  }
  // Row elements are made once per listing; filtering only picks which of them are attached.
  function renderFsRows() {
    const list = $("fsList");
    const q = $("fsFilter").value.trim().toLowerCase();
    const frag = document.createDocumentFragment();
    let shown = 0;
    for (let i = 0; i < fsEntries.length; i++) {
      const e = fsEntries[i];
      if (q) {
        if (e._lc === undefined) e._lc = String(e.name ?? "").toLowerCase();
        if (!e._lc.includes(q)) continue;
      }
      frag.appendChild(fsRows[i] || (fsRows[i] = fsRowOf(e, i)));
      shown++;
    }
    list.textContent = "";
    if (!shown) list.appendChild(el("div", "hint", q ? "Ничего не найдено" : "Пусто"));
    else list.appendChild(frag);
  }
  function fsSelect(e) {
    fsSel = e;
    for (const r of $("fsList").querySelectorAll(".fs-row.sel")) r.classList.remove("sel");
    const i = fsEntries.indexOf(e);
    if (fsRows[i]) fsRows[i].classList.add("sel");
    $("fsSelInfo").textContent = e.path;
  }
  function fsClick(e) {
    fsSelect(e);
    if (e.is_dir) fsLoad(e.path);
    else if (isImage(e.name)) previewFile(e.path, e.name);
    else fsOpen(e.path);
  }
  function fsShowEditor(on) {
    $("fsEdit").classList.toggle("hidden", !on);
    $("fsSaveRow").classList.toggle("hidden", !on);
  }
  async function fsOpen(path) {
    const seq = ++fsOpenSeq;
    try {
      const a = await local("/api/local/file?path=" + enc(path));
      if (failed(a) || !a.json) throw new Error(a.text || a.statusText);
      if (seq !== fsOpenSeq) return;
      $("fsEdit").value = String(a.json.text ?? "");
      fsFile = { path, size: Number(a.json.size) || 0 };
      fsShowEditor(true);
      $("fsSelInfo").textContent = path + " · " + fmtSize(fsFile.size);
    } catch (e) {
      toast("Не открыть файл: " + errText(e));
    }
  }
  async function previewFile(path, name) {
    try {
      const a = await local("/api/local/preview?path=" + enc(path));
      if (failed(a) || !a.json) throw new Error(answerText(a));
      const j = a.json;
      $("fileTitle").textContent = name || path;
      const body = $("fileBody");
      body.textContent = "";
      if (j.kind === "image") {
        const img = document.createElement("img");
        img.className = "file-img";
        img.alt = name || path;
        // Only an image data address: nothing else may reach the element's source.
        if (/^data:image\//.test(String(j.data))) img.src = String(j.data);
        body.appendChild(img);
      } else {
        body.appendChild(el("div", "hint", fmtSize(j.bytes) + (j.truncated ? " · показаны первые 200k символов" : "")));
        body.appendChild(el("pre", "code", j.text ?? ""));
      }
      $("fileModal").classList.remove("hidden");
    } catch (e) {
      toast("Превью: " + errText(e));
    }
  }
  async function fsSave() {
    if (!fsFile) return;
    try {
      const a = await local("/api/local/file", { json: { path: fsFile.path, content: $("fsEdit").value } });
      if (failed(a)) throw new Error(jsonError(a) || a.statusText || "HTTP " + a.status);
      toast("Сохранено: " + window.fmtCount(a.json && a.json.bytes, "байт", "байта", "байт"));
      fsLoad(fsPath);
    } catch (e) {
      toast("Ошибка сохранения: " + errText(e));
    }
  }
  // Whether `target` already exists: the listing shown, then a fresh listing of its folder (the
  // shown one may be old, and a typed name may reach into a subfolder).
  async function fsExists(target) {
    const dir = parentOf(target) || ".";
    const base = target.slice(target.lastIndexOf("/") + 1);
    if (trimSep(dir) === trimSep(fsPath) && fsEntries.some((e) => e.name === base)) return true;
    try {
      const a = await local("/api/local/fs?path=" + enc(dir));
      if (!failed(a) && a.json && Array.isArray(a.json.entries)) return a.json.entries.some((e) => e.name === base);
    } catch (e) { /* the write below reports */ }
    return false;
  }
  async function fsMk(dir) {
    const name = prompt(dir ? "Имя новой папки:" : "Имя нового файла:");
    if (name === null || !name.trim()) return;
    const target = joinName(fsPath, name.trim());
    try {
      if (!dir && (await fsExists(target))) { toast("Файл уже существует"); return; }
      if (dir) await localDo("/api/local/mkdir", { path: target });
      else await localDo("/api/local/file", { path: target, content: "" });
      fsLoad(fsPath);
    } catch (e) {
      toast("Ошибка: " + errText(e));
    }
  }
  async function fsRename() {
    const e = fsSel;
    if (!e) { toast("Выберите файл или папку в списке"); return; }
    const answer = prompt("Новое имя:", e.name);
    const name = answer === null ? "" : answer.trim();
    if (!name || name === e.name) return;
    const from = String(e.path);
    const dir = parentOf(from);
    const to = dir ? joinName(dir, name) : name;
    try {
      // The client's rename replaces what is there: an existing name is refused instead.
      if (await fsExists(to)) { toast("Файл уже существует"); return; }
      await localDo("/api/local/rename", { from, to });
      // The editor follows its file (or a folder above it) to the new name.
      if (fsFile && (fsFile.path === from || fsFile.path.startsWith(from + "/"))) fsFile.path = to + fsFile.path.slice(from.length);
      toast("Переименовано: " + name);
      fsSel = null;
      fsLoad(fsPath);
    } catch (x) {
      toast("Переименовать: " + errText(x));
    }
  }
  async function fsDelete() {
    const e = fsSel;
    if (!e) { toast("Выберите файл или папку"); return; }
    if (!confirm("Удалить «" + e.path + "»?")) return;
    try {
      await localDo("/api/local/delete", { path: e.path });
      fsSel = null;
      fsFile = null;
      fsShowEditor(false);
      // Deleting the folder shown (or one above it) leaves its parent to show.
      const gone = fsPath === e.path || fsPath.startsWith(trimSep(e.path) + "/");
      fsLoad(gone ? parentOf(trimSep(e.path)) || ROOT : fsPath);
    } catch (x) {
      toast("Ошибка удаления: " + errText(x));
    }
  }
  function fsUp() {
    const p = trimSep(fsPath);
    if (!p) return fsLoad(ROOT);
    const i = p.lastIndexOf("/");
    return fsLoad(i < 0 ? p : p.slice(0, i) || ROOT);
  }

  // ------------------------------------------------------------------ bindings
  const on = (id, ev, fn) => { const n = $(id); if (n) n.addEventListener(ev, fn); };
  const onEnter = (id, fn) => on(id, "keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); fn(); } });
  document.querySelectorAll("#settingsModal .settings-tabs .tab").forEach((b) => b.addEventListener("click", () => switchTab(b.dataset.tab)));
  on("settingsClose", "click", closeSettings);
  on("settingsModal", "click", (e) => { if (e.target === e.currentTarget) closeSettings(); });
  on("fileClose", "click", () => $("fileModal").classList.add("hidden"));
  on("fileModal", "click", (e) => { if (e.target === e.currentTarget) e.currentTarget.classList.add("hidden"); });
  on("saveServer", "click", saveServer);
  on("testServer", "click", testServer);
  onEnter("serverUrl", saveServer);
  on("supportReportBtn", "click", supportReport);
  on("settingsExport", "click", exportSettings);
  on("settingsImportBtn", "click", () => $("settingsImport").click());
  on("settingsImport", "change", async (e) => {
    const f = e.target.files && e.target.files[0];
    if (f) await importSettings(f);
    e.target.value = "";
  });
  on("pyImportBtn", "click", importPythonChats);
  on("skillsImportBtn", "click", importSkills);
  bindSwitches();
  syncSwitches();
  on("execRun", "click", runExec);
  onEnter("execCmd", runExec);
  on("fsList", "click", (e) => {
    const row = e.target instanceof Element ? e.target.closest(".fs-row") : null;
    const entry = row && fsEntries[Number(row.dataset.i)];
    if (entry) fsClick(entry);
  });
  on("fsFilter", "input", renderFsRows);
  on("fsUp", "click", fsUp);
  on("fsGo", "click", () => fsLoad($("fsPath").value.trim() || ROOT));
  onEnter("fsPath", () => fsLoad($("fsPath").value.trim() || ROOT));
  on("fsSave", "click", fsSave);
  on("fsNewFile", "click", () => fsMk(false));
  on("fsNewDir", "click", () => fsMk(true));
  on("fsRename", "click", fsRename);
  on("fsDel", "click", fsDelete);

  panes.server = { load() { loadLocal(); loadServerAccess(); } };
  panes.tools = { load: loadLocal };
  panes.files = { load: () => fsLoad(lsGet("qyx.fsPath") || ROOT) };
  panes.theme = {
    load() {
      W.applyTheme(document.documentElement.getAttribute("data-theme"));
      syncSwitches();
    },
  };

  Object.assign(W, {
    openSettings, switchTab, closeSettings, openModal, openFiles, openMcp, normalizeServerUrl, saveServer, testServer,
    exportSettings, importSettings, importPythonChats, importSkills, loadLocal, renderTools, runExec, showOut, loadServerAccess,
    fsLoad, renderFsRows, fsOpen, previewFile, fsSave, fsMk, fsRename, fsDelete, fmtSize,
  });

  // Address fragments that open a tab, read once; later bodies register their panes first.
  const HASH_TABS = { "#settings": "server", "#llm": "llm", "#mcp": "mcp", "#files": "files" };
  if (HASH_TABS[location.hash]) setTimeout(() => openSettings(HASH_TABS[location.hash]), 0);
})();

// ==================================================================== MCP, plugins, skills, services, archive
// The management panes of the settings window: MCP servers, plugins, skills, background services
// and the archive of chats.
(function () {
  "use strict";
  const K = window.__qyxKit;
  if (!K) return;
  // section: manage
  const { state, $, W, toast, api, el, errText, failureText, enc, curId, chatPath, post, panes } = K;

  const on = (id, ev, fn) => { const n = $(id); if (n) n.addEventListener(ev, fn); };
  const setText = (id, t) => { const n = $(id); if (n) n.textContent = String(t ?? ""); };
  const clear = (n) => { while (n.firstChild) n.removeChild(n.firstChild); };
  const isObj = (v) => !!v && typeof v === "object" && !Array.isArray(v);
  const openProject = () => String((state.current && state.current.project_path) || "").trim();
  // A pane counts as shown only while the settings window is open on it and the page is seen.
  // Whether a settings pane is on screen: the settings body's own test.
  const paneShown = (key) => K.paneShown(key);
  function closeOnBackdrop(id) {
    on(id, "click", (e) => { if (e.target === e.currentTarget) e.currentTarget.classList.add("hidden"); });
  }
  function button(text, cls, title) {
    const b = el("button", cls || "ghost small", text);
    b.type = "button";
    if (title) b.title = title;
    return b;
  }

  // ---------------------------------------------------------------- MCP servers of the client
  // The client's local API on the page's own origin; every answer is read whatever its status.
  async function localPost(path, body) {
    const r = await fetch(location.origin + path, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body ?? {}),
    });
    const text = await r.text();
    let json = null;
    try { json = text ? JSON.parse(text) : null; } catch (e) { json = null; }
    return { ok: r.ok, status: r.status, text, json };
  }
  // A failure answer's `error`, else its body text, else the status.
  const answerError = (a) => (a.json && a.json.error ? String(a.json.error) : a.text || "HTTP " + a.status);

  let mcpCatalog = { servers: [], loading: false };
  let mcpReload = null;
  const MCP_MASK = "••••";

  // The presets' example folders become the open chat's project, else a path to edit.
  function mcpPresets() {
    const proj = openProject();
    const work = proj || "/path/to/work";
    const repo = proj || "/path/to/repo";
    const word = (p) => (/\s/.test(p) ? '"' + p + '"' : p);
    return [
      { label: "filesystem", text: JSON.stringify({ mcpServers: { fs: { command: "npx", args: ["-y", "@modelcontextprotocol/server-filesystem", work] } } }) },
      { label: "git", text: "uvx mcp-server-git --repository " + word(repo) },
      { label: "fetch", text: "uvx mcp-server-fetch" },
      { label: "memory", text: "npx -y @modelcontextprotocol/server-memory" },
      { label: "thinking", text: "npx -y @modelcontextprotocol/server-sequential-thinking" },
    ];
  }
  function renderPresets() {
    const box = $("mcpPresets");
    if (!box) return;
    clear(box);
    const presets = mcpPresets();
    const paste = $("mcpPaste");
    if (paste) paste.placeholder = presets[0].text;
    for (const p of presets) {
      const b = button(p.label, "chip");
      b.title = p.text;
      b.addEventListener("click", () => { if (paste) { paste.value = p.text; paste.focus(); } });
      box.appendChild(b);
    }
  }

  function mcpServers() {
    return Array.isArray(mcpCatalog.servers) ? mcpCatalog.servers.filter(isObj) : [];
  }
  function setBadge(badge, text, title, bad) {
    badge.textContent = text;
    badge.title = title;
    badge.className = "mcps " + (bad ? "bad" : "ok");
  }
  function mcpRow(s) {
    const name = String(s.name ?? "");
    const enabled = s.enabled !== false;
    const error = s.error ? String(s.error) : "";
    const tools = Array.isArray(s.tools) ? s.tools : [];
    const row = el("div", "mcp-row");
    const main = el("div", "mcp-main");
    const head = el("div", "mcp-head");
    head.appendChild(el("b", "mcp-name", name));
    const badge = el("span", "mcps");
    if (!enabled) setBadge(badge, "off", error || "выключен", !!error);
    else if (error) setBadge(badge, "✗", error, true);
    else setBadge(badge, "● " + tools.length, "ok", false);
    head.appendChild(badge);
    main.appendChild(head);
    const args = Array.isArray(s.args) ? s.args.map(String) : [];
    main.appendChild(el("div", "mcp-cmd", String(s.command ?? "") + " " + args.join(" ") + (s.note ? " — " + String(s.note) : "")));
    row.appendChild(main);
    const acts = el("div", "mcp-acts");
    if (s.oauth_auth_url) {
      const b = button("OAuth", "ghost small", "OAuth authorization code");
      b.addEventListener("click", () => mcpOauth(name));
      acts.appendChild(b);
    }
    const t = button("tools");
    t.addEventListener("click", () => mcpTools(name));
    const e = button("✎", "ghost small", "Изменить");
    e.addEventListener("click", () => openMcpEdit(s));
    const d = button("✕");
    d.addEventListener("click", () => mcpDelete(name));
    acts.append(t, e, d);
    row.appendChild(acts);
    return row;
  }

  async function loadMcp() {
    const list = $("mcpList");
    if (!list) return;
    clearTimeout(mcpReload);
    mcpReload = null;
    list.textContent = "…";
    let cat;
    try {
      const r = await fetch(location.origin + "/api/local/mcp", { cache: "no-store" });
      if (!r.ok) throw new Error(await failureText(r));
      cat = await r.json();
    } catch (e) {
      list.textContent = "Ошибка: " + errText(e);
      return;
    }
    mcpCatalog = isObj(cat) ? cat : { servers: [] };
    // The client is still starting its servers: ask again while the pane stays open.
    if (mcpCatalog.loading === true) mcpReload = setTimeout(() => { mcpReload = null; if (paneShown("mcp")) loadMcp(); }, 2500);
    const servers = mcpServers();
    clear(list);
    if (!servers.length) {
      list.textContent = mcpCatalog.loading === true ? "MCP загружается…" : "Пока нет серверов";
      return;
    }
    for (const s of servers) list.appendChild(mcpRow(s));
  }

  function markMcp(name, ok, title, count) {
    for (const row of document.querySelectorAll("#mcpList .mcp-row")) {
      const n = row.querySelector(".mcp-name");
      const badge = row.querySelector(".mcps");
      if (!n || !badge || n.textContent !== name) continue;
      setBadge(badge, ok ? "● " + count : "✗", title, !ok);
    }
  }

  function mcpTools(name) {
    const out = $("mcpOut");
    const list = $("mcpList");
    if (out) out.textContent = "…";
    const s = mcpServers().find((x) => String(x.name ?? "") === name) || {};
    if (s.error) {
      markMcp(name, false, "не отвечает: " + String(s.error));
      if (out) out.textContent = "Ошибка: " + String(s.error);
      return;
    }
    const tools = (Array.isArray(s.tools) ? s.tools : []).filter(isObj);
    markMcp(name, true, "отвечает: " + window.fmtCount(tools.length, "инструмент", "инструмента", "инструментов"), tools.length);
    const block = el("div", "mcp-tools");
    block.dataset.server = name;
    block.appendChild(el("div", "mcp-tools-head", name));
    if (!tools.length) block.appendChild(el("span", "hint", "нет инструментов"));
    for (const t of tools) {
      const tn = String(t.name ?? "");
      const wrap = el("span", "mcp-tool");
      const call = button(tn, "chip mcp-call", String(t.description ?? "") + " — клик: вызвать");
      call.addEventListener("click", () => mcpCall(name, tn));
      const info = button("ⓘ", "ghost small mcp-info", "Схема параметров");
      info.addEventListener("click", () => showToolSchema(t));
      wrap.append(call, info);
      block.appendChild(wrap);
    }
    if (list) list.insertBefore(block, list.firstChild);
    if (out) out.textContent = "";
  }

  function showToolSchema(t) {
    const tool = isObj(t) ? t : {};
    setText("toolTitle", tool.name || "tool");
    setText("toolDesc", tool.description || "(без описания)");
    setText("toolSchema", JSON.stringify(tool.inputSchema || tool.input_schema || {}, null, 2));
    const m = $("toolModal");
    if (m) m.classList.remove("hidden");
  }

  async function mcpCall(server, tool) {
    const text = prompt("arguments JSON для " + tool, "{}");
    if (text === null) return;
    let args = {};
    if (text.trim()) {
      try { args = JSON.parse(text); } catch (e) { toast("невалидный JSON"); return; }
    }
    const out = $("mcpOut");
    if (out) out.textContent = "…";
    try {
      const a = await localPost("/api/local/mcp/call", { server, tool, arguments: args });
      // The whole answer, whatever its status; a plain-text refusal (loopback only) as its text.
      if (out) out.textContent = a.json !== null ? JSON.stringify(a.json, null, 2) : a.ok ? a.text : "Ошибка: " + answerError(a);
    } catch (e) {
      if (out) out.textContent = "Ошибка: " + errText(e);
    }
  }

  async function mcpOauth(name) {
    try {
      const a = await localPost("/api/local/mcp/oauth/start", { name });
      if (!a.ok) throw new Error(answerError(a));
      const url = String((a.json && a.json.url) || "");
      if (!/^https?:\/\//i.test(url)) throw new Error("нет адреса входа");
      window.open(url, "_blank", "noopener");
      toast("OAuth: завершите вход в браузере");
      setTimeout(() => { if (paneShown("mcp")) loadMcp(); }, 5000);
    } catch (e) {
      toast("OAuth: " + errText(e));
    }
  }

  async function mcpDelete(name) {
    try {
      const a = await localPost("/api/local/mcp/delete", { name });
      if (!a.ok) toast("Ошибка: " + answerError(a));
    } catch (e) {
      toast("Ошибка: " + errText(e));
    }
    loadMcp();
  }

  const OAUTH_KEYS = ["oauth_token_url", "oauth_client_id", "oauth_client_secret", "oauth_scope", "oauth_auth_url", "oauth_redirect_uri"];
  const texts = (v) => (v === undefined || v === null ? "" : String(v));

  // One pasted entry as the client's server record; nothing unless it names a command or a URL.
  function mcpEntry(name, e) {
    if (!isObj(e) || (!texts(e.command).trim() && !texts(e.url).trim())) return null;
    const rec = {
      name: name !== undefined ? String(name) : texts(e.name),
      command: texts(e.command),
      args: Array.isArray(e.args) ? e.args.map(texts) : [],
      env: isObj(e.env) ? Object.assign({}, e.env) : {},
      url: texts(e.url),
      transport: texts(e.transport),
      headers: isObj(e.headers) ? Object.assign({}, e.headers) : {},
    };
    for (const k of OAUTH_KEYS) rec[k] = texts(e[k]);
    return rec;
  }
  // Words split at white space; single or double quotes group text and are dropped (no escapes).
  function splitCommandLine(s) {
    const words = [];
    let cur = "";
    let quote = null;
    let has = false;
    for (const ch of s) {
      if (quote) {
        if (ch === quote) quote = null;
        else cur += ch;
      } else if (ch === '"' || ch === "'") {
        quote = ch;
        has = true;
      } else if (/\s/.test(ch)) {
        if (has) words.push(cur);
        cur = "";
        has = false;
      } else {
        cur += ch;
        has = true;
      }
    }
    if (has) words.push(cur);
    return words;
  }
  function parseMcpSnippet(text) {
    const t = String(text ?? "").trim();
    if (!t) return [];
    let j;
    let isJson = false;
    try { j = JSON.parse(t); isJson = true; } catch (e) { isJson = false; }
    if (isJson && j && typeof j === "object") {
      let found = [];
      if (isObj(j) && isObj(j.mcpServers)) found = Object.entries(j.mcpServers).map(([k, v]) => mcpEntry(k, v));
      else if (Array.isArray(j)) found = j.map((v) => mcpEntry(undefined, v));
      else found = [mcpEntry(undefined, j)];
      found = found.filter(Boolean);
      if (found.length) return found;
    }
    const words = splitCommandLine(t);
    if (!words.length) return [];
    return [mcpEntry("", { command: words[0], args: words.slice(1) })];
  }

  async function mcpImport() {
    const paste = $("mcpPaste");
    const text = paste ? paste.value : "";
    if (!text.trim()) { toast("Вставьте конфиг или команду"); return; }
    setText("mcpPasteInfo", "…");
    try {
      const entries = parseMcpSnippet(text);
      if (!entries.length) throw new Error("не распознал конфиг");
      const names = [];
      for (const rec of entries) {
        const a = await localPost("/api/local/mcp", rec);
        if (!a.ok) throw new Error(answerError(a));
        names.push(texts(a.json && a.json.name) || rec.name);
      }
      setText("mcpPasteInfo", "добавлено: " + names.join(", "));
      if (paste) paste.value = "";
    } catch (e) {
      setText("mcpPasteInfo", "Ошибка: " + errText(e));
    }
    loadMcp();
  }

  const MCP_FORM = ["mcpName", "mcpCmd", "mcpArgs", "mcpUrl", "mcpHeaders", "mcpOauthUrl", "mcpOauthClient", "mcpOauthSecret", "mcpOauthScope", "mcpOauthAuthUrl", "mcpOauthRedirect"];
  const OAUTH_FIELDS = { oauth_token_url: "mcpOauthUrl", oauth_client_id: "mcpOauthClient", oauth_client_secret: "mcpOauthSecret", oauth_scope: "mcpOauthScope", oauth_auth_url: "mcpOauthAuthUrl", oauth_redirect_uri: "mcpOauthRedirect" };
  const field = (id) => { const n = $(id); return n ? String(n.value || "").trim() : ""; };

  async function mcpAdd() {
    const name = field("mcpName");
    const command = field("mcpCmd");
    const url = field("mcpUrl");
    if (!name || (!command && !url)) { toast("нужны name и command/URL"); return; }
    const args = field("mcpArgs").split(/\s+/).filter(Boolean);
    let headers = {};
    const ht = field("mcpHeaders");
    if (ht) {
      try {
        headers = JSON.parse(ht);
        if (!isObj(headers)) throw new Error("ожидается JSON-объект");
      } catch (e) {
        toast("headers: " + errText(e));
        return;
      }
    }
    const rec = { name, command, args, url, headers };
    for (const [k, id] of Object.entries(OAUTH_FIELDS)) rec[k] = field(id);
    const out = $("mcpOut");
    try {
      const a = await localPost("/api/local/mcp", rec);
      if (!a.ok) throw new Error(a.text || "HTTP " + a.status);
    } catch (e) {
      if (out) out.textContent = "Ошибка: " + errText(e);
      return;
    }
    for (const id of MCP_FORM) { const n = $(id); if (n) n.value = ""; }
    if (out) out.textContent = "";
    loadMcp();
  }

  // Stored values never come back in the clear: each one shows masked, and a mask saved
  // untouched tells the client to keep what it has.
  function maskValues(obj) {
    const m = {};
    for (const [k, v] of Object.entries(isObj(obj) ? obj : {})) m[k] = v === "" || v === null || v === undefined ? v : MCP_MASK;
    return m;
  }
  let mcpEditing = "";
  function openMcpEdit(s) {
    const srv = isObj(s) ? s : {};
    mcpEditing = String(srv.name ?? "");
    setText("mcpEditTitle", "MCP: " + mcpEditing);
    $("mcpEditCmd").value = texts(srv.command);
    $("mcpEditArgs").value = JSON.stringify(Array.isArray(srv.args) ? srv.args : []);
    $("mcpEditEnv").value = JSON.stringify(maskValues(srv.env));
    setText("mcpEditInfo", "");
    $("mcpEditModal").classList.remove("hidden");
  }
  async function saveMcpEdit() {
    let args;
    let env;
    try {
      const at = $("mcpEditArgs").value.trim();
      const et = $("mcpEditEnv").value.trim();
      args = at ? JSON.parse(at) : [];
      env = et ? JSON.parse(et) : {};
      if (!Array.isArray(args)) throw new Error("args — ожидается массив");
      if (!isObj(env)) throw new Error("env — ожидается объект");
    } catch (e) {
      setText("mcpEditInfo", "JSON: " + errText(e));
      return;
    }
    const name = mcpEditing;
    try {
      const a = await localPost("/api/local/mcp", { name, command: $("mcpEditCmd").value.trim(), args, env });
      if (!a.ok) throw new Error(answerError(a));
    } catch (e) {
      setText("mcpEditInfo", "Ошибка: " + errText(e));
      return;
    }
    $("mcpEditModal").classList.add("hidden");
    toast("Сохранено: " + name);
    loadMcp();
  }

  // ---------------------------------------------------------------- plugins
  let pluginActive = [];

  function pluginRow(chatId, p) {
    const id = String(p.id ?? "");
    const row = el("label", "ext-row plugin-row");
    const box = el("input");
    box.type = "checkbox";
    box.checked = pluginActive.includes(id);
    box.dataset.id = id;
    box.addEventListener("change", async () => {
      const want = box.checked;
      const next = want ? pluginActive.concat(pluginActive.includes(id) ? [] : [id]) : pluginActive.filter((x) => x !== id);
      try {
        await post(chatPath(chatId, "/plugins"), { active: next });
        pluginActive = next;
        toast((want ? "Включён: " : "Выключен: ") + id);
      } catch (e) {
        box.checked = !want;
        toast("Ошибка: " + errText(e));
      }
    });
    const body = el("div", "ext-body");
    body.appendChild(el("b", "", p.name || id));
    const tools = Array.isArray(p.tools) ? p.tools.length : 0;
    body.appendChild(el("div", "hint", String(p.version ?? "") + " · tools: " + tools));
    row.append(box, body);
    return row;
  }

  function catalogRow(item, installed) {
    const id = String(item.id ?? "");
    const row = el("div", "ext-row catalog-row");
    const body = el("div", "ext-body");
    const title = el("div", "");
    title.appendChild(el("b", "", item.name || id));
    if (item.version) title.appendChild(el("span", "hint", " " + String(item.version)));
    body.appendChild(title);
    if (item.description) body.appendChild(el("div", "hint", String(item.description)));
    const b = button(installed ? "установлен" : "установить");
    b.dataset.id = id;
    b.disabled = installed;
    b.addEventListener("click", async () => {
      b.disabled = true;
      b.textContent = "…";
      try {
        const d = await post("/api/plugins/install_registry", { id });
        toast("Установлен: " + ((d && d.id) || id));
        loadPlugins();
      } catch (e) {
        b.disabled = false;
        b.textContent = "установить";
        toast("Каталог: " + errText(e));
      }
    });
    row.append(body, b);
    return row;
  }

  async function loadPlugins() {
    const list = $("pluginList");
    const cat = $("pluginCatalog");
    if (!list || !cat) return;
    list.textContent = "…";
    clear(cat);
    const chatId = curId();
    if (!chatId) { list.textContent = "Сначала выберите чат."; return; }
    const installed = new Set();
    try {
      const d = (await api(chatPath(chatId, "/plugins"))) || {};
      pluginActive = Array.isArray(d.active) ? d.active.map(String) : [];
      const items = (Array.isArray(d.installed) ? d.installed : []).filter(isObj);
      clear(list);
      if (!items.length) list.textContent = "Плагинов пока нет. Укажите путь к bundle и нажмите «Установить».";
      for (const p of items) {
        installed.add(String(p.id ?? ""));
        list.appendChild(pluginRow(chatId, p));
      }
    } catch (e) {
      list.textContent = "Ошибка: " + errText(e);
    }
    cat.textContent = "…";
    try {
      const d = (await api("/api/plugins/registry")) || {};
      const items = (Array.isArray(d.items) ? d.items : []).filter(isObj);
      clear(cat);
      if (!items.length) cat.textContent = "Каталог пуст (registry.json не найден).";
      for (const it of items) cat.appendChild(catalogRow(it, installed.has(String(it.id ?? ""))));
    } catch (e) {
      cat.textContent = "Каталог недоступен: " + errText(e);
    }
  }

  // A folder of the server's machine, or a zip that only comes over https; unverified code
  // (neither sha256 nor signature) is installed only on the user's word.
  async function installPlugin() {
    const dir = field("pluginPath");
    const url = field("pluginUrl");
    const sha256 = field("pluginSha");
    const signature = field("pluginSignature");
    const target = url || dir;
    if (!target) { toast("Укажите путь или URL"); return; }
    const body = { target, link: !url && !!($("pluginLink") && $("pluginLink").checked), sha256, signature };
    if (url) {
      let https = false;
      try { https = new URL(url).protocol === "https:"; } catch (e) { https = false; }
      if (!https) { toast("Ошибка установки: zip ставится только по https://"); return; }
      if (!sha256 && !signature) {
        if (!confirm("Плагин без подписи и без sha256 — установить непроверенный код?")) return;
        body.allow_unsigned = true;
      }
    }
    try {
      const d = await post("/api/plugins/install", body);
      for (const id of ["pluginPath", "pluginUrl", "pluginSha", "pluginSignature"]) { const n = $(id); if (n) n.value = ""; }
      toast("Установлен: " + ((d && d.id) || ""));
      loadPlugins();
    } catch (e) {
      toast("Ошибка установки: " + errText(e));
    }
  }

  // ---------------------------------------------------------------- skills
  const SKILL_CATEGORIES = [
    ["project", "PROJECT · проекты"],
    ["cad", "CAD/BIM · чертежи и модели"],
    ["office", "OFFICE · документы"],
    ["web", "WEB"],
    ["general", "GENERAL"],
  ];
  const SKILL_TEMPLATE = ["---", "name: new-skill", "description: >", "  Когда использовать этот скилл", "short: Коротко о скилле", "---", "", "# new-skill", ""].join("\n");
  let skillSel = null;
  let skillReadSeq = 0;
  const skillProject = () => openProject();

  function skillRow(s) {
    const scope = String(s.scope ?? "");
    const row = el("div", "ext-row skill-row");
    const body = el("div", "ext-body");
    body.appendChild(el("b", "", s.name));
    body.appendChild(el("div", "skill-short", String(s.short || s.description || "").slice(0, 180)));
    const related = Array.isArray(s.related) ? s.related.map(String) : [];
    body.appendChild(el("div", "hint", String(s.path ?? "") + " · " + (s.body_chars ?? 0) + " симв" + (related.length ? " · → " + related.join(", ") : "")));
    row.append(body, el("span", "skill-badge " + scope, scope));
    row.addEventListener("click", () => openSkill(s));
    return row;
  }

  async function loadSkills() {
    const list = $("skillList");
    if (!list) return;
    list.textContent = "…";
    const project = skillProject();
    let d;
    try {
      d = (await api("/api/skills?project=" + enc(project))) || {};
    } catch (e) {
      list.textContent = "Ошибка: " + errText(e);
      return;
    }
    const roots = isObj(d.roots) ? d.roots : {};
    setText("skillRoots", "system: " + (roots.system || "?") + " · user: " + (roots.user || "?") +
      (project ? " · project: " + (roots.project || "?") : " · project не выбран"));
    const all = (Array.isArray(d.skills) ? d.skills : []).filter(isObj);
    const filter = $("skillFilter") ? $("skillFilter").value : "";
    const kept = all.filter((s) => !filter || s.scope === filter);
    setText("skillInfo", kept.length + " / " + all.length + " · индекс " + String(d.index ?? "").length + " симв");
    clear(list);
    if (!kept.length) { list.textContent = "Скиллов нет — создайте user/project скилл."; return; }
    for (const [cat, heading] of SKILL_CATEGORIES) {
      const mine = kept.filter((s) => (s.category || "general") === cat);
      if (!mine.length) continue;
      list.appendChild(el("div", "skill-cat", heading));
      for (const s of mine) list.appendChild(skillRow(s));
    }
  }

  function showSkillEditor(opts) {
    const ed = $("skillEditor");
    ed.classList.remove("hidden");
    if (ed.scrollIntoView) ed.scrollIntoView({ block: "nearest" });
    const name = $("skillName");
    name.value = opts.name;
    name.readOnly = opts.locked;
    const scope = $("skillEditScope");
    scope.value = opts.scope;
    scope.disabled = opts.locked;
    $("skillSave").disabled = !opts.save;
    $("skillDelete").disabled = !opts.del;
    $("skillClone").disabled = !opts.clone;
    setText("skillEdInfo", opts.info);
  }
  async function openSkill(s) {
    const scope = String(s.scope ?? "");
    const name = String(s.name ?? "");
    skillSel = { scope, name };
    const sys = scope === "system";
    showSkillEditor({ name, scope, locked: true, save: !sys, del: !sys, clone: sys, info: scope + " · " + String(s.path ?? "") });
    const content = $("skillContent");
    content.value = "…";
    const seq = ++skillReadSeq;
    try {
      const d = (await api("/api/skills/get?scope=" + enc(scope) + "&name=" + enc(name) + "&project=" + enc(skillProject()))) || {};
      if (seq === skillReadSeq) content.value = String(d.content ?? "");
    } catch (e) {
      if (seq !== skillReadSeq) return;
      content.value = "";
      setText("skillEdInfo", "Не удалось прочитать: " + errText(e));
    }
  }
  function newSkill() {
    skillSel = null;
    skillReadSeq++;
    const project = skillProject();
    showSkillEditor({ name: "new-skill", scope: project ? "project" : "user", locked: false, save: true, del: false, clone: false,
      info: project ? "project: " + project : "user-global" });
    const content = $("skillContent");
    content.value = SKILL_TEMPLATE;
    content.focus();
  }
  async function saveSkill() {
    const name = field("skillName");
    const scope = $("skillEditScope").value;
    if (!name) { toast("Укажите имя скилла"); return; }
    if (scope === "system") { toast("system read-only — клонируйте в user"); return; }
    try {
      await post("/api/skills/save", { scope, name, content: $("skillContent").value, project: skillProject() });
    } catch (e) {
      toast("Ошибка сохранения: " + errText(e));
      return;
    }
    toast("Скилл сохранён: " + scope + "/" + name);
    loadSkills();
  }
  async function deleteSkill() {
    const s = skillSel;
    if (!s || s.scope === "system") return;
    if (!confirm("Удалить скилл " + s.scope + "/" + s.name + "?")) return;
    try {
      await post("/api/skills/delete", { scope: s.scope, name: s.name, project: skillProject() });
    } catch (e) {
      toast("Ошибка: " + errText(e));
      return;
    }
    toast("Удалён");
    skillSel = null;
    $("skillEditor").classList.add("hidden");
    loadSkills();
  }
  async function cloneSkillToUser() {
    const s = skillSel;
    if (!s || s.scope !== "system") return;
    try {
      await post("/api/skills/copy", { name: s.name, from: "system", to: "user" });
    } catch (e) {
      toast("Ошибка: " + errText(e));
      return;
    }
    toast("Скопирован в user — теперь можно править");
    loadSkills();
  }

  // ---------------------------------------------------------------- services

  function svcCard(cls, title, kind, lines, action) {
    const card = el("div", "svc-card " + cls);
    const head = el("div", "svc-head");
    head.append(el("span", "svc-dot"), el("b", "", title), el("span", "svc-kind", kind));
    card.appendChild(head);
    for (const [c, t] of lines) if (t) card.appendChild(el("div", c, t));
    if (action) card.appendChild(action);
    return card;
  }
  function restartButton(name) {
    const b = button("Перезапустить");
    b.addEventListener("click", async () => {
      b.disabled = true;
      b.textContent = "…";
      try {
        const d = (await post("/api/services/restart", { name })) || {};
        toast(d.ok === true ? "Перезапущено: " + name : "Ошибка: " + texts(d.error));
      } catch (e) {
        toast("Ошибка: " + errText(e));
      } finally {
        b.disabled = false;
        b.textContent = "Перезапустить";
      }
      setTimeout(() => { if (paneShown("services")) loadServices(); }, 1500);
    });
    return b;
  }
  function localTime(t) {
    const d = t ? new Date(t) : null;
    return d && !Number.isNaN(d.getTime()) ? d.toLocaleString() : "—";
  }

  async function loadServices() {
    const list = $("svcList");
    if (!list) return;
    let d;
    try {
      d = (await api("/api/services/status")) || {};
    } catch (e) {
      list.textContent = "Ошибка мониторинга: " + errText(e);
      return;
    }
    const frag = document.createDocumentFragment();
    for (const s of (Array.isArray(d.services) ? d.services : []).filter(isObj)) {
      const name = texts(s.name);
      frag.appendChild(svcCard(s.ok ? "ok" : "down", s.label || name, texts(s.kind), [
        ["svc-url", texts(s.url)],
        ["svc-line", (s.ok ? "OK" : "DOWN") + " · " + (s.latency_ms ?? "—") + " ms" + (s.action ? " · " + texts(s.action) : "")],
        ["svc-err", texts(s.error)],
      ], restartButton(name)));
    }
    const ix = isObj(d.indexer) ? d.indexer : {};
    const changed = Array.isArray(ix.changed) ? ix.changed.map(String) : [];
    const repos = Array.isArray(ix.repos) ? ix.repos.length : Number(ix.repos) || 0;
    const down = !!ix.error || ix.state === "error";
    frag.appendChild(svcCard("indexer " + (down ? "down" : "ok"), "SCIP / Sourcegraph индексы", "worker", [
      ["svc-line", (ix.state || "idle") + " · repos " + repos + (changed.length ? " · changed: " + changed.slice(0, 6).join(", ") : "")],
      ["svc-url", texts(ix.last)],
      ["svc-err", texts(ix.error)],
    ]));
    clear(list);
    list.appendChild(frag);
    setText("svcInfo", d.updated_at ? "обновлено: " + localTime(d.updated_at) : "—");
  }
  async function svcIndexAll() {
    try {
      const d = (await post("/api/services/index", { all: true })) || {};
      toast(d.ok === true ? "Индексация запущена" : "Ошибка: " + texts(d.error));
    } catch (e) {
      toast("Ошибка: " + errText(e));
    }
    setTimeout(() => { if (paneShown("services")) loadServices(); }, 1200);
  }

  // ---------------------------------------------------------------- archive
  async function loadArchive() {
    const list = $("archiveList");
    if (!list) return;
    list.textContent = "…";
    let chats;
    try {
      const d = (await api("/api/chats/archived")) || {};
      chats = (Array.isArray(d.chats) ? d.chats : []).filter(isObj);
    } catch (e) {
      list.textContent = "Ошибка: " + errText(e);
      return;
    }
    clear(list);
    if (!chats.length) list.textContent = "Архив пуст";
    for (const c of chats) {
      const row = el("label", "ext-row archive-row");
      const box = el("input");
      box.type = "checkbox";
      box.dataset.id = String(c.id ?? "");
      box.dataset.title = String(c.title || c.id || "");
      const body = el("div", "ext-body");
      body.appendChild(el("b", "", c.title || c.id));
      body.appendChild(el("div", "hint", window.fmtCount(c.msg_count ?? 0, "сообщение", "сообщения", "сообщений") + " · " + String(c.updated_at ?? "").replace("T", " ").slice(0, 19)));
      row.append(box, body);
      list.appendChild(row);
    }
    setText("archiveInfo", chats.length + " в архиве");
  }
  // Each chosen chat in turn; the report counts what came back and names what did not.
  async function restoreArchive() {
    const boxes = [...document.querySelectorAll("#archiveList input[type=checkbox]:checked")];
    if (!boxes.length) { toast("Выберите чаты"); return; }
    const btn = $("archiveRestore");
    if (btn) btn.disabled = true;
    let restored = 0;
    const failed = [];
    try {
      for (const b of boxes) {
        try {
          await post(chatPath(b.dataset.id, "/restore"), {});
          restored++;
        } catch (e) {
          failed.push(b.dataset.title || b.dataset.id);
        }
      }
    } finally {
      if (btn) btn.disabled = false;
    }
    toast("Восстановлено: " + restored + (failed.length ? " · не удалось: " + failed.join(", ") : ""));
    loadArchive();
    if (typeof W.loadChats === "function") W.loadChats(true);
  }

  // ---------------------------------------------------------------- wiring
  on("mcpImport", "click", mcpImport);
  on("mcpAdd", "click", mcpAdd);
  on("mcpEditSave", "click", saveMcpEdit);
  on("mcpEditClose", "click", () => $("mcpEditModal").classList.add("hidden"));
  on("toolClose", "click", () => $("toolModal").classList.add("hidden"));
  closeOnBackdrop("mcpEditModal");
  closeOnBackdrop("toolModal");
  on("pluginInstall", "click", installPlugin);
  on("skillFilter", "change", loadSkills);
  on("skillRefresh", "click", loadSkills);
  on("skillNew", "click", newSkill);
  on("skillSave", "click", saveSkill);
  on("skillDelete", "click", deleteSkill);
  on("skillClone", "click", cloneSkillToUser);
  on("svcRefresh", "click", loadServices);
  on("svcIndex", "click", svcIndexAll);
  on("archiveRefresh", "click", loadArchive);
  on("archiveRestore", "click", restoreArchive);

  panes.mcp = { load() { renderPresets(); loadMcp(); }, leave() { clearTimeout(mcpReload); mcpReload = null; } };
  panes.plugins = { load: loadPlugins };
  panes.skills = { load: loadSkills };
  // The window's tab switch runs the 5 s refresh of this pane (only while it is shown).
  panes.services = { load: loadServices };
  panes.archive = { load: loadArchive };

  Object.assign(W, {
    loadMcp, renderPresets, parseMcpSnippet, mcpImport, mcpAdd, openMcpEdit, saveMcpEdit, mcpTools, markMcp, mcpCall,
    showToolSchema, loadPlugins, installPlugin, loadSkills, openSkill, newSkill, saveSkill, deleteSkill, cloneSkillToUser,
    skillProject, loadServices, svcIndexAll, loadArchive, restoreArchive,
  });
})();

// ==================================================================== kanban board, project map, chat actions and menu, code search
// The chat's kanban board and project map, the top bar's menu with the chat actions (export, copy,
// duplicate, fork, regenerate, clean-up), the project chip and the code search.
(function () {
  "use strict";
  const K = window.__qyxKit;
  if (!K) return;
  // section: board
  const { state, $, W, toast, api, lsGet, lsSet, el, errText, enc, curId, chatPath, post } = K;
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
})();

// ==================================================================== trace, diagnostics, spec
// The trace and diagnostics windows and the spec window over the project's spec folder.
(function () {
  "use strict";
  const K = window.__qyxKit;
  if (!K) return;
  // section: trace
  const { state, $, W, toast, api, el, errText, enc, curId, chatPath, post } = K;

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
    for (const c of (Array.isArray(r.chats) ? r.chats : []).slice(0, 20)) {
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

  // ---------------------------------------------------------------- spec window
  const CONSTITUTION_TEMPLATE = ["# Constitution", "", "## Core principles", "", "## Quality gates", ""].join("\n");
  const SPEC_ASK = { feature: "Название фичи:", bug: "Название бага:", idea: "Идея:" };
  state.spec = { items: [], slug: "", file: "", kind: "" };

  const specProject = () => String((state.current && state.current.project_path) || "").trim();
  const specQuery = (extra) => "project=" + enc(specProject()) + (extra || "");
  // An answer with `ok` false is a failure with its `error`.
  function okOrThrow(r, what) {
    if (!r || r.ok === false) throw new Error((r && r.error) || what);
    return r;
  }

  function specRow(it) {
    const row = el("div", "spec-item");
    const acc = it.acceptance || {};
    const tasks = it.tasks || {};
    const files = Array.isArray(it.files) ? it.files : [];
    row.appendChild(el("div", "spec-item-title", String(it.slug ?? "") + " · " + String(it.phase ?? "")));
    row.appendChild(el("div", "hint", "acceptance " + (acc.done ?? 0) + "/" + (acc.total ?? 0) + " · tasks " +
      (tasks.done ?? 0) + "/" + (tasks.total ?? 0) + (it.converged ? " · ✓ converged" : "")));
    const bar = el("div", "spec-files");
    for (const f of files) {
      const b = el("button", "ghost small spec-file", String(f).replace(".md", ""));
      b.addEventListener("click", (e) => { e.stopPropagation(); specLoadFile(it.slug, f); });
      bar.appendChild(b);
    }
    row.appendChild(bar);
    row.addEventListener("click", () => specLoadFile(it.slug, files[0] || "spec.md"));
    return row;
  }

  async function loadSpecStatus() {
    const list = $("specList");
    if (!list) return;
    list.textContent = "…";
    try {
      const r = okOrThrow(await api("/api/spec/status?" + specQuery()), "status");
      const items = Array.isArray(r.items) ? r.items : [];
      state.spec.items = items;
      $("specRoot").textContent = String(r.root || "");
      $("specInfo").textContent = window.fmtCount(items.length, "артефакт", "артефакта", "артефактов") + " · конституция: " + (r.constitution ? "есть" : "нет");
      list.textContent = "";
      if (!items.length) list.appendChild(el("div", "hint", "Пусто — создайте Feature/Bug/Idea."));
      for (const it of items) list.appendChild(specRow(it));
    } catch (e) {
      list.textContent = "Ошибка: " + errText(e);
    }
  }

  function showSpecEditor(kind, slug, file, title, info, content) {
    Object.assign(state.spec, { kind, slug, file });
    $("specFileTitle").textContent = title;
    $("specFileInfo").textContent = info;
    const ta = $("specContent");
    ta.value = content;
    $("specEditor").classList.remove("hidden");
    ta.focus();
  }

  async function specLoadFile(slug, file) {
    try {
      const r = okOrThrow(await api("/api/spec/read?" + specQuery("&slug=" + enc(slug) + "&file=" + enc(file))), "read");
      const content = String(r.content ?? "");
      showSpecEditor("file", slug, file, slug + " / " + file, content.length + " симв", content);
    } catch (e) {
      toast("Spec: " + errText(e));
    }
  }

  async function specConstitution() {
    try {
      const r = (await api("/api/spec/constitution?" + specQuery())) || {};
      showSpecEditor("constitution", "", "constitution.md", "constitution.md", "принципы проекта", String(r.content || "") || CONSTITUTION_TEMPLATE);
    } catch (e) {
      toast("Ошибка: " + errText(e));
    }
  }

  // A failed save keeps the editor's text as it stands.
  async function specSave() {
    const s = state.spec;
    const content = $("specContent").value;
    try {
      if (s.kind === "constitution") {
        await post("/api/spec/constitution", { project: specProject(), content });
        toast("Конституция сохранена");
      } else {
        if (s.kind !== "file" || !s.slug || !s.file) return toast("Выберите spec-файл");
        await post("/api/spec/write", { project: specProject(), slug: s.slug, file: s.file, content });
        toast("Сохранено");
      }
    } catch (e) {
      return toast("Ошибка: " + errText(e));
    }
    loadSpecStatus();
  }

  async function specCreate(kind) {
    const project = specProject();
    if (!project) return toast("У чата не выбран project_path");
    const title = window.prompt(SPEC_ASK[kind] || SPEC_ASK.feature, "");
    if (title === null || !title.trim()) return;
    const description = window.prompt("Короткое описание (необязательно):", "") ?? "";
    let r;
    try {
      r = (await post("/api/spec/create", { project, kind, title, description })) || {};
    } catch (e) {
      return toast("Ошибка: " + errText(e));
    }
    toast("Создано: " + String(r.slug ?? ""));
    await loadSpecStatus();
    if (r.slug) await specLoadFile(r.slug, r.file || "spec.md");
  }

  async function specConverge() {
    const s = state.spec;
    const slug = (s.kind === "file" && s.slug) || (s.items[0] && s.items[0].slug) || "";
    if (!slug) return toast("Нет spec-артефакта");
    let r;
    try {
      r = (await post("/api/spec/converge", { project: specProject(), slug, commands: [] })) || {};
    } catch (e) {
      return toast("Ошибка: " + errText(e));
    }
    toast("Converge: " + String(r.verdict ?? ""));
    await loadSpecStatus();
    await specLoadFile(slug, "converge.md");
  }

  function openSpec() {
    if (!curId()) return toast("Откройте чат");
    if (!specProject()) return toast("У чата не выбран project_path");
    Object.assign(state.spec, { items: [], slug: "", file: "", kind: "" });
    $("specEditor").classList.add("hidden");
    $("specModal").classList.remove("hidden");
    loadSpecStatus();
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
})();

// ==================================================================== links, update chip, code graph overlay
// Path and web links in rendered text and their clicks, the update chip, and the code graph
// overlay.
(function () {
  "use strict";
  const K = window.__qyxKit;
  if (!K) return;
  // section: links
  const { $, W } = K;
  const toast = (t, ms) => K.toast(t, ms);
  const clientLog = (level, msg) => { if (typeof W.diagLog === "function") W.diagLog(level, msg); };
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const str = (v) => (v === undefined || v === null ? "" : String(v));
  const errMsg = (e) => str((e && e.message) || e);

  // ---------------------------------------------------------------- server requests
  function apiBase() {
    return str(W.__QYX_API_BASE || W.QYX_SERVER).replace(/\/+$/, "");
  }
  // JSON on the server base; an absolute http(s) address is taken as it is.
  async function jfetch(path, opts) {
    const o = Object.assign({}, opts || {});
    if (!o.headers) o.headers = { "Content-Type": "application/json" };
    const url = /^https?:\/\//i.test(str(path)) ? str(path) : apiBase() + str(path);
    const r = await fetch(url, o);
    if (r.status < 200 || r.status > 299) throw new Error("HTTP " + r.status);
    return r.json();
  }
  // The text of a failed answer: its JSON `error`, else its plain text, else the status.
  async function failText(r) {
    let body = "";
    try { body = await r.text(); } catch (e) { body = ""; }
    try {
      const j = JSON.parse(body);
      if (j && typeof j === "object" && j.error) return str(j.error);
    } catch (e) { /* plain text */ }
    return body.trim().slice(0, 400) || "HTTP " + r.status;
  }

  // ---------------------------------------------------------------- paths
  // A local path here is POSIX: "/", a non-empty segment and at least one more "/".
  const LOCAL_PATH = /^\/[^/]+\//;
  function decodePct(s) {
    try { return decodeURIComponent(s); } catch (e) { return s; }
  }
  // file:// with an empty host or localhost gives the percent-decoded path; other text counts
  // only when it is a local path already. Anything else gives "".
  function localPathFromHref(href) {
    let s = str(href).trim();
    if (!s) return "";
    const fm = /^file:\/\/(?:localhost(?=\/))?(\/[^?#]*)/i.exec(s);
    if (fm) s = "/" + decodePct(fm[1]).replace(/^\/+/, "");
    else if (/^file:/i.test(s)) return "";
    return LOCAL_PATH.test(s) ? s : "";
  }
  function normalizeLocalPath(p) {
    let s = str(p).trim().replace(/^["']+|["']+$/g, "").trim();
    if (/^file:/i.test(s)) s = localPathFromHref(s);
    return s.replace(/\/{2,}/g, "/");
  }

  // ---------------------------------------------------------------- linking
  // Outside code: web and file addresses, and local paths that start the text or follow white
  // space, an opening bracket or a quote.
  const PLAIN_LINKS = /https?:\/\/[^\s<>"')]+|file:\/\/(?:localhost)?\/[^\s<>"']+|(?<=^|[\s([{"'`«“„])\/[^\s<>"'|?*/]+\/[^\s<>"'|?*]*/gi;
  // Inside code a path may hold spaces: it runs to the end of its line.
  const CODE_LINKS = /https?:\/\/[^\s<>"')]+|file:\/\/(?:localhost)?\/[^\s<>"']+|(?<=^|[\s([{"'`«“„=:,])\/[^\s<>"'|?*/][^\n<>"/]*\/[^\n<>"]*/gim;
  const TRAILING = /[.,;:)\]}]+$/;
  const UNTOUCHED = "a, script, style, textarea, svg, .mermaid, .katex";

  function makeLink(text) {
    const a = document.createElement("a");
    a.textContent = text;
    if (/^https?:\/\//i.test(text)) {
      a.href = text;
      a.className = "external-link";
      a.target = "_blank";
      a.rel = "noopener noreferrer";
      a.dataset.externalUrl = text;
      return a;
    }
    const p = normalizeLocalPath(text);
    if (!p) return null;
    a.href = "#";
    a.className = "local-path";
    a.dataset.openPath = p;
    a.title = "Открыть: " + p;
    return a;
  }

  function linkTextNode(node, inCode) {
    const text = node.nodeValue;
    const re = inCode ? CODE_LINKS : PLAIN_LINKS;
    re.lastIndex = 0;
    let frag = null;
    let last = 0;
    let m;
    while ((m = re.exec(text)) !== null) {
      let cand = m[0].replace(TRAILING, "");
      if (inCode) cand = cand.replace(/\s+$/, "").replace(TRAILING, "");
      if (cand.length < 3) continue;
      const a = makeLink(cand);
      if (!a) continue;
      if (!frag) frag = document.createDocumentFragment();
      if (m.index > last) frag.appendChild(document.createTextNode(text.slice(last, m.index)));
      frag.appendChild(a);
      last = m.index + cand.length;
    }
    if (!frag) return;
    if (last < text.length) frag.appendChild(document.createTextNode(text.slice(last)));
    node.parentNode.replaceChild(frag, node);
  }

  function markAnchor(a) {
    if (a.dataset.openPath) {
      a.dataset.openPath = normalizeLocalPath(a.dataset.openPath);
      a.setAttribute("href", "#");
      a.classList.add("local-path");
      return;
    }
    const href = str(a.getAttribute("href")).trim();
    const p = localPathFromHref(href);
    if (p) {
      a.dataset.openPath = normalizeLocalPath(p);
      a.setAttribute("href", "#");
      a.classList.add("local-path");
    } else if (/^https?:\/\//i.test(href)) {
      a.dataset.externalUrl = href;
    }
  }

  // Marks the anchors inside `root` and turns paths and addresses in its text into links.
  // Links are marked on the elements themselves, so linking again changes nothing.
  function linkifyPaths(root) {
    if (!root || !root.nodeType) return;
    if (root.nodeType === 1) {
      if (root.matches("a[href]")) markAnchor(root);
      root.querySelectorAll("a[href]").forEach(markAnchor);
    }
    const found = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.nodeValue.indexOf("/") < 0) continue;
      const parent = n.parentElement;
      if (!parent || parent.closest(UNTOUCHED)) continue;
      found.push([n, !!parent.closest("pre, code")]);
    }
    for (const [n, inCode] of found) linkTextNode(n, inCode);
  }

  // ---------------------------------------------------------------- opening
  // Names that start a program when "opened" with the desktop's default handler.
  const PROGRAM_LIKE = /\.(sh|desktop|appimage|run|bin|py|exe|bat|cmd|ps1)$/i;

  async function openLocalPath(path) {
    const p = normalizeLocalPath(path);
    if (!p) return;
    if (PROGRAM_LIKE.test(p) && !W.confirm("Открыть «" + p + "»? Файл может запустить программу.")) return;
    try {
      const r = await fetch("/api/local/open_path", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ path: p }),
      });
      if (!r.ok) toast("Не удалось открыть: " + (await failText(r)), 5000);
    } catch (e) {
      toast("Не удалось открыть: " + errMsg(e), 5000);
    }
  }

  function isLocalApiBase(base) {
    return /^https?:\/\/(127\.0\.0\.1|localhost)(:|\/|$)/i.test(str(base === undefined ? apiBase() : base).trim());
  }

  function openInPage(url) {
    const w = W.open(url, "_blank");
    if (w) {
      try { w.opener = null; } catch (e) { /* another origin */ }
    } else {
      W.location.href = url;
    }
  }

  // Web addresses open in the user's browser through the client when the client is this
  // machine; with a server elsewhere the page opens them itself. Only http(s) is followed.
  async function openExternalUrl(url) {
    const u = str(url).trim();
    if (!u || !/^https?:\/\//i.test(u)) return;
    if (!isLocalApiBase(apiBase())) return openInPage(u);
    try {
      const r = await fetch("/api/local/open_url", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ url: u }),
      });
      if (!r.ok) openInPage(u);
    } catch (e) {
      openInPage(u);
    }
  }

  // ---------------------------------------------------------------- clicks
  function onDocumentClick(e) {
    const t = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
    if (!t) return;
    const card = t.closest(".html-runner");
    if (card) {
      if (t.closest(".html-runner-play, .html-runner-run, .html-runner-rerun")) {
        e.preventDefault();
        if (typeof W.__qyxRunHtmlCard === "function") W.__qyxRunHtmlCard(card);
        return;
      }
      const act = t.closest("[data-html-act], .html-runner-close");
      if (act) {
        e.preventDefault();
        const what = act.dataset.htmlAct || "close";
        if (typeof W.__qyxCloseHtmlCard === "function") W.__qyxCloseHtmlCard(card);
        if (what === "reload" && typeof W.__qyxRunHtmlCard === "function") W.__qyxRunHtmlCard(card);
        return;
      }
    }
    const a = t.closest("a");
    if (!a) return;
    const href = str(a.getAttribute("href")).trim();
    // The page's own downloads.
    if (a.hasAttribute("download") || /^blob:/i.test(href)) return;
    const p = a.dataset.openPath ? normalizeLocalPath(a.dataset.openPath) : localPathFromHref(href);
    if (p) {
      e.preventDefault();
      openLocalPath(p);
      return;
    }
    const url = str(a.dataset.externalUrl).trim() || href;
    if (/^https?:\/\//i.test(url)) {
      e.preventDefault();
      openExternalUrl(url);
      return;
    }
    // Any other scheme (javascript:, data:, vbscript:, mailto: …) and "#" never navigate.
    if (href === "#" || /^[a-z][a-z0-9+.-]*:/i.test(href)) e.preventDefault();
  }
  function initChatLinks() {
    if (W.__qyxChatLinks) return;
    W.__qyxChatLinks = true;
    document.addEventListener("click", onDocumentClick, true);
  }

  // ---------------------------------------------------------------- update chip
  // Three whole numbers: a leading "v" dropped, unreadable or missing parts 0.
  function versionParts(v) {
    const parts = str(v).trim().replace(/^v/i, "").split(".");
    return [0, 1, 2].map((i) => {
      const m = /^\d+/.exec(str(parts[i]).trim());
      return m ? Number(m[0]) : 0;
    });
  }
  function compareVersions(a, b) {
    const x = versionParts(a);
    const y = versionParts(b);
    for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] > y[i] ? 1 : -1;
    return 0;
  }
  const isNewer = (a, b) => compareVersions(a, b) > 0;
  const UPD_SHOWN = ["ready_to_install", "applied", "update_available"];

  let updStatus = null;

  function updPaint(st) {
    const chip = $("updChip");
    const label = $("updVer");
    if (!chip) return;
    chip.classList.add("upd-chip");
    const s = st && typeof st === "object" ? st : {};
    const v = str(s.version);
    const set = (shown, busy, done, disabled, text, title) => {
      chip.classList.toggle("hidden", !shown);
      chip.classList.toggle("busy", busy);
      chip.classList.toggle("done", done);
      chip.disabled = disabled;
      if (label) label.textContent = text;
      chip.title = title;
    };
    if (v && str(s.current) && !isNewer(v, s.current)) return set(false, false, false, false, "", "");
    if (s.status === "ready_to_install") {
      const size = Number(s.size_bytes);
      let title = "Обновление " + v + (size > 0 ? " · " + (size / 1048576).toFixed(1) + " МБ" : "") + " скачано и проверено.";
      if (s.notes) title += "\n" + str(s.notes).slice(0, 400);
      title += "\nНажмите, чтобы подтвердить установку.";
      return set(true, true, false, false, "v" + v + " — установить", title);
    }
    if (s.status === "applied") return set(true, false, true, true, "v" + v + " — перезапуск", "Обновление " + v + " установлено; клиент перезапускается.");
    if (s.status === "update_available") {
      return set(true, false, false, true, "v" + v + " — загрузка", "Обновление " + v + " найдено; скачивание и проверка SHA-256 идут автоматически.");
    }
    set(false, false, false, false, "", "");
  }

  async function checkUpdate() {
    try {
      updStatus = await jfetch("/api/update/status");
      updPaint(updStatus);
    } catch (e) { /* the next poll tries again */ }
  }

  async function applyUpdate() {
    const chip = $("updChip");
    if (!chip || chip.disabled) return;
    const st = updStatus || {};
    if (st.status !== "ready_to_install") {
      toast("Обновление ещё не скачано. Подождите проверки.", 6000);
      return;
    }
    const v = str(st.version);
    if (!isNewer(v, st.current)) {
      toast("Обновление " + v + " не новее текущей версии — установка отменена.", 6000);
      updPaint({ status: "up_to_date" });
      return;
    }
    if (!W.confirm("Установить обновление " + v + "?\nКлиент будет перезапущен. Несохранённый ввод в формах может быть потерян.")) {
      clientLog("INFO", "update install cancelled by user");
      return;
    }
    clientLog("INFO", "update install confirmed by user version=" + v);
    chip.classList.add("busy");
    chip.disabled = true;
    const label = $("updVer");
    if (label) label.textContent = "установка…";
    let r;
    try {
      r = (await jfetch("/api/update/apply", { method: "POST", body: "{}" })) || {};
    } catch (e) {
      clientLog("ERROR", "update apply failed: " + errMsg(e));
      toast("Обновление не применено: " + errMsg(e), 7000);
      updPaint(updStatus);
      chip.classList.remove("busy");
      chip.disabled = false;
      return;
    }
    if (r.status === "applied") {
      toast("Обновление " + str(r.version) + " установлено. Перезапуск…", 7000);
      updStatus = r;
      updPaint(r);
      try {
        const rr = await jfetch("/api/update/restart", { method: "POST", body: "{}" });
        if (rr && rr.ok === false) clientLog("WARN", "update restart refused: " + JSON.stringify(rr));
      } catch (e) {
        clientLog("WARN", "update restart request failed: " + errMsg(e));
      }
      return;
    }
    if (r.error) toast("Обновление не применено: " + str(r.error), 7000);
    // An answer without a status of its own leaves the chip as the last check saw it.
    updStatus = UPD_SHOWN.includes(r.status) ? r : Object.assign({}, updStatus, { error: r.error });
    updPaint(updStatus);
  }

  // ---------------------------------------------------------------- code graph overlay
  const KIND_COLOR = {
    file: "#5aa8ff", fn: "#8b9cff", function: "#8b9cff", class: "#ffd479", struct: "#ffd479", dataclass: "#ffd479",
    enum: "#ffd479", interface: "#ffd479", trait: "#ffd479", const: "#6ef0c8", variable: "#6ef0c8", var: "#6ef0c8",
    query: "#ff9eb5", semantic: "#ff8ee8",
  };
  const KIND_LABEL = {
    file: "файл", fn: "функция", function: "функция", class: "тип", struct: "тип", dataclass: "тип", enum: "тип",
    const: "переменная", variable: "переменная", var: "переменная", query: "AOCI query", semantic: "semantic",
  };
  const EDGE_COLOR = {
    defines: "rgba(100,155,255,.42)", imports: "rgba(150,110,255,.40)", query: "rgba(110,240,200,.35)",
    semantic: "rgba(255,142,232,.35)",
  };
  const EDGE_OTHER = "rgba(130,165,220,.24)";
  const CLASS_KINDS = new Set(["class", "struct", "dataclass", "enum", "interface", "trait"]);
  const LEGEND = [["файл", "#5aa8ff"], ["функция", "#8b9cff"], ["тип", "#ffd479"], ["переменная", "#6ef0c8"], ["semantic", "#ff8ee8"]];
  const LABEL_FONT = "'Segoe UI', system-ui, sans-serif";
  const MAP_KEEP_MS = 60000;
  const lastPart = (p) => str(p).split(/[\\/]/).filter(Boolean).pop() || "";
  const kindLabel = (k) => KIND_LABEL[k] || (k === "interface" || k === "trait" ? k : k || "узел");

  function gNode(id, label, path, file, kind) {
    const k = str(kind).toLowerCase();
    return { id, label, path, file, kind, k, color: KIND_COLOR[k] || "#8b9cff", x: 0, y: 0, sx: 0, sy: 0, r: 0 };
  }

  // The graph of a tool result, or null when it has none.
  function buildGraph(tool, res) {
    if (!res || typeof res !== "object") return null;
    const nodes = [];
    const edges = [];
    let title;
    if (tool === "aoci_graph") {
      const look = new Map();
      (Array.isArray(res.nodes) ? res.nodes : []).forEach((n, i) => {
        if (!n || typeof n !== "object") return;
        const id = str(n.id) || "n" + i;
        if (look.get(id) && look.get(id).id === id) return;
        const path = str(n.path) || str(n.file) || id;
        const kind = str(n.kind) || "node";
        const file = str(n.file) || (kind.toLowerCase() === "file" ? path : "");
        const node = gNode(id, str(n.label) || str(n.name) || lastPart(path) || path, path, file, kind);
        nodes.push(node);
        for (const key of [id, path, file]) if (key && !look.has(key)) look.set(key, node);
      });
      for (const e of Array.isArray(res.edges) ? res.edges : []) {
        if (!e || typeof e !== "object") continue;
        const a = look.get(str(e.from));
        const b = look.get(str(e.to));
        const from = a ? a.id : str(e.from);
        const to = b ? b.id : str(e.to);
        if (!from || !to || from === to) continue;
        edges.push({ from, to, kind: str(e.kind) || "link", a: a || null, b: b || null });
      }
      title = res.mode === "symbols" || res.mode === "auto" || res.target === "*" ? "AOCI MAP" : "AOCI GRAPH";
    } else if (tool === "aoci_query" || tool === "semantic_search") {
      const q = tool === "aoci_query";
      const kind = q ? "query" : "semantic";
      const hub = gNode("hub:" + kind, q ? "AOCI query" : "semantic search", "", "", kind);
      nodes.push(hub);
      const seen = new Set();
      for (const h of Array.isArray(res.results) ? res.results : []) {
        if (!h || typeof h !== "object") continue;
        const p = q ? str(h.path) || str(h.file) : str(h.file) || str(h.path);
        if (!p || seen.has(p)) continue;
        seen.add(p);
        const n = gNode("p:" + p, lastPart(p) || p, p, p, "file");
        nodes.push(n);
        edges.push({ from: hub.id, to: n.id, kind, a: hub, b: n });
      }
      if (nodes.length < 2) return null;
      title = q ? "AOCI SEARCH" : "SEMANTIC MAP";
    } else {
      return null;
    }
    if (!nodes.length) return null;
    return { nodes, edges, title, w: 1, h: 1, cx: 0, cy: 0 };
  }

  // Files with their symbols around them, groups on a grid, largest first.
  function layoutGraph(g) {
    const groups = new Map();
    for (const n of g.nodes) {
      const key = n.k === "file" ? "f:" + n.path : n.file ? "f:" + n.file : "k:" + n.k;
      let grp = groups.get(key);
      if (!grp) groups.set(key, (grp = { hub: null, members: [] }));
      if (n.k === "file" && !grp.hub) grp.hub = n;
      else grp.members.push(n);
    }
    const list = [...groups.values()].sort((a, b) => {
      if (b.members.length !== a.members.length) return b.members.length - a.members.length;
      const la = a.hub ? a.hub.label : "";
      const lb = b.hub ? b.hub.label : "";
      return la < lb ? -1 : la > lb ? 1 : 0;
    });
    const biggest = Math.max(1, ...list.map((x) => x.members.length + (x.hub ? 1 : 0)));
    const cell = Math.max(95, 45 + 18 * Math.sqrt(biggest));
    const cols = Math.max(1, Math.ceil(Math.sqrt(list.length)));
    list.forEach((grp, gi) => {
      const cx = (gi % cols) * cell + cell / 2;
      const cy = Math.floor(gi / cols) * cell + cell / 2;
      if (grp.hub) { grp.hub.x = cx; grp.hub.y = cy; }
      const n = grp.members.length;
      const R = Math.max(9, Math.min(0.42 * cell, 10 + 7 * Math.sqrt(Math.max(1, n))));
      grp.members.forEach((m, i) => {
        const ang = i * 2.399 + (grp.hub ? 0.4 : 0);
        const f = [0.775, 1.0, 1.225][i % 3];
        m.x = cx + Math.cos(ang) * R * f;
        m.y = cy + Math.sin(ang) * R * f;
      });
    });
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (const n of g.nodes) {
      x0 = Math.min(x0, n.x); y0 = Math.min(y0, n.y); x1 = Math.max(x1, n.x); y1 = Math.max(y1, n.y);
    }
    g.w = Math.max(1, x1 - x0);
    g.h = Math.max(1, y1 - y0);
    g.cx = (x0 + x1) / 2;
    g.cy = (y0 + y1) / 2;
  }

  const GraphFx = (() => {
    let g = null;
    let owner = null;
    let sel = null;
    let nbrs = new Set();
    const view = { scale: 1, ox: 0, oy: 0 };
    let cw = 1, ch = 1, dpr = 1;
    let raf = 0, t0 = 0, frames = 0, fpsAt = 0, fps = 0, drawSum = 0, drawMs = 0;
    let drag = null;
    let labelled = 0;
    let bound = false;
    const maps = new Map();
    const parts = () => ({ fx: $("graphFx"), canvas: $("gfxCanvas"), title: $("gfxTitle"), meta: $("gfxMeta") });
    const visible = () => { const fx = $("graphFx"); return !!fx && !fx.classList.contains("hidden"); };

    function ensureExtras() {
      const fx = $("graphFx");
      if (!fx) return;
      if (!$("gfxLegend")) {
        const lg = document.createElement("div");
        lg.id = "gfxLegend";
        lg.className = "gfx-legend";
        for (const [text, color] of LEGEND) {
          const item = document.createElement("span");
          const dot = document.createElement("i");
          dot.style.background = color;
          dot.style.color = color;
          item.appendChild(dot);
          item.appendChild(document.createTextNode(text));
          lg.appendChild(item);
        }
        fx.appendChild(lg);
      }
      if (!$("gfxCard")) {
        const card = document.createElement("div");
        card.id = "gfxCard";
        card.className = "gfx-card hidden";
        fx.appendChild(card);
      }
    }

    function toScreen(n) {
      n.sx = cw / 2 + (n.x - g.cx) * view.scale + view.ox;
      n.sy = ch / 2 + (n.y - g.cy) * view.scale + view.oy;
    }
    function fit() {
      if (!g) return;
      view.scale = Math.max(0.05, Math.min((cw - 70) / g.w, (ch - 70) / g.h, 3.2));
      view.ox = 0;
      view.oy = 0;
    }
    function zoomAt(factor, px, py) {
      if (!g) return;
      const next = clamp(view.scale * factor, 0.04, 8);
      const wx = (px - cw / 2 - view.ox) / view.scale;
      const wy = (py - ch / 2 - view.oy) / view.scale;
      view.ox = px - cw / 2 - wx * next;
      view.oy = py - ch / 2 - wy * next;
      view.scale = next;
    }
    function sizeCanvas() {
      const { fx, canvas } = parts();
      if (!fx || !canvas) return;
      cw = Math.max(1, fx.clientWidth);
      ch = Math.max(1, fx.clientHeight - 30);
      dpr = Math.min(2, W.devicePixelRatio || 1);
      canvas.width = Math.round(cw * dpr);
      canvas.height = Math.round(ch * dpr);
      canvas.style.width = cw + "px";
      canvas.style.height = ch + "px";
    }

    function hitNode(px, py) {
      if (!g) return null;
      const f = clamp(view.scale, 0.55, 1.6);
      for (let i = g.nodes.length - 1; i >= 0; i--) {
        const n = g.nodes[i];
        toScreen(n);
        const r = Math.max(5, (n.k === "file" ? 6 : 4) * f);
        const dx = n.sx - px;
        const dy = n.sy - py;
        if (dx * dx + dy * dy <= r * r) return n;
      }
      return null;
    }

    function select(n) {
      sel = n;
      nbrs = new Set();
      const card = $("gfxCard");
      if (!n) {
        if (card) card.classList.add("hidden");
        return;
      }
      for (const e of g.edges) {
        if (!e.a || !e.b) continue;
        if (e.a === n) nbrs.add(e.b);
        else if (e.b === n) nbrs.add(e.a);
      }
      if (!card) return;
      card.textContent = "";
      const b = document.createElement("b");
      b.textContent = n.label;
      card.appendChild(b);
      for (const line of [kindLabel(n.k), n.path]) {
        const d = document.createElement("div");
        d.textContent = line;
        card.appendChild(d);
      }
      const names = [...nbrs].map((x) => x.label);
      let links = "связей: " + names.length;
      if (names.length) links += " · " + names.slice(0, 8).join(", ") + (names.length > 8 ? " +" + (names.length - 8) : "");
      const d = document.createElement("div");
      d.className = "gfx-links";
      d.textContent = links;
      card.appendChild(d);
      card.classList.remove("hidden");
    }

    function draw(t) {
      const canvas = $("gfxCanvas");
      const c = canvas && canvas.getContext("2d");
      if (!c) return;
      c.setTransform(dpr, 0, 0, dpr, 0, 0);
      c.globalAlpha = 1;
      const bg = c.createLinearGradient(0, 0, cw, ch);
      bg.addColorStop(0, "#070d1c");
      bg.addColorStop(1, "#0b1224");
      c.fillStyle = bg;
      c.fillRect(0, 0, cw, ch);
      const step = 42 * clamp(view.scale, 0.5, 2);
      c.beginPath();
      for (let x = ((view.ox % step) + step) % step; x < cw; x += step) { c.moveTo(Math.floor(x) + 0.5, 0); c.lineTo(Math.floor(x) + 0.5, ch); }
      for (let y = ((view.oy % step) + step) % step; y < ch; y += step) { c.moveTo(0, Math.floor(y) + 0.5); c.lineTo(cw, Math.floor(y) + 0.5); }
      c.strokeStyle = "rgba(90,140,220,.055)";
      c.lineWidth = 1;
      c.stroke();

      for (const n of g.nodes) toScreen(n);
      // Edges, one path per colour; the selected node's edges on top, thicker.
      const byColor = new Map();
      const mine = [];
      for (const e of g.edges) {
        if (!e.a || !e.b) continue;
        if (sel && (e.a === sel || e.b === sel)) { mine.push(e); continue; }
        const col = EDGE_COLOR[e.kind] || EDGE_OTHER;
        let list = byColor.get(col);
        if (!list) byColor.set(col, (list = []));
        list.push(e);
      }
      c.lineWidth = 0.75;
      c.globalAlpha = sel ? 0.25 : 1;
      for (const [col, list] of byColor) {
        c.beginPath();
        for (const e of list) { c.moveTo(e.a.sx, e.a.sy); c.lineTo(e.b.sx, e.b.sy); }
        c.strokeStyle = col;
        c.stroke();
      }
      c.globalAlpha = 1;
      c.lineWidth = 1.6;
      for (const e of mine) {
        c.beginPath();
        c.moveTo(e.a.sx, e.a.sy);
        c.lineTo(e.b.sx, e.b.sy);
        c.strokeStyle = EDGE_COLOR[e.kind] || EDGE_OTHER;
        c.stroke();
      }
      // Pulses along the first 80 edges and the selected node's.
      c.beginPath();
      let i = 0;
      const pulse = (e) => {
        const f = (t * 0.00045 + i * 0.137) % 1;
        i++;
        const x = e.a.sx + (e.b.sx - e.a.sx) * f;
        const y = e.a.sy + (e.b.sy - e.a.sy) * f;
        c.moveTo(x + 1.15, y);
        c.arc(x, y, 1.15, 0, Math.PI * 2);
      };
      const first = g.edges.slice(0, 80);
      for (const e of first) if (e.a && e.b) pulse(e);
      for (const e of mine) if (!first.includes(e)) pulse(e);
      c.fillStyle = "rgba(160,225,255,.88)";
      c.fill();

      // Nodes: halo, glowing dot, label; one path per colour, glow and dimming, so that a
      // large graph costs a few fills rather than one per node.
      const f = clamp(view.scale, 0.55, 1.6);
      const allLabels = g.nodes.length < 120;
      labelled = 0;
      const fonts = [];
      const batches = new Map();
      for (const n of g.nodes) {
        let r = Math.max(2.2, (n.k === "file" ? 5.5 : CLASS_KINDS.has(n.k) ? 4.4 : 3.2) * f);
        if (n === sel) r *= 1.25;
        n.r = r;
        if (n.sx < -40 || n.sy < -40 || n.sx > cw + 40 || n.sy > ch + 40) continue;
        const lit = !sel || n === sel || nbrs.has(n);
        const glow = n === sel ? 18 : nbrs.has(n) ? 9 : 5;
        const key = n.color + "|" + glow + "|" + (lit ? 1 : 0);
        let b = batches.get(key);
        if (!b) batches.set(key, (b = { color: n.color, glow, lit, list: [] }));
        b.list.push(n);
        if (allLabels || n.k === "file" || CLASS_KINDS.has(n.k) || n === sel || nbrs.has(n)) fonts.push(n);
      }
      for (const b of batches.values()) {
        c.fillStyle = b.color;
        c.globalAlpha = b.lit ? 0.38 : 0.12;
        c.beginPath();
        for (const n of b.list) {
          const halo = 2.2 * n.r * (0.82 + 0.18 * Math.sin(t * 0.004 + n.label.length));
          c.moveTo(n.sx + halo, n.sy);
          c.arc(n.sx, n.sy, halo, 0, Math.PI * 2);
        }
        c.fill();
        c.globalAlpha = b.lit ? 1 : 0.16;
        c.shadowColor = b.color;
        c.shadowBlur = b.glow;
        c.beginPath();
        for (const n of b.list) {
          c.moveTo(n.sx + n.r, n.sy);
          c.arc(n.sx, n.sy, n.r, 0, Math.PI * 2);
        }
        c.fill();
        c.shadowBlur = 0;
      }
      c.fillStyle = "#dbe9ff";
      c.textBaseline = "alphabetic";
      let font = "";
      for (const n of fonts) {
        const want = (n.k === "file" ? "10px " : "9px ") + LABEL_FONT;
        if (want !== font) { c.font = want; font = want; }
        c.globalAlpha = !sel || n === sel || nbrs.has(n) ? 0.72 : 0.08;
        c.fillText(n.label.slice(0, 28), n.sx + n.r + 3, n.sy - 3);
        labelled++;
      }
      c.globalAlpha = 1;
    }

    function frame(now) {
      raf = 0;
      if (!g) return;
      if (owner !== W.__qyxChatViewToken) { hide(); return; }
      const d0 = W.performance.now();
      draw(now - t0);
      drawSum += W.performance.now() - d0;
      frames++;
      drawMs = drawSum / frames;
      if (frames % 24 === 0) {
        fps = fpsAt ? Math.round(24000 / Math.max(1, now - fpsAt)) : 0;
        fpsAt = now;
        const meta = $("gfxMeta");
        if (meta) meta.textContent = g.nodes.length + " nodes · " + g.edges.length + " edges · heartbeat live · " + fps + " fps";
      }
      raf = W.requestAnimationFrame(frame);
    }
    function stop() {
      if (raf) W.cancelAnimationFrame(raf);
      raf = 0;
      drag = null;
    }

    function bind() {
      if (bound) return;
      const { canvas } = parts();
      const close = $("gfxClose");
      if (!canvas) return;
      bound = true;
      if (close) {
        close.title = "Скрыть";
        close.addEventListener("click", () => hide());
      }
      const at = (e) => { const r = canvas.getBoundingClientRect(); return [e.clientX - r.left, e.clientY - r.top]; };
      canvas.addEventListener("wheel", (e) => {
        if (!g) return;
        e.preventDefault();
        const [x, y] = at(e);
        zoomAt(e.deltaY < 0 ? 1.16 : 1 / 1.16, x, y);
      }, { passive: false });
      canvas.addEventListener("mousedown", (e) => {
        if (!g) return;
        const [x, y] = at(e);
        const n = hitNode(x, y);
        if (n) select(n);
        else drag = { x: e.clientX, y: e.clientY, ox: view.ox, oy: view.oy };
      });
      canvas.addEventListener("mousemove", (e) => {
        if (!drag) return;
        view.ox = drag.ox + e.clientX - drag.x;
        view.oy = drag.oy + e.clientY - drag.y;
      });
      canvas.addEventListener("mouseup", () => { drag = null; });
      canvas.addEventListener("mouseleave", () => { drag = null; });
      // The overlay lies above everything: its Escape closes it and nothing else (no turn pause).
      document.addEventListener("keydown", (e) => {
        if (e.key !== "Escape" || !g || !visible()) return;
        e.preventDefault();
        e.stopImmediatePropagation();
        hide();
      }, true);
      W.addEventListener("resize", () => { if (g && visible()) { sizeCanvas(); fit(); } });
    }

    function open(graph, token) {
      const { fx, title, meta } = parts();
      if (!fx) return;
      bind();
      ensureExtras();
      stop();
      g = graph;
      owner = token;
      select(null);
      layoutGraph(g);
      if (title) title.textContent = g.title;
      if (meta) meta.textContent = g.nodes.length + " nodes · " + g.edges.length + " edges · heartbeat live";
      fx.classList.remove("hidden");
      fx.setAttribute("aria-hidden", "false");
      sizeCanvas();
      fit();
      t0 = W.performance.now();
      frames = 0;
      fpsAt = 0;
      drawSum = 0;
      drawMs = 0;
      raf = W.requestAnimationFrame(frame);
    }

    function hide() {
      stop();
      g = null;
      owner = null;
      sel = null;
      nbrs = new Set();
      const fx = $("graphFx");
      if (fx) {
        fx.classList.add("hidden");
        fx.setAttribute("aria-hidden", "true");
      }
      const card = $("gfxCard");
      if (card) card.classList.add("hidden");
    }

    // The project's map in place of a small graph: kept per project for a minute, asked once.
    async function projectMap(token) {
      const project = str(W.__qyxCurrentProject).trim().replace(/^"+|"+$/g, "").trim();
      if (!project) return;
      let kept = maps.get(project);
      if (!kept || Date.now() - kept.at >= MAP_KEEP_MS) {
        const ask = jfetch("/api/aoci/graph", { method: "POST", body: JSON.stringify({ project, mode: "map", limit: 120 }) })
          .then((j) => (j && j.ok && Array.isArray(j.nodes) && j.nodes.length ? buildGraph("aoci_graph", j) : null))
          .catch(() => null);
        kept = { at: Date.now(), graph: ask };
        maps.set(project, kept);
      }
      const mg = await kept.graph;
      if (!mg) {
        if (maps.get(project) === kept) maps.delete(project);
        return;
      }
      if (g && owner === token && token === W.__qyxChatViewToken) open(mg, token);
    }

    // show(tool, result, token) for a tool's result; show(graph, token) for a graph already made
    // of the same nodes and edges (the auto-retrieval line).
    function show(tool, result, token) {
      if (tool && typeof tool === "object") {
        token = result;
        result = tool;
        tool = "aoci_graph";
      }
      const current = W.__qyxChatViewToken;
      const tk = token === undefined || token === null ? current : token;
      if (tk !== current) return false;
      let res = result;
      if (typeof res === "string") {
        try { res = JSON.parse(res); } catch (e) { return false; }
      }
      const graph = buildGraph(str(tool), res);
      if (!graph) return false;
      open(graph, tk);
      if (tool === "aoci_graph" && !res.mode && graph.nodes.length < 40) projectMap(tk);
      return true;
    }

    // What the overlay holds now, for checks from outside.
    function peek() {
      return {
        open: !!g && visible(),
        running: !!raf,
        frames,
        fps,
        drawMs,
        title: g ? g.title : "",
        nodes: g ? g.nodes.map((n) => ({ id: n.id, label: n.label, kind: n.kind, path: n.path, x: n.sx, y: n.sy })) : [],
        edges: g ? g.edges.map((e) => ({ from: e.from, to: e.to, kind: e.kind })) : [],
        scale: view.scale,
        selected: sel ? sel.id : null,
        labelled,
      };
    }
    return { show, hide, peek, zoomAt };
  })();

  // ---------------------------------------------------------------- mermaid of a graph row
  function addGraphMermaid(row, res) {
    try {
      if (!row || row.dataset.graphMermaid === "1") return;
      if (row.dataset.name && row.dataset.name !== "aoci_graph") return;
      const nodes = res && Array.isArray(res.nodes) ? res.nodes : [];
      if (!nodes.length) return;
      const ids = new Map();
      const alias = new Map();
      const lines = ["graph LR"];
      const idOf = (key) => ids.get(key) || alias.get(key);
      for (const n of nodes) {
        if (!n || typeof n !== "object") continue;
        const key = str(n.path) || str(n.id) || "n" + ids.size;
        if (!ids.has(key)) {
          ids.set(key, "n" + ids.size);
          const text = key.replace(/["\r\n]/g, " ").slice(0, 42) || "?";
          lines.push("  " + ids.get(key) + '["' + text + '"]');
        }
        // An edge may name a node by its id while the key is its path.
        if (str(n.id) && !alias.has(str(n.id))) alias.set(str(n.id), ids.get(key));
      }
      for (const e of Array.isArray(res.edges) ? res.edges : []) {
        if (!e || typeof e !== "object") continue;
        const a = idOf(str(e.from));
        if (!a) continue;
        lines.push("  " + a + " --> " + (idOf(str(e.to)) || a));
      }
      const box = document.createElement("div");
      box.className = "graph-mermaid";
      const pre = document.createElement("pre");
      pre.className = "mermaid";
      pre.textContent = lines.join("\n");
      box.appendChild(pre);
      (row.querySelector(".tr-body") || row).appendChild(box);
      row.dataset.graphMermaid = "1";
      if (typeof W.renderMermaid === "function") Promise.resolve(W.renderMermaid(box)).catch(() => {});
    } catch (e) { /* the row stays as it is */ }
  }

  // ---------------------------------------------------------------- start
  Object.assign(W, {
    linkifyPaths, localPathFromHref, normalizeLocalPath, openLocalPath, openExternalUrl, isLocalApiBase, jfetch,
    initChatLinks, updPaint, checkUpdate, applyUpdate, compareVersions, addGraphMermaid, __qyxGraphFx: GraphFx,
  });
  function start() {
    initChatLinks();
    const chip = $("updChip");
    if (chip) chip.addEventListener("click", applyUpdate);
    checkUpdate();
    setInterval(() => { if (document.visibilityState === "visible") checkUpdate(); }, 60000);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
