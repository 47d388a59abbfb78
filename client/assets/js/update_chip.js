// The update chip: the check for a newer version and its applying.
import { $, W, state, lsGet, lsSet } from "./kit.js";
import { str, jfetch, toast, clientLog, errMsg } from "./links.js";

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
// Why the server refused the restart after an install (null while none was refused): the chip
// says so and offers the restart again.
let restartRefused = null;

// Why the restart after an install was refused: this page's own request, else what the server
// kept from the last request (a page loaded later); null while none was refused.
function refusedRestart(s) {
  if (restartRefused !== null) return restartRefused;
  return str(s.restart_error) ? str(s.restart_error) : null;
}
const offersRestart = (s) => !!s && s.status === "applied" && (refusedRestart(s) !== null || !Number(s.restart_requested_at));

function updPaint(st) {
  const chip = $("updChip");
  const label = $("updVer");
  if (!chip) return;
  chip.classList.add("upd-chip");
  const s = st && typeof st === "object" ? st : {};
  const v = str(s.version);
  const set = (shown, busy, done, disabled, text, title, failed) => {
    chip.classList.toggle("hidden", !shown);
    chip.classList.toggle("busy", busy);
    chip.classList.toggle("done", done);
    chip.classList.toggle("failed", !!failed);
    chip.disabled = disabled;
    if (label) label.textContent = text;
    chip.title = title;
  };
  // A failed check is a quiet mark with its reason on hover; no update source at all is no failure.
  if (s.status === "error" && !s.source_unreachable) {
    return set(true, false, false, true, "!", "Проверка обновления не удалась: " + (str(s.error) || "причина не указана"), true);
  }
  if (v && str(s.current) && !isNewer(v, s.current)) return set(false, false, false, false, "", "");
  if (s.status === "ready_to_install") {
    const size = Number(s.size_bytes);
    let title = "Обновление " + v + (size > 0 ? " · " + (size / 1048576).toFixed(1) + " МБ" : "") + " скачано и проверено.";
    if (s.notes) title += "\n" + str(s.notes).slice(0, 400);
    title += "\nНажмите, чтобы подтвердить установку.";
    return set(true, true, false, false, "v" + v + " — установить", title);
  }
  // A later install that failed is said beside the one still waiting for its restart.
  const failedLater = s.status === "applied" && str(s.error) ? "\nПоследняя попытка установки не удалась: " + str(s.error) : "";
  const refused = s.status === "applied" ? refusedRestart(s) : null;
  if (refused !== null) {
    return set(true, false, true, false, "v" + v + " — перезапустить",
      "Обновление " + v + " установлено, но перезапуск отклонён" + (refused ? ": " + refused : "") + "." + failedLater + "\nНажмите, чтобы повторить перезапуск.");
  }
  if (s.status === "applied" && !Number(s.restart_requested_at)) {
    return set(true, false, true, false, "v" + v + " — перезапустить",
      "Обновление " + v + " установлено; перезапуск ещё не запрошен." + failedLater + "\nНажмите, чтобы перезапустить.");
  }
  if (s.status === "applied") return set(true, false, true, true, "v" + v + " — перезапуск", "Обновление " + v + " установлено; клиент перезапускается." + failedLater);
  if (s.status === "update_available") {
    return set(true, false, false, true, "v" + v + " — загрузка", "Обновление " + v + " найдено; скачивание и проверка SHA-256 идут автоматически.");
  }
  set(false, false, false, false, "", "");
}

// A release that could not start was rolled back (by the server or by the client that starts
// it): said once per version, and kept for the connection notice.
function noteRollback(st) {
  const v = str(st && st.rolled_back_from);
  if (!v) return;
  state.updateRolledBack = { version: v, current: str(st.current) };
  if (lsGet("qyx.updRolledBackNoted") === v) return;
  lsSet("qyx.updRolledBackNoted", v);
  toast(rollbackText(state.updateRolledBack), 12000);
}
function rollbackText(rb) {
  return "Обновление v" + rb.version + " откачено: новая версия не запустилась" + (rb.current ? "; работает v" + rb.current : "") + ".";
}

async function checkUpdate() {
  try {
    updStatus = await jfetch("/api/update/status");
    noteRollback(updStatus);
    updPaint(updStatus);
  } catch (e) { /* the next poll tries again */ }
}

// Asks the server for the restart after an install; a refusal is kept for the chip to show.
async function requestRestart() {
  let refused = null;
  try {
    const rr = await jfetch("/api/update/restart", { method: "POST", body: "{}" });
    if (rr && rr.ok === false) {
      clientLog("WARN", "update restart refused: " + JSON.stringify(rr));
      refused = str(rr.error);
    }
  } catch (e) {
    clientLog("WARN", "update restart request failed: " + errMsg(e));
    refused = errMsg(e);
  }
  restartRefused = refused;
  // The server keeps the same answer in its status; the chip follows it at once.
  if (updStatus && typeof updStatus === "object") {
    updStatus = Object.assign({}, updStatus, refused !== null
      ? { restart_error: refused }
      : { restart_error: "", restart_requested_at: Math.floor(Date.now() / 1000) });
  }
  if (refused !== null) toast("Перезапуск отклонён: " + (refused || "без причины") + ". Нажмите на значок обновления, чтобы повторить.", 7000);
  updPaint(updStatus);
}

async function applyUpdate() {
  const chip = $("updChip");
  if (!chip || chip.disabled) return;
  const st = updStatus || {};
  if (offersRestart(st)) {
    chip.disabled = true;
    const label = $("updVer");
    if (label) label.textContent = "перезапуск…";
    await requestRestart();
    return;
  }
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
    restartRefused = null;
    updPaint(r);
    await requestRestart();
    return;
  }
  if (r.error) toast("Обновление не применено: " + str(r.error), 7000);
  // An answer without a status of its own leaves the chip as the last check saw it.
  updStatus = UPD_SHOWN.includes(r.status) ? r : Object.assign({}, updStatus, { error: r.error });
  updPaint(updStatus);
}

export { compareVersions, updPaint, checkUpdate, applyUpdate };
