// The update chip: its three shown states, the version compare, installing with its confirm,
// the restart, failures, and the polling. The update routes answer in their documented shapes.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");
const { answerRoute, until, closeContext } = require("./lib/links_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

// A page whose update routes answer from `st` (status) and `apply`/`restart` (functions).
async function open(st, opts) {
  const o = opts || {};
  const ctx = await h.newContext(stack.browser);
  const page = await ctx.newPage();
  const routes = { status: st, apply: () => ({ json: { status: "applied", version: st.version } }), restart: () => ({ json: { ok: true } }) };
  routes.statusSeen = await answerRoute(page, /\/api\/update\/status$/, () => ({ json: routes.status }));
  routes.applySeen = await answerRoute(page, /\/api\/update\/apply$/, () => routes.apply());
  routes.restartSeen = await answerRoute(page, /\/api\/update\/restart$/, () => routes.restart());
  await h.openPage(ctx, stack.ui, stack.srv, { page, clock: o.clock });
  await page.waitForFunction(() => typeof window.updPaint === "function");
  await page.evaluate(() => { window.__toasts = []; window.toast = (t, ms) => window.__toasts.push([t, ms]); });
  return { ctx, page, routes };
}
const chip = (page) => page.evaluate(() => {
  const c = document.getElementById("updChip");
  return {
    shown: !c.classList.contains("hidden"), busy: c.classList.contains("busy"), done: c.classList.contains("done"),
    disabled: c.disabled, label: document.getElementById("updVer").textContent, title: c.title,
  };
});
const toasts = (page) => page.evaluate(() => window.__toasts);
const READY = { status: "ready_to_install", version: "0.3.61", current: "0.3.60", size_bytes: 12897485, notes: "Исправления.\n" + "x".repeat(500) };

describe("update chip", () => {
  test("versions compare as three numbers", async () => {
    const { ctx, page } = await open({ status: "idle" });
    const rows = [["v0.3.61", "0.3.60", 1], ["0.3", "0.3.0", 0], ["V1.0.0", "0.99.99", 1], ["0.3.9", "0.3.10", -1], ["junk", "0", 0],
      ["", "0.0.0", 0], ["0.3.60.7", "0.3.60", 0], ["0.3.x", "0.3.0", 0], ["1.2.3-rc1", "1.2.3", 0]];
    const got = await page.evaluate((r) => r.map(([a, b]) => compareVersions(a, b)), rows);
    assert.deepEqual(got, rows.map((r) => r[2]));
    await closeContext(ctx);
  });

  test("each status paints its label and title; an update not newer than the running one hides the chip", async () => {
    const { ctx, page, routes } = await open(READY);
    await until(async () => (await chip(page)).shown, "chip shown");
    assert.deepEqual(await chip(page), {
      shown: true, busy: true, done: false, disabled: false, label: "v0.3.61 — установить",
      title: "Обновление 0.3.61 · 12.3 МБ скачано и проверено.\n" + READY.notes.slice(0, 400) + "\nНажмите, чтобы подтвердить установку.",
    });
    await page.screenshot({ path: h.screenshotPath("../31/update-chip-ready.png"), clip: { x: 0, y: 0, width: 1280, height: 90 } });

    const paint = async (st) => { routes.status = st; await page.evaluate(() => checkUpdate()); return chip(page); };
    assert.deepEqual(await paint({ status: "update_available", version: "0.3.61", current: "0.3.60" }), {
      shown: true, busy: false, done: false, disabled: true, label: "v0.3.61 — загрузка",
      title: "Обновление 0.3.61 найдено; скачивание и проверка SHA-256 идут автоматически.",
    });
    await page.screenshot({ path: h.screenshotPath("../31/update-chip-downloading.png"), clip: { x: 0, y: 0, width: 1280, height: 90 } });
    assert.deepEqual(await paint({ status: "applied", version: "0.3.61", restart_requested_at: 1767000000 }), {
      shown: true, busy: false, done: true, disabled: true, label: "v0.3.61 — перезапуск",
      title: "Обновление 0.3.61 установлено; клиент перезапускается.",
    });
    await page.screenshot({ path: h.screenshotPath("../31/update-chip-applied.png"), clip: { x: 0, y: 0, width: 1280, height: 90 } });
    // Without a size or notes the title is short.
    assert.equal((await paint({ status: "ready_to_install", version: "0.3.62" })).title, "Обновление 0.3.62 скачано и проверено.\nНажмите, чтобы подтвердить установку.");
    for (const st of [{ status: "ready_to_install", version: "0.3.59", current: "0.3.60" }, { status: "applied", version: "0.3.60", current: "0.3.60" },
      { status: "idle" }, { status: "up_to_date", version: "0.3.61" }]) {
      assert.deepEqual(await paint(st), { shown: false, busy: false, done: false, disabled: false, label: "", title: "" }, JSON.stringify(st));
    }
    await page.screenshot({ path: h.screenshotPath("../31/update-chip-hidden.png"), clip: { x: 0, y: 0, width: 1280, height: 90 } });
    await closeContext(ctx);
  });

  test("a click before the download installs nothing; a refused confirm is logged and installs nothing", async () => {
    const { ctx, page, routes } = await open({ status: "idle" });
    await until(() => routes.statusSeen.length, "status read");
    await page.evaluate(() => document.getElementById("updChip").click());
    assert.deepEqual(await toasts(page), [["Обновление ещё не скачано. Подождите проверки.", 6000]]);

    routes.status = READY;
    await page.evaluate(() => checkUpdate());
    const dialogs = [];
    page.once("dialog", (d) => { dialogs.push([d.type(), d.message()]); d.dismiss(); });
    await page.click("#updChip");
    await until(() => stack.ui.clientLog().includes("INFO update install cancelled by user"), "cancel logged");
    assert.deepEqual(dialogs, [["confirm", "Установить обновление 0.3.61?\nКлиент будет перезапущен. Несохранённый ввод в формах может быть потерян."]]);
    assert.equal(routes.applySeen.length, 0);
    assert.equal((await chip(page)).label, "v0.3.61 — установить");
    await closeContext(ctx);
  });

  test("consent installs, then asks for the restart; a refused restart says so and is offered again", async () => {
    const { ctx, page, routes } = await open(READY);
    await until(async () => (await chip(page)).shown, "chip shown");
    routes.restart = () => ({ json: { error: "qyx-client не найден рядом с сервером", ok: false } });
    page.once("dialog", (d) => d.accept());
    await page.click("#updChip");
    await until(() => routes.restartSeen.length, "restart asked");
    assert.deepEqual(routes.applySeen.map((r) => [r.method, r.body]), [["POST", {}]]);
    assert.deepEqual(routes.restartSeen.map((r) => [r.method, r.body]), [["POST", {}]]);
    await until(async () => (await chip(page)).label === "v0.3.61 — перезапустить", "refusal shown");
    assert.deepEqual(await chip(page), { shown: true, busy: false, done: true, disabled: false, label: "v0.3.61 — перезапустить",
      title: "Обновление 0.3.61 установлено, но перезапуск отклонён: qyx-client не найден рядом с сервером.\nНажмите, чтобы повторить перезапуск." });
    assert.deepEqual(await toasts(page), [["Обновление 0.3.61 установлено. Перезапуск…", 7000],
      ["Перезапуск отклонён: qyx-client не найден рядом с сервером. Нажмите на значок обновления, чтобы повторить.", 7000]]);
    await page.screenshot({ path: h.screenshotPath("update-chip-restart-refused.png"), clip: { x: 0, y: 0, width: 1280, height: 90 } });
    await until(() => stack.ui.clientLog().includes('WARN update restart refused: {"error":"qyx-client не найден рядом с сервером","ok":false}'), "refusal logged");
    assert.ok(stack.ui.clientLog().includes("INFO update install confirmed by user version=0.3.61"));

    // A second click asks for the restart again, and nothing is installed again; accepted, the
    // chip waits for the restart.
    routes.restart = () => ({ json: { restarting: true } });
    routes.status = { status: "applied", version: "0.3.61", current: "0.3.60" };
    await page.click("#updChip");
    await until(() => routes.restartSeen.length === 2, "restart asked again");
    await until(async () => (await chip(page)).label === "v0.3.61 — перезапуск", "restart under way");
    assert.equal(routes.applySeen.length, 1);
    assert.equal((await chip(page)).disabled, true);
    await closeContext(ctx);
  });

  test("after a reload the chip says what waits and what failed: a refused restart is offered again, a refused later install is named", async () => {
    const applied = { status: "applied", version: "0.3.61", current: "0.3.60" };
    const { ctx, page, routes } = await open(Object.assign({ restart_error: "qyx-client не найден рядом с сервером", restart_requested_at: 1767000000 }, applied));
    await until(async () => (await chip(page)).shown, "chip shown");
    assert.deepEqual(await chip(page), { shown: true, busy: false, done: true, disabled: false, label: "v0.3.61 — перезапустить",
      title: "Обновление 0.3.61 установлено, но перезапуск отклонён: qyx-client не найден рядом с сервером.\nНажмите, чтобы повторить перезапуск." });
    await page.screenshot({ path: h.screenshotPath("update-chip-restart-refused-after-reload.png"), clip: { x: 0, y: 0, width: 1280, height: 90 } });
    await page.click("#updChip");
    await until(() => routes.restartSeen.length === 1, "restart asked again");
    assert.equal(routes.applySeen.length, 0);
    await until(async () => (await chip(page)).label === "v0.3.61 — перезапуск", "restart under way");

    const paint = async (st) => { routes.status = st; await page.evaluate(() => checkUpdate()); return chip(page); };
    // Installed, the restart never asked for (the page went away in between): offered.
    const never = await paint(applied);
    assert.deepEqual([never.label, never.disabled, never.title], ["v0.3.61 — перезапустить", false,
      "Обновление 0.3.61 установлено; перезапуск ещё не запрошен.\nНажмите, чтобы перезапустить."]);
    // A later install was refused while this one waits for its restart under way.
    const later = await paint(Object.assign({ error: "SHA-256 пакета не совпал; установка отменена", restart_requested_at: 1767000000 }, applied));
    assert.deepEqual([later.label, later.disabled, later.title], ["v0.3.61 — перезапуск", true,
      "Обновление 0.3.61 установлено; клиент перезапускается.\nПоследняя попытка установки не удалась: SHA-256 пакета не совпал; установка отменена"]);
    // An error without its reason still shows the mark.
    assert.deepEqual(await paint({ status: "error", error: "", current: "0.3.60" }), { shown: true, busy: false, done: false, disabled: true, label: "!",
      title: "Проверка обновления не удалась: причина не указана" });
    await closeContext(ctx);
  });

  test("a failed check is a quiet mark with its reason; no reachable update source shows nothing", async () => {
    const { ctx, page, routes } = await open({ status: "error", error: "подпись манифеста недействительна", source_unreachable: false, current: "0.3.60" });
    await until(async () => (await chip(page)).shown, "mark shown");
    assert.deepEqual(await chip(page), { shown: true, busy: false, done: false, disabled: true, label: "!",
      title: "Проверка обновления не удалась: подпись манифеста недействительна" });
    assert.equal(await page.evaluate(() => document.getElementById("updChip").classList.contains("failed")), true);
    await page.screenshot({ path: h.screenshotPath("update-chip-check-failed.png"), clip: { x: 0, y: 0, width: 1280, height: 90 } });
    routes.status = { status: "error", error: "манифест: Couldn't connect to server", source_unreachable: true, current: "0.3.60" };
    await page.evaluate(() => checkUpdate());
    await until(async () => !(await chip(page)).shown, "mark hidden");
    routes.status = READY;
    await page.evaluate(() => checkUpdate());
    await until(async () => (await chip(page)).label === "v0.3.61 — установить", "offer shown");
    assert.equal(await page.evaluate(() => document.getElementById("updChip").classList.contains("failed")), false);
    await closeContext(ctx);
  });

  test("a failed install shows why and leaves the chip usable", async () => {
    const { ctx, page, routes } = await open(READY);
    await until(async () => (await chip(page)).shown, "chip shown");
    page.on("dialog", (d) => d.accept());
    // The server answers with an error of its own.
    routes.apply = () => ({ json: { error: "staged file missing" } });
    await page.click("#updChip");
    await until(async () => (await toasts(page)).length, "error toast");
    assert.deepEqual(await toasts(page), [["Обновление не применено: staged file missing", 7000]]);
    const c0 = await chip(page);
    assert.deepEqual([c0.shown, c0.disabled, c0.label], [true, false, "v0.3.61 — установить"]);
    // The request itself fails.
    routes.apply = () => ({ status: 500, text: "swap failed" });
    await page.click("#updChip");
    await until(async () => (await toasts(page)).length === 2, "failure toast");
    assert.deepEqual((await toasts(page))[1], ["Обновление не применено: HTTP 500", 7000]);
    const c = await chip(page);
    assert.deepEqual([c.shown, c.busy, c.disabled, c.label], [true, false, false, "v0.3.61 — установить"]);
    await until(() => stack.ui.clientLog().includes("ERROR update apply failed: HTTP 500"), "failure logged");
    assert.equal(routes.restartSeen.length, 0);
    assert.equal(routes.applySeen.length, 2);
    await closeContext(ctx);
  });

  test("a rolled-back release is said once, and the connection notice names it", async () => {
    const { ctx, page, routes } = await open({ status: "up_to_date", current: "0.3.60", rolled_back_from: "" });
    await until(() => routes.statusSeen.length, "first read");
    routes.status = { status: "up_to_date", current: "0.3.60", rolled_back_from: "0.3.62" };
    await page.evaluate(() => checkUpdate());
    await until(async () => (await toasts(page)).length, "rollback toast");
    assert.deepEqual(await toasts(page), [["Обновление v0.3.62 откачено: новая версия не запустилась; работает v0.3.60.", 12000]]);
    await page.evaluate(() => checkUpdate());
    await until(() => routes.statusSeen.length >= 3, "read again");
    assert.equal((await toasts(page)).length, 1);
    // The connection notice, once the server is gone.
    await page.route(/\/api\/chats(\?.*)?$/, (r) => r.abort());
    await page.evaluate(() => window.loadChats(true));
    await page.waitForFunction(() => (document.getElementById("chatList").textContent || "").includes("Нет связи с сервером"));
    assert.match(await page.evaluate(() => document.getElementById("chatList").textContent),
      /Обновление v0\.3\.62 откачено: новая версия не запустилась\./);
    await closeContext(ctx);
  });

  test("the status is read at start and then every 60 s, only while the page is visible", async () => {
    const { ctx, page, routes } = await open({ status: "idle" }, { clock: true });
    await page.clock.runFor(500);
    await until(() => routes.statusSeen.length === 1, "first read");
    await page.clock.runFor(59000);
    await page.waitForTimeout(200);
    assert.equal(routes.statusSeen.length, 1);
    await page.clock.runFor(1000);
    await until(() => routes.statusSeen.length === 2, "second read");
    await page.evaluate(() => Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" }));
    await page.clock.runFor(180000);
    await page.waitForTimeout(300);
    assert.equal(routes.statusSeen.length, 2);
    await page.evaluate(() => Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" }));
    await page.clock.runFor(60000);
    await until(() => routes.statusSeen.length === 3, "read again when visible");
    await closeContext(ctx);
  });
});

// The real routes: a release served and signed here, staged by the server's own check, installed
// on consent into a copy of the server. Only the restart's success stays a stand-in above: the
// real helper would end this test's own programs.
describe("update chip on the real routes", () => {
  const http = require("node:http");
  const fs = require("node:fs");
  const path = require("node:path");
  const { execFileSync } = require("node:child_process");
  let real;
  let release;
  let app;

  // The release server: fixed bodies by path, and the paths asked for.
  function startRelease(bodies) {
    const seen = [];
    const srv = http.createServer((req, res) => {
      seen.push(req.url);
      const body = bodies[req.url];
      res.writeHead(body === undefined ? 404 : 200);
      res.end(body === undefined ? "" : body);
    });
    return new Promise((ok) => srv.listen(0, "127.0.0.1", () => ok({
      base: "http://127.0.0.1:" + srv.address().port, seen, close: () => new Promise((done) => srv.close(done)),
    })));
  }
  // A manifest signed by the build's test key through the openssl program.
  function signedManifest(dir, latest) {
    const payload = JSON.stringify({ latest });
    const key = path.join(path.dirname(path.dirname(h.SERVER_BIN)), "update-signing-key.pem");
    fs.writeFileSync(path.join(dir, "payload.bin"), payload);
    execFileSync("openssl", ["pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", path.join(dir, "payload.bin"), "-out", path.join(dir, "sig.bin")]);
    return JSON.stringify({ schema: "qyx-update-v1", key_id: "qyx-release-v1", payload: Buffer.from(payload).toString("base64"),
      sig: fs.readFileSync(path.join(dir, "sig.bin")).toString("base64") });
  }

  before(async () => {
    const work = fs.mkdtempSync(path.join(require("node:os").tmpdir(), "upd-release-"));
    fs.mkdirSync(path.join(work, "pkg"));
    fs.writeFileSync(path.join(work, "pkg", "qyx-server"), "new server 0.3.61");
    execFileSync("zip", ["-q", path.join(work, "pkg.zip"), "qyx-server"], { cwd: path.join(work, "pkg") });
    const zip = fs.readFileSync(path.join(work, "pkg.zip"));
    const sha256 = require("node:crypto").createHash("sha256").update(zip).digest("hex");
    const bodies = { "/download/pkg-0.3.61.zip": zip };
    bodies["/download/stable.json"] = signedManifest(work, { version: "0.3.61", sha256, download_url: "/download/pkg-0.3.61.zip", size_bytes: zip.length });
    fs.rmSync(work, { recursive: true, force: true });
    release = await startRelease(bodies);
    real = await h.startStack({
      serverEnv: { QYX_PORTAL_URL: release.base, QYX_SERVICES: "0", QYX_SELF_HEAL: "0", QYX_EMBED_WORKER: "0" },
      // A stripped copy in an install folder of its own: the apply replaces it.
      serverBin: (root) => {
        app = path.join(root, "app");
        fs.mkdirSync(app);
        execFileSync("strip", ["-o", path.join(app, "qyx-server"), h.SERVER_BIN]);
        return path.join(app, "qyx-server");
      },
    });
  });
  after(async () => {
    if (real) await real.stop();
    if (release) await release.close();
  });

  test("the staged release is shown, consent installs it, and the restart with no client beside the server is refused", async () => {
    const checked = await (await fetch(real.srv.url + "/api/update/check", { method: "POST", body: "{}" })).json();
    assert.equal(checked.status, "ready_to_install", JSON.stringify(checked));
    const ctx = await h.newContext(real.browser);
    const page = await ctx.newPage();
    await h.openPage(ctx, real.ui, real.srv, { page });
    await page.waitForFunction(() => typeof window.updPaint === "function");
    await page.evaluate(() => { window.__toasts = []; window.toast = (t, ms) => window.__toasts.push([t, ms]); });
    await page.evaluate(() => checkUpdate());
    await until(async () => (await chip(page)).label === "v0.3.61 — установить", "chip shows the staged release");

    page.once("dialog", (d) => d.accept());
    await page.click("#updChip");
    await until(() => real.ui.clientLog().includes("WARN update restart refused: "), "restart refused");
    assert.ok(real.ui.clientLog().includes('WARN update restart refused: {"error":"qyx-client не найден рядом с сервером","ok":false}'),
      real.ui.clientLog().split("\n").filter((l) => l.includes("restart refused")).join("\n"));
    await until(async () => (await chip(page)).label === "v0.3.61 — перезапустить", "refusal shown on the chip");
    assert.deepEqual((await toasts(page))[0], ["Обновление 0.3.61 установлено. Перезапуск…", 7000]);
    assert.equal(fs.readFileSync(path.join(app, "qyx-server"), "utf8"), "new server 0.3.61");
    assert.ok(fs.existsSync(path.join(app, "qyx-server.old")));
    assert.equal(release.seen.filter((u) => u === "/download/pkg-0.3.61.zip").length, 1);
    // A second consent finds nothing staged: the server says so and nothing is installed again.
    const again = await (await fetch(real.srv.url + "/api/update/apply", { method: "POST", body: "{}" })).json();
    assert.deepEqual(again, { error: "обновление ещё не скачано; дождитесь загрузки", status: "error" });
    await closeContext(ctx);
  });
});
