// The settings pane of LLM profiles against the live profile routes: defaults and bounds at
// saving, the probed context, test, local and automatic detection, refused store writes, and
// keys that never come back to the page.
"use strict";
const fs = require("fs");
const path = require("path");
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const k = require("./lib/turn_kit");
const p = require("./lib/params_kit");

const { KEY_KEPT } = p;
let stack;
before(async () => {
  // The server's local LLM is the fake one, so "Локальная Qwen" finds it.
  stack = await p.startStack({ serverEnv: (llm) => ({ QYX_LOCAL_LLM: llm.base }) });
  await p.saveProfile(stack.srv, { name: "loc", apiBase: stack.llm.base, model: "m-one", maxContextTokens: 131072 });
});
after(async () => { if (stack) await stack.stop(); });

async function openPane(opts) {
  const o = await k.openTurnPage(stack, opts || {});
  await o.page.evaluate(() => window.openSettings("llm"));
  await o.page.waitForSelector("#llmProfiles .llm-row");
  return o;
}
const rowTexts = (page) => page.$$eval("#llmProfiles .llm-row", (rs) => rs.map((r) => [...r.querySelectorAll(".llm-row-name, .hint, button")].map((e) => e.textContent).join(" ")));
const stored = async (name) => (await p.storedProfiles(stack.srv)).profiles.find((x) => x.name === name);
async function fillEditor(page, fields) {
  for (const [id, v] of Object.entries(fields)) await page.fill("#" + id, v);
}

test("saving takes defaults and bounds; the probed context shows in the list and the field and is saved back", async () => {
  const { ctx, page } = await openPane();
  const rows = await rowTexts(page);
  assert.ok(rows[0].startsWith("● loc " + stack.llm.base + " · m-one · ctx 65536 · T 0.6"), rows[0]);
  assert.ok(rows[0].endsWith("активен"), rows[0]);
  assert.equal(await p.value(page, "lpCtx"), "65536");
  await page.click("#lpSave");
  await k.waitToast(page, "Профиль сохранён: loc");
  assert.equal((await stored("loc")).maxContextTokens, 65536);

  const cases = [
    { ctx: "100", max: "", temp: "", want: { maxContextTokens: 1024, maxTokens: 4096, temperature: 0.6 } },
    { ctx: "abc", max: "7.4", temp: "0,2", want: { maxContextTokens: 131072, maxTokens: 7, temperature: 0.2 } },
    { ctx: "", max: "0", temp: "x", want: { maxContextTokens: 131072, maxTokens: 1, temperature: 0.6 } },
  ];
  for (const cs of cases) {
    await page.click("#llmNew");
    await fillEditor(page, { lpName: "tbl", lpBase: "https://api.example.invalid/v1", lpCtx: cs.ctx, lpMax: cs.max, lpTemp: cs.temp, lpTopP: "", lpRatio: "" });
    await page.click("#lpSave");
    await k.waitToast(page, "Профиль сохранён: tbl");
    const s = await stored("tbl");
    assert.deepEqual({ maxContextTokens: s.maxContextTokens, maxTokens: s.maxTokens, temperature: s.temperature }, cs.want, JSON.stringify(cs));
    // The model of the endpoint in use (the environment's, the server's default model).
    assert.deepEqual([s.topP, s.compactRatio, s.model], [1, 0.6, "deepseek-flash"]);
  }
  // The editor stays on the profile just saved, the list shows both.
  assert.equal(await p.value(page, "lpName"), "tbl");
  assert.deepEqual((await rowTexts(page)).map((r) => r.split(" ").slice(0, 2).join(" ")), ["● loc", "○ tbl"]);
  await page.screenshot({ path: p.shot("settings-llm.png") });
  await k.srvCall(stack.srv, "DELETE", "/api/llm/profiles/tbl");
  await ctx.close();
});

