// The file explorer of the settings window over a temporary folder, through the client's real
// local file API: listing and filter, editor and save, image and text preview, create, rename,
// delete, going up, and listing failures.
"use strict";
const { describe, test, before, after, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const k = require("./lib/settings_kit");

const NOTES = "первая строка\n";
const NOTES_SIZE = Buffer.byteLength(NOTES) + " Б";
// The page's own 256 × 256 icon: a real PNG to preview.
const PNG = fs.readFileSync(path.join(h.SOURCE_DIR, "client/assets/app_icon.png"));

let stack;
let dir;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });
beforeEach(() => {
  dir = fs.mkdtempSync(path.join(stack.root, "files-"));
  fs.mkdirSync(path.join(dir, "sub"));
  fs.writeFileSync(path.join(dir, "notes.txt"), NOTES);
  fs.writeFileSync(path.join(dir, "shot.PNG"), PNG);
  fs.writeFileSync(path.join(dir, "b.md"), "x".repeat(2048));
});

const rows = (page) => page.evaluate(() => [...document.querySelectorAll("#fsList .fs-row")]
  .map((r) => getComputedStyle(r, "::before").content.replace(/"/g, "") + r.textContent));
const row = (page, name) => page.locator("#fsList .fs-row", { has: page.locator(".fs-name", { hasText: new RegExp("^" + name.replace(/\./g, "\\.") + "$") }) });
async function openFiles(opts) {
  const o = opts || {};
  const r = await k.openSettingsPage(stack, { storage: Object.assign({ "qyx.fsPath": dir }, o.storage || {}) });
  await r.page.evaluate(() => openFiles());
  await r.page.waitForFunction(() => document.querySelectorAll("#fsList .fs-row").length > 0 || /Ошибка|Пусто/.test(document.getElementById("fsList").textContent));
  return r;
}
// The local file requests the page makes, as "METHOD path body".
function recordLocal(page) {
  const calls = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/local/") && u.pathname !== "/api/local/clientlog") calls.push(r.method() + " " + u.pathname + (r.postData() ? " " + r.postData() : ""));
  });
  return calls;
}

describe("listing", () => {
  test("folders first, sizes, count; the filter redraws without a request", async () => {
    const { ctx, page } = await openFiles();
    assert.deepEqual(await rows(page), ["📁sub", "📄b.md2.0 КБ", "📄notes.txt" + NOTES_SIZE, "📄shot.PNG5.1 КБ"]);
    assert.equal(await k.text(page, "fsInfo"), "4 объекта");
    assert.equal(await page.inputValue("#fsPath"), dir);
    const calls = recordLocal(page);
    await page.fill("#fsFilter", "  NOTES ");
    assert.deepEqual(await rows(page), ["📄notes.txt" + NOTES_SIZE]);
    await page.fill("#fsFilter", "zzz");
    assert.equal(await k.text(page, "fsList"), "Ничего не найдено");
    await page.fill("#fsFilter", "");
    assert.equal((await rows(page)).length, 4);
    assert.deepEqual(calls, []);
    await ctx.close();
  });

  test("an empty folder, a folder entered, going up, and the root staying the root", async () => {
    const { ctx, page } = await openFiles();
    await row(page, "sub").click();
    await page.waitForFunction((d) => document.getElementById("fsPath").value === d, path.join(dir, "sub"));
    assert.equal(await k.text(page, "fsList"), "Пусто");
    assert.equal(await page.evaluate(() => localStorage.getItem("qyx.fsPath")), path.join(dir, "sub"));
    await page.click("#fsUp");
    await page.waitForFunction((d) => document.getElementById("fsPath").value === d, dir);
    await page.fill("#fsPath", "/");
    await page.press("#fsPath", "Enter");
    await page.waitForFunction(() => document.getElementById("fsPath").value === "/" && document.querySelectorAll("#fsList .fs-row").length > 0);
    await page.click("#fsUp");
    await page.waitForFunction(() => document.getElementById("fsInfo").textContent !== "");
    assert.equal(await page.inputValue("#fsPath"), "/");
    // "↑" from the root lists the root again: wait for that listing, not the one it replaces.
    await page.waitForFunction(() => [...document.querySelectorAll("#fsList .fs-row")].some((r) => r.textContent.includes("tmp")), null, { timeout: 20000 });
    assert.ok((await rows(page)).includes("📁tmp"));
    await ctx.close();
  });

  test("links: to a folder it lists and opens as one, to a file as that file, a dangling one as a link", async () => {
    fs.symlinkSync(path.join(dir, "sub"), path.join(dir, "to-sub"));
    fs.symlinkSync("notes.txt", path.join(dir, "to-notes"));
    fs.symlinkSync("gone/away", path.join(dir, "dangling"));
    fs.writeFileSync(path.join(dir, "sub", "inner.txt"), "in");
    const { ctx, page } = await openFiles();
    assert.deepEqual(await rows(page), ["📁sub", "📁to-sub→ " + path.join(dir, "sub"), "📄b.md2.0 КБ", "🔗dangling→ gone/awayссылка",
      "📄notes.txt" + NOTES_SIZE, "📄shot.PNG5.1 КБ", "📄to-notes→ notes.txt" + NOTES_SIZE]);
    assert.equal(await row(page, "dangling").getAttribute("title"), "Ссылка никуда не ведёт: gone/away");
    await row(page, "dangling").click();
    await k.waitToast(page, "Ссылка никуда не ведёт: gone/away");
    await row(page, "to-notes").click();
    await page.waitForFunction(() => document.getElementById("fsEdit").value === "первая строка\n");
    await row(page, "to-sub").click();
    await page.waitForFunction((d) => document.getElementById("fsPath").value === d, path.join(dir, "to-sub"));
    assert.deepEqual(await rows(page), ["📄inner.txt2 Б"]);
    await ctx.close();
  });

  test("without a stored folder the root is listed; a failed listing shows the client's text", async () => {
    const { ctx, page } = await openFiles({ storage: { "qyx.fsPath": "" } });
    assert.equal(await page.getAttribute("#fsPath", "placeholder"), "/");
    assert.equal(await page.inputValue("#fsPath"), "/");
    const before_ = await rows(page);
    await page.fill("#fsPath", path.join(dir, "missing"));
    await page.click("#fsGo");
    await page.waitForFunction(() => document.getElementById("fsList").textContent.startsWith("Ошибка"));
    assert.match(await k.text(page, "fsList"), /^Ошибка: .*No such file or directory.*\(os error 2\)$/);
    // The current folder stays what it was.
    assert.equal(await page.evaluate(() => localStorage.getItem("qyx.fsPath")), "/");
    await page.fill("#fsFilter", "t");
    assert.ok((await rows(page)).every((r) => before_.includes(r)));
    await ctx.close();
  });
});

describe("editor and preview", () => {
  test("open a text file, preview a .PNG, save: the text file is written, the image untouched", async () => {
    const { ctx, page } = await openFiles();
    await row(page, "notes.txt").click();
    await page.waitForFunction(() => !document.getElementById("fsEdit").classList.contains("hidden"));
    assert.equal(await page.inputValue("#fsEdit"), "первая строка\n");
    assert.equal(await k.text(page, "fsSelInfo"), path.join(dir, "notes.txt") + " · " + NOTES_SIZE);
    await page.fill("#fsEdit", "новый текст\n");
    await row(page, "shot.PNG").click();
    await page.waitForFunction(() => !document.getElementById("fileModal").classList.contains("hidden"));
    assert.equal(await k.text(page, "fileTitle"), "shot.PNG");
    assert.equal(await page.getAttribute("#fileBody img", "src"), "data:image/png;base64," + PNG.toString("base64"));
    assert.equal(await page.isVisible("#fsEdit"), true);
    await page.waitForFunction(() => { const i = document.querySelector("#fileBody img"); return i && i.complete; });
    await page.screenshot({ path: h.screenshotPath("../30/explorer-preview.png") });
    await page.click("#fileClose");
    assert.equal(await page.isVisible("#fileModal"), false);
    await page.click("#fsSave");
    assert.equal(await k.waitToast(page, "Сохранено: "), "Сохранено: 22 байта");
    assert.equal(fs.readFileSync(path.join(dir, "notes.txt"), "utf8"), "новый текст\n");
    assert.deepEqual(fs.readFileSync(path.join(dir, "shot.PNG")), PNG);
    await page.screenshot({ path: h.screenshotPath("../30/settings-files.png") });
    await ctx.close();
  });

  test("a large text preview says it is cut; a failed preview or open is a toast", async () => {
    fs.writeFileSync(path.join(dir, "big.log"), "я".repeat(200001));
    const { ctx, page } = await openFiles();
    await page.evaluate((p) => previewFile(p), path.join(dir, "big.log"));
    await page.waitForFunction(() => !document.getElementById("fileModal").classList.contains("hidden"));
    assert.equal(await k.text(page, "fileTitle"), path.join(dir, "big.log"));
    assert.equal(await page.textContent("#fileBody .hint"), "390.6 КБ · показаны первые 200k символов");
    assert.equal((await page.textContent("#fileBody pre")).length, 200000);
    // The backdrop closes it.
    await page.mouse.click(3, 3);
    assert.equal(await page.isVisible("#fileModal"), false);
    await page.evaluate((p) => previewFile(p), path.join(dir, "gone.txt"));
    assert.match(await k.waitToast(page, "Превью: "), /^Превью: .*\(os error 2\)$/);
    fs.writeFileSync(path.join(dir, "bin.dat"), Buffer.from([0xff, 0xfe, 0x00]));
    await page.evaluate(() => fsLoad(localStorage.getItem("qyx.fsPath")));
    await row(page, "bin.dat").click();
    assert.equal(await k.waitToast(page, "Не открыть файл: "), "Не открыть файл: binary file (not UTF-8)");
    assert.equal(await page.isVisible("#fsEdit"), false);
    await ctx.close();
  });
});

describe("create, rename, delete", () => {
  test("＋ файл and ＋ папка; an existing name is refused, nothing overwritten", async () => {
    const { ctx, page } = await openFiles();
    const calls = recordLocal(page);
    page.answers.push("notes.txt");
    await page.click("#fsNewFile");
    assert.equal(await k.waitToast(page, "Файл уже существует"), "Файл уже существует");
    // A name the shown listing does not have yet, made meanwhile by someone else.
    fs.writeFileSync(path.join(dir, "late.txt"), "keep");
    page.answers.push("late.txt");
    await page.click("#fsNewFile");
    await page.waitForFunction(() => window.__toasts.filter((t) => t === "Файл уже существует").length === 2);
    page.answers.push("sub/inner.txt");
    fs.writeFileSync(path.join(dir, "sub", "inner.txt"), "keep too");
    await page.click("#fsNewFile");
    await page.waitForFunction(() => window.__toasts.filter((t) => t === "Файл уже существует").length === 3);
    assert.equal(fs.readFileSync(path.join(dir, "notes.txt"), "utf8"), "первая строка\n");
    assert.equal(fs.readFileSync(path.join(dir, "late.txt"), "utf8"), "keep");
    assert.equal(fs.readFileSync(path.join(dir, "sub", "inner.txt"), "utf8"), "keep too");
    assert.ok(!calls.some((c) => c.startsWith("POST /api/local/file")), calls.join("\n"));
    page.answers.push("fresh.txt", "newdir", null);
    await page.click("#fsNewFile");
    await page.waitForFunction(() => [...document.querySelectorAll("#fsList .fs-name")].some((n) => n.textContent === "fresh.txt"));
    await page.click("#fsNewDir");
    await page.waitForFunction(() => [...document.querySelectorAll("#fsList .fs-name")].some((n) => n.textContent === "newdir"));
    await page.click("#fsNewFile");
    assert.equal(fs.readFileSync(path.join(dir, "fresh.txt"), "utf8"), "");
    assert.ok(fs.statSync(path.join(dir, "newdir")).isDirectory());
    assert.deepEqual(page.dialogs.slice(-3), ["Имя нового файла:", "Имя новой папки:", "Имя нового файла:"]);
    await ctx.close();
  });

  test("rename: nothing selected, the same name, an existing name, then a real rename the editor follows", async () => {
    const { ctx, page } = await openFiles();
    const calls = recordLocal(page);
    await page.click("#fsRename");
    assert.equal(await k.waitToast(page, "Выберите"), "Выберите файл или папку в списке");
    await row(page, "notes.txt").click();
    await page.waitForFunction(() => !document.getElementById("fsEdit").classList.contains("hidden"));
    page.answers.push(true);
    await page.click("#fsRename");
    page.answers.push("b.md");
    await page.click("#fsRename");
    assert.equal(await k.waitToast(page, "Файл уже существует"), "Файл уже существует");
    assert.ok(!calls.some((c) => c.startsWith("POST /api/local/rename")), calls.join("\n"));
    assert.equal(fs.readFileSync(path.join(dir, "b.md"), "utf8"), "x".repeat(2048));
    page.answers.push("renamed.txt");
    await page.click("#fsRename");
    assert.equal(await k.waitToast(page, "Переименовано: "), "Переименовано: renamed.txt");
    assert.ok(calls.includes("POST /api/local/rename " + JSON.stringify({ from: path.join(dir, "notes.txt"), to: path.join(dir, "renamed.txt") })));
    await page.waitForFunction(() => [...document.querySelectorAll("#fsList .fs-name")].some((n) => n.textContent === "renamed.txt"));
    assert.deepEqual(page.dialogs, ["Новое имя:", "Новое имя:", "Новое имя:"]);
    await page.fill("#fsEdit", "после переименования");
    await page.click("#fsSave");
    await k.waitToast(page, "Сохранено: ");
    assert.equal(fs.readFileSync(path.join(dir, "renamed.txt"), "utf8"), "после переименования");
    assert.equal(fs.existsSync(path.join(dir, "notes.txt")), false);
    // The selection was cleared.
    await page.click("#fsRename");
    await page.waitForFunction(() => window.__toasts.filter((t) => t === "Выберите файл или папку в списке").length === 2);
    await ctx.close();
  });

  test("delete asks, removes a folder with its content, clears the editor; a failure is named", async () => {
    fs.writeFileSync(path.join(dir, "sub", "deep.txt"), "d");
    const { ctx, page } = await openFiles();
    await page.click("#fsDel");
    assert.equal(await k.waitToast(page, "Выберите"), "Выберите файл или папку");
    await row(page, "notes.txt").click();
    await page.waitForFunction(() => !document.getElementById("fsEdit").classList.contains("hidden"));
    // A click on a folder selects it and enters it.
    await row(page, "sub").click();
    await page.waitForFunction((d) => document.getElementById("fsPath").value === d, path.join(dir, "sub"));
    page.answers.push(false);
    await page.click("#fsDel");
    assert.equal(page.dialogs.pop(), "Удалить «" + path.join(dir, "sub") + "»?");
    assert.ok(fs.existsSync(path.join(dir, "sub", "deep.txt")));
    page.answers.push(true);
    await page.click("#fsDel");
    // The folder shown was the one deleted: its parent is shown instead.
    await page.waitForFunction((d) => document.getElementById("fsPath").value === d && document.querySelectorAll("#fsList .fs-row").length === 3, dir);
    assert.equal(fs.existsSync(path.join(dir, "sub")), false);
    assert.equal(await page.isVisible("#fsEdit"), false);
    assert.equal(await page.isVisible("#fsSaveRow"), false);
    await row(page, "notes.txt").click();
    await page.waitForFunction(() => !document.getElementById("fsEdit").classList.contains("hidden"));
    fs.rmSync(path.join(dir, "notes.txt"));
    page.answers.push(true);
    await page.click("#fsDel");
    assert.match(await k.waitToast(page, "Ошибка удаления: "), /^Ошибка удаления: .*\(os error 2\)$/);
    await ctx.close();
  });
});

test("fmtSize", async () => {
  const { ctx, page } = await k.openSettingsPage(stack);
  const cases = [[undefined, ""], [0, ""], [1, "1 Б"], [1023, "1023 Б"], [1024, "1.0 КБ"], [1536, "1.5 КБ"], [1048575, "1024.0 КБ"], [1048576, "1.0 МБ"], [5 * 1048576 + 104858, "5.1 МБ"]];
  assert.deepEqual(await page.evaluate((cs) => cs.map(([n]) => fmtSize(n)), cases), cases.map((c) => c[1]));
  await ctx.close();
});
