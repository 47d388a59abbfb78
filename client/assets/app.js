// Vandrel page script: start-up, server access, themes and the Markdown pipeline. Panels of the
// chat (list, streaming, composer, tool rows) hang on the helpers published here.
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

  // ---------------------------------------------------------------- stubs of later panels
  // Named here so start-up can call them; each panel's own code replaces them.
  if (typeof window.linkifyPaths !== "function") window.linkifyPaths = function () {};
  if (typeof window.addGraphMermaid !== "function") window.addGraphMermaid = function () {};
  if (typeof window.__qyxLoadChats !== "function") window.__qyxLoadChats = function () {};
  function openChatById() {}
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
  const openChat = query.get("chat") || __boot.chat;
  if (openChat) setTimeout(() => window.__qyxOpenChat(openChat), 1200);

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
  if (typeof window.__qyxOpenChat !== "function") window.__qyxOpenChat = openChatById;
})();
