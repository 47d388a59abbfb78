// The Markdown pipeline: code highlighting, local-path links, runner cards, math and the
// sanitised rendering of answers, whole or streamed.
import { escHtml, esc, fmtCount, lsGet } from "./core.js";
import { renderMermaid } from "./diagrams.js";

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

export { highlight, md, fillMarkdown, renderMath, flushMarkdown, appendMarkdown };