test("the settings have a tab for the pane; it names the endpoint in use and its source; a new profile starts from it", async () => {
  const { ctx, page } = await k.openTurnPage(stack, {});
  await page.evaluate(() => window.openSettings("server"));
  await page.click('#settingsModal .settings-tabs .tab[data-tab="llm"]');
  await page.waitForSelector("#pane-llm:not(.hidden) #llmProfiles .llm-row");
  await page.waitForFunction(() => document.getElementById("llmInUse").textContent.includes("окружения"));
  const inUse = await page.$eval("#llmInUse", (b) => b.textContent);
  assert.equal(inUse, stack.llm.base + " · deepseek-flash · ctx 131072" + "из переменных окружения (QYX_LLM_API_BASE, QYX_LLM_MODEL, QYX_LLM_API_KEY)");
  await page.click("#llmNew");
  const fields = await page.evaluate(() => ["lpName", "lpBase", "lpModel", "lpCtx"].map((id) => document.getElementById(id).value));
  assert.deepEqual(fields, ["", stack.llm.base, "deepseek-flash", "131072"]);
  // Filled, the generation fields still say what they are.
  const labels = await page.$$eval("#llmEditor .fld", (fs) => fs.map((f) => f.querySelector("span").textContent + "=" + f.querySelector("input").value));
  assert.deepEqual(labels, ["apiKey=", "maxContextTokens=131072", "temperature=1", "maxTokens=100000", "topP=1", "compactRatio=0.8"]);
  await page.screenshot({ path: p.shot("llm-pane-in-use.png") });
  await ctx.close();
});

test("test with a blank name asks with null; local Qwen fills the preset; detection without a candidate keeps a typed name", async (t) => {
  const { ctx, page } = await openPane();
  const tests = p.recordBodies(page, /^\/api\/llm\/test$/);
  await page.fill("#lpName", "");
  await page.click("#llmTestBtn");
  await p.waitText(page, "llmLocalInfo", "OK: ");
  assert.deepEqual(tests.map((x) => x.body), [{ name: null }]);
  assert.equal(await p.text(page, "llmLocalInfo"), "OK: m-one, m-two, m-three");

  await page.click("#llmLocalBtn");
  await k.waitToast(page, "Локальная Qwen доступна — профиль подставлен, нажмите «Сохранить»");
  const editor = await page.evaluate(() => ["lpName", "lpBase", "lpModel", "lpCtx", "lpTemp", "lpMax", "lpTopP", "lpRatio", "lpKey"].map((id) => document.getElementById(id).value));
  assert.deepEqual(editor, ["Qwen (local)", stack.llm.base, "m-one", "65536", "1", "100000", "1", "0.8", ""]);
  assert.equal(await p.text(page, "llmLocalInfo"), "локальная LLM: " + stack.llm.base + " · m-one");

  const taken = [];
  for (const port of [8080, 11434, 1234]) if (!(await p.portFree(port))) taken.push(port);
  if (taken.length) {
    t.diagnostic("detection case skipped: loopback ports in use: " + taken.join(", "));
  } else {
    await page.fill("#lpName", "Мой");
    await page.fill("#lpBase", "http://keep/v1");
    await page.click("#llmDetect");
    await p.waitText(page, "llmLocalInfo", "Ошибка: ");
    assert.equal(await p.text(page, "llmLocalInfo"), "Ошибка: локальный/облачный LLM не найден");
    assert.deepEqual([await p.value(page, "lpName"), await p.value(page, "lpBase")], ["Мой", "http://keep/v1"]);
  }
  await ctx.close();
});

