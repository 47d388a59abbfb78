// The settings window: its tabs and per-tab loading, the server pane with the access token, the
// settings file and imports, the theme pane's switches and the local tools pane with the command
// runner.
import { kit as K, $, panes, W, errText, lsSet, state, toast, api, el, lsGet, post, enc } from "./kit.js";
import { local, failed, answerText } from "./local_api.js";
import { commandView } from "./tool_rows.js";
import { notJsonText } from "./core.js";
import { fsEntries, fsClick, renderFsRows, fsUp, fsLoad, ROOT, fsSave, fsMk, fsRename, fsDelete,
  fsOpen, previewFile, fmtSize } from "./explorer.js";

const TABS = ["server", "llm", "theme", "tools", "files", "mcp", "plugins", "skills", "services", "archive"];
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
// The UI address is the one the client listens on, as its local API reports it: bound to
// loopback, the GUI is not served to the network, and the hint says so.
async function fillPortHints() {
  const sp = $("hintServerPort");
  const server = urlPort(state.server);
  if (sp && server) sp.textContent = server;
  const ui = $("hintUiBind");
  const where = $("hintUiWhere");
  if (!ui || !where) return;
  ui.textContent = "…";
  let bind = "";
  try {
    const a = await local("/api/local/info");
    if (!failed(a) && a.json && typeof a.json.bind === "string") bind = a.json.bind;
  } catch (e) { bind = ""; }
  // Without an answer: the address this page came from, which the client surely listens on.
  if (!bind) bind = location.host;
  const loopback = /^(127\.|\[::1\]|localhost)/.test(bind);
  where.textContent = loopback ? "только на этом ПК" : "по сети";
  ui.textContent = bind;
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
    let o;
    try { o = JSON.parse(await file.text()); } catch (e) { toast("Импорт: " + notJsonText(file, e, "«Экспорт настроек»")); return; }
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
// A command's result as the tool rows' command view draws it ("✓ exit 0" or "✗ exit 3" and its
// streams); a run that gave no exit code (a time-out, a failed start) shows its error marked
// failed. Anything else is shown as text.
function showOut(v) {
  const out = $("execOut");
  out.textContent = "";
  const res = v && typeof v === "object" ? v : null;
  const failedRun = !!res && (res.ok === false || (res.code !== undefined && Number(res.code) !== 0));
  out.classList.toggle("failed", failedRun);
  if (res && res.code !== undefined && res.code !== null) {
    commandView(out, res);
    if (present(res.error)) out.appendChild(el("div", "ln-err", "Ошибка: " + res.error));
    return;
  }
  out.textContent = (failedRun ? "✗ " : "") + outText(v);
}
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
