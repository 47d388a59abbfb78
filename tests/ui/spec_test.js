// The spec window over a project folder's .qyx/spec through the server's spec routes: listing,
// opening, saving, creating, converging and the constitution, checked on disk.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");
const t = require("./lib/trace_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

// A chat on a fresh project folder and the page with the spec window open on it.
async function specPage(opts) {
  const o = opts || {};
  const project = fs.mkdtempSync(path.join(stack.root, "proj-"));
  if (o.prepare) o.prepare(path.join(project, ".qyx", "spec"));
  const c = await k.createChat(stack.srv, { title: "spec", project_path: project });
  let calls;
  const x = await k.openTurnPage(stack, { chat: c.id, route: async (p) => { calls = await t.routeSpec(p, { fail: o.fail }); } });
  await x.page.evaluate(() => window.openSpec());
  await x.page.waitForFunction(() => !document.getElementById("specModal").classList.contains("hidden") && document.getElementById("specList").textContent !== "…");
  return Object.assign(x, { project, spec: path.join(project, ".qyx", "spec"), calls: () => calls });
}
const editor = (page) => page.evaluate(() => ({
  hidden: document.getElementById("specEditor").classList.contains("hidden"),
  title: document.getElementById("specFileTitle").textContent,
  info: document.getElementById("specFileInfo").textContent,
  content: document.getElementById("specContent").value,
  focused: document.activeElement && document.activeElement.id,
}));
const waitEditor = (page, title) => page.waitForFunction((x) => document.getElementById("specFileTitle").textContent === x &&
  !document.getElementById("specEditor").classList.contains("hidden"), title);
const posts = (calls, p) => calls().filter((c) => c.method === "POST" && c.path === p);

describe("the spec window", () => {
  test("no chat or a chat without a project does not open the window", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await page.evaluate(() => window.openSpec());
    await k.waitToast(page, "У чата не выбран project_path");
    assert.ok(await page.$eval("#specModal", (m) => m.classList.contains("hidden")));
    await page.evaluate(() => { window.__qyxState.current = null; window.openSpec(); });
    await k.waitToast(page, "Откройте чат");
    await ctx.close();
  });

  test("an empty project: the empty line; Converge asks nothing; the constitution template saved creates the file", async () => {
    const { ctx, page, spec, calls } = await specPage();
    const s = await page.evaluate(() => ({ list: document.getElementById("specList").textContent, info: document.getElementById("specInfo").textContent,
      root: document.getElementById("specRoot").textContent, editorHidden: document.getElementById("specEditor").classList.contains("hidden") }));
    assert.deepEqual(s, { list: "Пусто — создайте Feature/Bug/Idea.", info: "0 артефактов · конституция: нет", root: spec, editorHidden: true });
    await page.click("#specConvergeBtn");
    await k.waitToast(page, "Нет spec-артефакта");
    assert.equal(posts(calls, "/api/spec/converge").length, 0);
    // Saving with nothing open names the missing file.
    await page.evaluate(() => window.specSave());
    await k.waitToast(page, "Выберите spec-файл");

    await page.click("#specConstitutionBtn");
    await waitEditor(page, "constitution.md");
    const e = await editor(page);
    assert.equal(e.content, "# Constitution\n\n## Core principles\n\n## Quality gates\n");
    assert.equal(e.content.split("\n").length, 6);
    assert.equal(e.info, "принципы проекта");
    await page.fill("#specContent", e.content + "- тесты зелёные\n");
    await page.click("#specSave");
    await k.waitToast(page, "Конституция сохранена");
    assert.equal(fs.readFileSync(path.join(spec, "constitution.md"), "utf8"), e.content + "- тесты зелёные\n");
    await page.waitForFunction(() => document.getElementById("specInfo").textContent.endsWith("есть"));
    // A backdrop click leaves the window open; Escape closes it.
    await page.mouse.click(3, 3);
    assert.equal(await page.$eval("#specModal", (m) => m.classList.contains("hidden")), false);
    await page.keyboard.press("Escape");
    assert.equal(await page.$eval("#specModal", (m) => m.classList.contains("hidden")), true);
    await ctx.close();
  });

  test("＋ Feature with the description cancelled creates the folder and opens spec.md; Converge opens converge.md", async () => {
    const { ctx, page, project, spec, calls } = await specPage();
    await t.answerPrompts(page, ["Login page", null]);
    await page.click("#specNewFeature");
    await waitEditor(page, "login-page / spec.md");
    assert.deepEqual(await page.evaluate(() => window.__prompts), ["Название фичи:", "Короткое описание (необязательно):"]);
    assert.deepEqual(posts(calls, "/api/spec/create").map((c) => c.body), [{ project, kind: "feature", title: "Login page", description: "" }]);
    assert.ok(fs.statSync(path.join(spec, "login-page")).isDirectory());
    const e = await editor(page);
    assert.equal(e.content, fs.readFileSync(path.join(spec, "login-page", "spec.md"), "utf8"));
    assert.equal(e.info, e.content.length + " симв");
    assert.equal(e.focused, "specContent");
    await k.waitToast(page, "Создано: login-page");
    const row = await page.$eval("#specList .spec-item", (r) => r.textContent);
    // The template's two acceptance criteria, not its two requirements as well.
    assert.match(row, /^login-page · \S+acceptance 0\/2 · tasks 0\/2/);
    assert.deepEqual(await page.$$eval("#specList .spec-file", (b) => b.map((x) => x.textContent)), ["spec", "plan", "tasks"]);
    await page.screenshot({ path: t.shot("spec-window.png") });

    // A cancelled title creates nothing; bug and idea ask their own questions.
    await t.answerPrompts(page, [null, "  "]);
    await page.click("#specNewBug");
    await page.click("#specNewIdea");
    assert.deepEqual(await page.evaluate(() => window.__prompts), ["Название бага:", "Идея:"]);
    assert.equal(posts(calls, "/api/spec/create").length, 1);

    // The real route judges the files: every box of spec.md and tasks.md ticked converges.
    for (const f of ["spec.md", "tasks.md"]) {
      const file = path.join(spec, "login-page", f);
      fs.writeFileSync(file, fs.readFileSync(file, "utf8").replaceAll("- [ ]", "- [x]"));
    }
    await page.click("#specConvergeBtn");
    await waitEditor(page, "login-page / converge.md");
    await k.waitToast(page, "Converge: converged");
    assert.deepEqual(posts(calls, "/api/spec/converge").map((c) => c.body), [{ project, slug: "login-page", commands: [] }]);
    const report = fs.readFileSync(path.join(spec, "login-page", "converge.md"), "utf8");
    assert.match(report, /- Acceptance: 2\/2\n- Tasks: 2\/2\n- Commands: 0\n- Verdict: \*\*converged\*\*\n/);
    assert.equal((await editor(page)).content, report);
    await page.waitForFunction(() => document.querySelector("#specList .spec-item").textContent.includes("✓ converged"));
    await ctx.close();
  });

  test("rows open their files; a refused save keeps the text; a failed read is a toast", async () => {
    const prepare = (spec) => {
      fs.mkdirSync(path.join(spec, "empty-one"), { recursive: true });
      fs.mkdirSync(path.join(spec, "two"), { recursive: true });
      fs.writeFileSync(path.join(spec, "two", "plan.md"), "# План <img src=x onerror=alert(1)>\n");
      fs.writeFileSync(path.join(spec, "two", "tasks.md"), "- [x] a\n- [ ] b\n");
    };
    const { ctx, page, project, spec, calls } = await specPage({ prepare, fail: { "/api/spec/write": [500, "нет места"] } });
    assert.equal(await page.$eval("#specInfo", (e) => e.textContent), "2 артефакта · конституция: нет");
    // A row without files asks for spec.md, which is not there: the read's error as a toast.
    await page.click("#specList .spec-item:first-child .spec-item-title");
    await k.waitToast(page, "Spec: read: ");
    assert.deepEqual(calls().filter((c) => c.path === "/api/spec/read").map((c) => c.query), [{ project, slug: "empty-one", file: "spec.md" }]);
    // The row of "two" opens its first file; its tasks button opens tasks.md.
    await page.click("#specList .spec-item:nth-child(2) .spec-item-title");
    await waitEditor(page, "two / plan.md");
    assert.equal((await editor(page)).content, "# План <img src=x onerror=alert(1)>\n");
    assert.equal(await page.$$eval("#specList img", (x) => x.length), 0);
    await page.click("#specList .spec-item:nth-child(2) .spec-file:nth-child(2)");
    await waitEditor(page, "two / tasks.md");
    assert.ok((await page.$eval("#specList .spec-item:nth-child(2)", (r) => r.textContent)).includes("tasks 1/2"));
    await page.fill("#specContent", "- [x] a\n- [x] b\n");
    await page.click("#specSave");
    await k.waitToast(page, "Ошибка: нет места");
    assert.equal((await editor(page)).content, "- [x] a\n- [x] b\n");
    assert.equal(fs.readFileSync(path.join(spec, "two", "tasks.md"), "utf8"), "- [x] a\n- [ ] b\n");
    assert.deepEqual(posts(calls, "/api/spec/write").map((c) => c.body), [{ project, slug: "two", file: "tasks.md", content: "- [x] a\n- [x] b\n" }]);
    await ctx.close();
  });
});
