// The update chip: the check for a newer version and its applying.
import { $, W } from "./kit.js";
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

export { compareVersions, updPaint, checkUpdate, applyUpdate };
