// The composer: the input, drafts, attachments, skills, slash commands, the palette and logs, the
// send button and its modes.
import { $, W, late, curId, lsSet, lsDel, lsGet, toast, state, errText, el, failureText, enc, api,
  chatPath, post } from "./kit.js";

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
// Whether `node` lies inside one of the highlight's elements of the field `e`.
function insideMark(e, node) {
  for (let n = node; n && n !== e; n = n.parentNode) if (n.nodeType === 1) return true;
  return false;
}
function insertMdText(text) {
  const e = inputEl();
  if (!e) return;
  e.focus();
  const t = String(text).replace(/\r\n?/g, "\n");
  const sel = window.getSelection();
  if (!sel.rangeCount || !e.contains(sel.getRangeAt(0).startContainer)) setCaret(e, e.value.length);
  const r = sel.getRangeAt(0);
  if (insideMark(e, r.startContainer) || insideMark(e, r.endContainer)) {
    // Inside a highlighted line a break put into the DOM ends up in the line's element, where
    // a line break at its end is no caret place: the next keys land before it ("# Titlebody").
    // The text is put into the value instead and the field drawn again, caret after it.
    const at = (node, offset) => readField(e, { node, offset }).caret;
    const cur = e.value;
    let start = at(r.startContainer, r.startOffset);
    let end = at(r.endContainer, r.endOffset);
    if (start < 0) start = cur.length;
    if (end < start) end = start;
    e.value = cur.slice(0, start) + t + cur.slice(end);
    setCaret(e, start + t.length);
    markEmpty(e);
    keepCaretVisible(e);
    scheduleDraft();
    return;
  }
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
    late.send();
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
  ["Очередь промптов", () => late.openQueue()],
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
  if ((id && late.streamOf(id)) || state.streaming || (c && c.active)) return "stop";
  if (c && late.canContinue(c)) return "resume";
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

function setCmdSel(v) { cmdSel = v; }

export { inputEl, inputValue, setInputValue, renderMdInput, insertMdText, scheduleDraft,
  setupMdInput, toggleSuper, toggleYolo, addFiles, saveDraft, draftKey, restoreDraft,
  docxToMarkdown, pdfToMarkdown, renderAttach, loadSkillSuggestions, renderSkillChips,
  toggleChatSkill, runSlash, COMMANDS, openLogs, cmdSel, cmdMatches, renderCmdList, runCmd, openCmd,
  mainMode, refreshSendButton, cycleSendMode, setCmdSel };