test("a store that refuses the write: save, delete and activate show the server's text, nothing is reported done", async (t) => {
  await p.saveProfile(stack.srv, { name: "keep-b", apiBase: "https://b.example.invalid/v1", model: "m-b" });
  const { ctx, page } = await openPane();
  await page.evaluate(() => { window.confirm = () => true; });
  // The folder of the profile store is the one that holds its file.
  const dataDir = path.dirname([path.join(stack.root, "h", "data"), path.join(stack.root, "d")].map((d) => path.join(d, "llm_profiles.json")).find((f) => fs.existsSync(f)));
  const folder = p.closeFolder(dataDir);
  try {
    if (!folder.closed) {
      t.skip("this file system lets every folder be written");
      await ctx.close();
      return;
    }
    await page.click("#lpSave");
    await p.waitText(page, "lpInfo", "Ошибка: ");
    assert.ok((await p.text(page, "lpInfo")).includes("llm_profiles.json"), await p.text(page, "lpInfo"));

    await page.click("#lpDelete");
    const del = await k.waitToast(page, "Удаление: ");
    assert.ok(del.includes("llm_profiles.json") && !del.includes("Удалён: "), del);

    await page.click('#llmProfiles .llm-row[data-name="keep-b"] .llm-activate');
    const act = await k.waitToast(page, "Профиль: ");
    assert.ok(act.includes("llm_profiles.json") && !act.startsWith("Активный профиль: "), act);
  } finally {
    folder.open();
  }
  const store = await p.storedProfiles(stack.srv);
  assert.deepEqual([store.active, store.profiles.map((x) => x.name)], ["loc", ["loc", "keep-b"]]);
  // Once the folder takes writes again both go through.
  await page.click('#llmProfiles .llm-row[data-name="keep-b"]');
  await page.click("#lpDelete");
  await k.waitToast(page, "Удалён: keep-b");
  assert.deepEqual((await p.storedProfiles(stack.srv)).profiles.map((x) => x.name), ["loc"]);
  await ctx.close();
});

test("a stored key never comes back: no answer, field or storage holds it; the placeholder says it is kept", async () => {
  const secret = "sk-secret-42";
  const { ctx, page } = await openPane();
  const leaks = [];
  page.on("response", async (r) => {
    if (!r.url().startsWith(stack.srv.url)) return;
    try { if ((await r.text()).includes(secret)) leaks.push(r.url()); } catch (e) { /* no body */ }
  });
  await page.click("#llmNew");
  await fillEditor(page, { lpName: "keyed", lpBase: stack.llm.base, lpModel: "m-two", lpKey: secret });
  await page.click("#lpSave");
  await k.waitToast(page, "Профиль сохранён: keyed");
  await page.waitForFunction(() => document.getElementById("lpName").value === "keyed" && document.getElementById("lpKey").placeholder !== "apiKey");
  assert.equal(await p.value(page, "lpKey"), "");
  assert.equal(await page.$eval("#lpKey", (f) => f.placeholder), KEY_KEPT);
  // Saved again with the field empty, the server keeps the key and tests with it.
  await page.fill("#lpTemp", "0.7");
  await page.click("#lpSave");
  await k.waitToast(page, "Профиль сохранён: keyed");
  await fetch("http://127.0.0.1:" + stack.llm.port + "/__fake/reset", { method: "POST" });
  await page.click("#llmTestBtn");
  await p.waitText(page, "llmLocalInfo", "OK: ");
  const asked = (await (await fetch("http://127.0.0.1:" + stack.llm.port + "/__fake/requests")).json()).requests.filter((q) => q.path === "/v1/models");
  assert.equal(asked.pop().headers.authorization, "Bearer " + secret);
  // The row of another profile shows its own placeholder.
  await page.click('#llmProfiles .llm-row[data-name="loc"]');
  assert.equal(await page.$eval("#lpKey", (f) => f.placeholder), "apiKey");
  await page.evaluate(() => window.openSettings("llm"));
  await page.waitForTimeout(500);
  assert.deepEqual(leaks, []);
  assert.ok(!(await page.evaluate(() => Object.keys(localStorage).map((x) => localStorage.getItem(x)).join("\n"))).includes(secret));
  assert.ok(!(await page.evaluate(() => JSON.stringify(window.__qyxState.llmProfiles))).includes(secret));
  await k.srvCall(stack.srv, "DELETE", "/api/llm/profiles/keyed");
  await ctx.close();
});
