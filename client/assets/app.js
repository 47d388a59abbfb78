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
  window.fetch = function (input, init) {
    if (!requestUrl(input).includes("/api/")) return nativeFetch(input, init);
    const opts = Object.assign({}, init || {});
    const headers = new Headers(opts.headers || (input instanceof Request ? input.headers : undefined));
    headers.set("X-QYX-Client", CLIENT_ID);
    headers.set("X-QYX-Client-Name", CLIENT_NAME_HEADER);
    opts.headers = headers;
    return nativeFetch(input, opts);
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
      el.textContent = "сервер v" + (h.version ?? "") + " · " + (h.chats ?? 0) + " чатов · " +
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
  }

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
        MAX_RENDER_CHARS + " символов.</div>" +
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
    const r = stage.getBoundingClientRect();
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
    if (switched) {
      window.__qyxChatViewToken = (window.__qyxChatViewToken || 0) + 1;
      window.__qyxCurrentChatId = id;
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
      $("resume").classList.toggle("hidden", !(chat.pending || chat.can_resume));
      if (switched) scrollState.stick = true;
      renderMessages(msgs, chat.tool_events || []);
      markChatSeen(id, msgs.length);
      if (switched || scrollState.stick) settleBottom();
      markActiveRow();
      document.querySelectorAll('#chatList .item[data-id="' + CSS.escape(id) + '"] .dot.unread').forEach((d) => d.remove());
    } catch (e) {
      if (token === window.__qyxChatViewToken) toast("Не удалось открыть чат: " + errText(e));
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
    const count = el("span", "wc-count", "0 шагов");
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
    w.count.textContent = w.steps.length + " шагов";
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
    if (stage.kind === "semantic_recall_embedding_start" && stage.texts !== undefined) label += " (" + stage.texts + " фрагментов)";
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
    return '<div class="tool-code-head">' + esc(lang) + (n > 1 ? " · " + n + " строк" : "") + "</div>" +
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
    head(pre, "🔎 " + syms.length + " символов · " + byFile.size + " файлов" + (o.count !== undefined ? " · count: " + o.count : ""));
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
    head(pre, "🕸 AOCI graph · " + o.nodes.length + " узлов · " + o.edges.length + " рёбер" +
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
    head(pre, "🧠 " + r.length + " источников" + (o.chunks !== undefined ? " · чанков: " + o.chunks : "") + (o.layers !== undefined ? " · слоёв: " + (Array.isArray(o.layers) ? o.layers.length : o.layers) : ""));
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
    head(pre, "🌐 " + o.results.length + " источников");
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
    card.el.appendChild(el("div", "edits-head", "✎ Изменено " + card.files.size + " файлов +" + add + " −" + del));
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
    fmtTok: fmtTok, fmtDur: fmtDur, usdRate: usdRate, fmtTs: fmtTs, loadChats: loadChats, renderChats: renderChats,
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
  function openLocalPath() {}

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
      const t = $("themeSel");
      if (t) t.value = normTheme(lsGet("qyx.theme"));
      const f = $("fontSel");
      if (f) f.value = FONT_SIZES.includes(lsGet("qyx.font")) ? lsGet("qyx.font") : "14";
      const ff = $("fontFamilySel");
      if (ff) ff.value = Object.prototype.hasOwnProperty.call(FONT_FAMILIES, lsGet("qyx.fontFamily")) ? lsGet("qyx.fontFamily") : "system";
      const su = $("serverUrl");
      if (su) su.value = state.server;
      $("settingsModal").classList.remove("hidden");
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

    // Buttons inside rendered answers: the runner card, local paths, images.
    document.addEventListener("click", (e) => {
      const t = e.target instanceof Element ? e.target : null;
      if (!t) return;
      const card = t.closest(".html-runner");
      if (card) {
        if (t.closest(".html-runner-run")) return runHtmlCard(card);
        if (t.closest(".html-runner-rerun")) return runHtmlCard(card);
        if (t.closest(".html-runner-close")) return closeHtmlCard(card);
      }
      const a = t.closest("a");
      if (a && a.classList.contains("local-path")) {
        e.preventDefault();
        openLocalPath(a.dataset.openPath);
        return;
      }
      if (a && a.getAttribute("href") === "#") {
        e.preventDefault();
        return;
      }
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
  if (bootChat) setTimeout(() => { if (!state.current || state.current.id !== bootChat) window.__qyxOpenChat(bootChat); }, 1200);

  // Published for the page's other script body and for the panels built on this one.
  Object.assign(window, {
    $: $, esc: esc, escHtml: escHtml, api: api, md: md, fillMarkdown: fillMarkdown, flushMarkdown: flushMarkdown,
    appendMarkdown: appendMarkdown, highlight: highlight, renderMath: renderMath, renderMermaid: renderMermaid,
    ensureMermaid: ensureMermaid, openImageViewer: openImageViewer, copyText: copyText, applyTheme: applyTheme,
    applyFont: applyFont, applyFontFamily: applyFontFamily, navCollapseSet: navCollapseSet, setConn: setConn,
    loadConfig: loadConfig, loadHealth: loadHealth, registerClient: registerClient, reportClientError: reportClientError,
    diagLog: diagLog, loadCustomLlmProfile: loadCustomLlmProfile, rememberServer: rememberServer, fmtUptime: fmtUptime,
    CLIENT_ID: CLIENT_ID, CLIENT_NAME: CLIENT_NAME,
  });
  window.__qyxBoot = __boot;
})();
