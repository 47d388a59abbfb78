// The file explorer of the settings window.
import { lsGet, $, enc, errText, lsSet, el, toast } from "./kit.js";
import { local, failed, answerText, jsonError, localDo } from "./local_api.js";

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
  // A link is listed as what it points to, marked as a link; a dangling one only as a link.
  const row = el("div", "fs-row" + (e.is_dir ? " dir" : "") + (e.is_link ? " link" : "") + (e.dangling ? " dangling" : ""));
  row.dataset.i = String(i);
  row.appendChild(el("span", "fs-name", e.name));
  if (e.is_link) {
    row.title = (e.dangling ? "Ссылка никуда не ведёт: " : "Ссылка на ") + String(e.target ?? "");
    row.appendChild(el("span", "fs-target", "→ " + String(e.target ?? "")));
  }
  if (e.dangling) row.appendChild(el("span", "fs-size", "ссылка"));
  else if (!e.is_dir) row.appendChild(el("span", "fs-size", fmtSize(e.size)));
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
  if (e.dangling) toast("Ссылка никуда не ведёт: " + String(e.target ?? ""));
  else if (e.is_dir) fsLoad(e.path);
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

export { ROOT, fsEntries, fsLoad, fsOpen, fmtSize, renderFsRows, fsClick, previewFile, fsSave, fsMk,
  fsRename, fsDelete, fsUp };
