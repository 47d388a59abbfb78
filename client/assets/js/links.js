// Path and web links in rendered text: the server requests behind them, paths, linking, opening
// and clicks.
import { kit as K, W } from "./kit.js";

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

export { toast, clientLog, clamp, str, errMsg, jfetch, localPathFromHref, normalizeLocalPath,
  linkifyPaths, openLocalPath, isLocalApiBase, openExternalUrl, initChatLinks };
