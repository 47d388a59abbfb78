// The health line, error reports, server profiles and the custom LLM offer.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");

let stack;
let customFile;
before(async () => {
  const dir = h.tempDir();
  customFile = path.join(dir, "my-llm.json");
  fs.writeFileSync(customFile, JSON.stringify({ name: "My LLM", apiBase: "http://127.0.0.1:1/v1", model: "qwen 2.5/coder", apiKey: "sk-secret", topP: 0.9 }));
  stack = await h.startStack({ serverEnv: { QYX_CUSTOM_LLM_JSON: customFile } });
});
after(async () => {
  if (stack) await stack.stop();
  fs.rmSync(path.dirname(customFile), { recursive: true, force: true });
});

// The health line's cases need answers the real server does not give (other versions, chat
// counts, prices): the given fields over a plain answer.
function pinHealth(page, health) {
  const body = Object.assign({ version: "0.3.60", chats: 0, mcp_servers: 0, uptime_sec: 5, context_size: 131072, price_in: 0, price_out: 0 }, health);
  return page.route(/\/api\/health$/, (r) => r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body), headers: { "Access-Control-Allow-Origin": "*" } }));
}

async function open(opts) {
  const o = opts || {};
  const ctx = await h.newContext(stack.browser);
  const page = await ctx.newPage();
  if (o.health) await pinHealth(page, o.health);
  await h.openPage(ctx, stack.ui, stack.srv, Object.assign({ page }, o));
  return { ctx, page };
}

describe("health line", () => {
  const cases = [
    { health: { version: "0.3.60", chats: 3, mcp_servers: 2, uptime_sec: 59, context_size: 65536, price_in: 0.3, price_out: 1.1 },
      text: "сервер v0.3.60 · 3 чата · 2 MCP · uptime 59с", ctx: 65536, prices: [0.3, 1.1] },
    { health: { version: "0.3.60", uptime_sec: 600, chats: undefined, mcp_servers: undefined, context_size: undefined, price_in: undefined, price_out: undefined },
      text: "сервер v0.3.60 · 0 чатов · 0 MCP · uptime 10м", ctx: 131072, prices: [0, 0] },
    { health: { version: "1.0", uptime_sec: 3720 }, text: "сервер v1.0 · 0 чатов · 0 MCP · uptime 1ч 2м", ctx: 131072, prices: [0, 0] },
  ];
  for (const c of cases) {
    test("uptime " + c.health.uptime_sec, async () => {
      const { ctx, page } = await open({ health: c.health });
      await page.waitForFunction(() => document.getElementById("health").textContent !== "");
      const r = await page.evaluate(() => ({
        text: document.getElementById("health").textContent,
        ctx: window.__qyxState.ctxSize,
        prices: [window.__qyxState.priceIn, window.__qyxState.priceOut],
      }));
      assert.deepEqual(r, { text: c.text, ctx: c.ctx, prices: c.prices });
      await ctx.close();
    });
  }

  test("a failed read changes nothing", async () => {
    const { ctx, page } = await open({ health: { uptime_sec: 59 }, clock: true });
    await page.waitForFunction(() => document.getElementById("health").textContent !== "");
    const before_ = await page.evaluate(() => [document.getElementById("health").textContent, window.__qyxState.ctxSize]);
    await page.route(/\/api\/health$/, (r) => r.fulfill({ status: 500, body: "down", headers: { "Access-Control-Allow-Origin": "*" } }));
    await page.clock.runFor(30000);
    await page.evaluate(() => loadHealth());
    assert.deepEqual(await page.evaluate(() => [document.getElementById("health").textContent, window.__qyxState.ctxSize]), before_);
    await ctx.close();
  });
});

describe("error reports", () => {
  test("a window error and a rejection are posted to the server and the client log", async () => {
    const { ctx, page } = await open();
    // The server's own sink: one JSON line per report in its data folder.
    const sink = path.join(stack.root, "h", "data", "logs", "ui_errors.jsonl");
    const stored = () => (fs.existsSync(sink) ? fs.readFileSync(sink, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []);
    const already = stored().length;
    let reports = [];
    // Thrown by a script of the page itself, so the report names the page's address and line.
    await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = 'throw new Error("boom-" + "x".repeat(3000));';
      document.body.appendChild(s);
      Promise.reject(new Error("nope"));
    });
    for (const end = Date.now() + 30000; reports.length < 2 && Date.now() < end;) {
      await page.waitForTimeout(50);
      reports = stored().slice(already);
    }
    const err = reports.find((r) => r.source === "error");
    const rej = reports.find((r) => r.source === "rejection");
    assert.ok(err && rej, JSON.stringify(reports).slice(0, 300));
    assert.equal(err.message.length, 2000);
    assert.ok(err.message.includes("boom-"));
    assert.deepEqual(Object.keys(err), ["chat_id", "href", "message", "source", "theme", "ts", "ua"]);
    assert.match(err.ts, /\+00:00$/);
    assert.equal(err.chat_id, "");
    assert.equal(err.theme, "light");
    assert.equal(err.href, page.url());
    assert.match(err.ua, /Chrome/);
    assert.equal(rej.message, "nope");
    let log = "";
    for (const end = Date.now() + 30000; !/UI ui ERROR unhandledrejection/.test(log) && Date.now() < end;) {
      await page.waitForTimeout(100);
      log = stack.ui.clientLog();
    }
    assert.match(log, /\] UI ui ERROR window\.error Uncaught Error: boom-x+ @\S*:\d+\n/);
    assert.match(log, /\] UI error Uncaught Error: boom-x+ @ \S*:\d+\n/);
    assert.match(log, /\] UI rejection nope\n/);
    assert.match(log, /UI ui ERROR unhandledrejection Error: nope/);
    await ctx.close();
  });

  test("a failed report shows nothing", async () => {
    const { ctx, page } = await open();
    await page.route(/\/api\/client_errors$/, (r) => r.abort());
    await page.route(/\/api\/local\/clientlog$/, (r) => r.fulfill({ status: 500, body: "x" }));
    await page.evaluate(() => setTimeout(() => { throw new Error("quiet"); }, 0));
    await page.waitForTimeout(500);
    assert.equal(await page.evaluate(() => document.getElementById("toast").classList.contains("hidden")), true);
    await ctx.close();
  });
});

describe("server profiles", () => {
  for (const stored of ["{not json", "[]", ""]) {
    test("stored profiles " + JSON.stringify(stored) + " become one profile local", async () => {
      const { ctx, page } = await open({ storage: { "qyx.profiles": stored } });
      const r = await page.evaluate(() => [window.__qyxState.profiles, JSON.parse(localStorage.getItem("qyx.profiles"))]);
      assert.deepEqual(r[0][0], { name: "local", url: stack.srv.url });
      assert.deepEqual(r[1][0], { name: "local", url: stack.srv.url });
      await ctx.close();
    });
  }

  test("add, refuse empty answers, choose and delete", async () => {
    // The custom LLM offer answered before, so its confirm does not come up between the prompts.
    const ack = customFile + "|qwen 2.5/coder|http://127.0.0.1:1/v1";
    const { ctx, page } = await open({ storage: { "qyx.profiles": JSON.stringify([{ name: "local", url: stack.srv.url }]), "qyx.customAck": ack } });
    await page.click("#settings");
    // The last profile cannot go.
    await page.click("#srvDel");
    assert.equal(await h.waitToast(page, "Нельзя удалить единственный профиль"), "Нельзя удалить единственный профиль");
    // Only the two prompts of an added profile are answered, each by its own question, so no
    // other dialog the page may show meanwhile (it is dismissed) can take an answer.
    // A click returns before the prompts it opens are answered: each add waits until its
    // prompts were handled.
    let step = {};
    const seen = [];
    let prompts = 0;
    let onPrompt = () => {};
    page.on("dialog", async (d) => {
      seen.push(d.type() + " " + d.message().split("\n")[0]);
      const key = d.type() !== "prompt" ? null : /^Имя профиля:/.test(d.message()) ? "name" : /^URL сервера:/.test(d.message()) ? "url" : null;
      if (key === null || step[key] === null || step[key] === undefined) await d.dismiss();
      else await d.accept(step[key]);
      if (key !== null) {
        prompts += 1;
        onPrompt();
      }
    });
    const count = () => page.evaluate(() => window.__qyxState.profiles.length);
    const add = async (answers) => {
      step = answers;
      seen.length = 0;
      prompts = 0;
      const want = answers.url === undefined ? 1 : 2;
      const asked = new Promise((resolve) => { onPrompt = () => { if (prompts >= want) resolve(); }; });
      await page.click("#srvAdd");
      await asked;
    };
    for (const seq of [{ name: "" }, { name: "dev2", url: "" }, { name: null }, { name: "dev2", url: "   " }]) {
      await add(seq);
      assert.equal(await count(), 1, JSON.stringify(seq) + " dialogs: " + JSON.stringify(seen));
    }
    await add({ name: "dev2", url: " " + stack.srv.url + "/ " });
    await page.waitForFunction(() => window.__qyxState.profiles.length === 2).catch((e) => {
      throw new Error(e.message + " dialogs: " + JSON.stringify(seen));
    });
    const added = await page.evaluate(() => window.__qyxState.profiles[1]);
    assert.deepEqual(added, { name: "dev2", url: stack.srv.url }, "dialogs: " + JSON.stringify(seen));

    // Choosing a profile switches the base, the stored address and the global.
    await add({ name: "other", url: "http://127.0.0.1:47999" });
    await page.waitForFunction(() => window.__qyxState.profiles.length === 3).catch((e) => {
      throw new Error(e.message + " dialogs: " + JSON.stringify(seen));
    });
    await page.selectOption("#srvProfile", "2");
    // Nothing answers there, so the page's next request may replace the toast at once: the one
    // the choice showed is read from the recorded toasts.
    assert.equal(await h.waitToast(page, "Сервер: other"), "Сервер: other");
    const r = await page.evaluate(() => [window.__qyxState.server, window.__QYX_API_BASE, localStorage.getItem("qyx.server"),
      document.getElementById("serverUrl").value]);
    assert.deepEqual(r, ["http://127.0.0.1:47999", "http://127.0.0.1:47999", "http://127.0.0.1:47999", "http://127.0.0.1:47999"]);
    const labels = await page.$$eval("#srvProfile option", (o) => o.map((x) => x.textContent));
    assert.deepEqual(labels, ["local — " + stack.srv.url, "dev2 — " + stack.srv.url, "other — http://127.0.0.1:47999"]);
    await page.click("#srvDel");
    assert.equal(await count(), 2);
    await ctx.close();
  });
});

describe("custom LLM offer", () => {
  const id = "custom-qwen_2.5_coder";

  test("consent after 1800 ms stores the profile without a key; a refusal is remembered", async () => {
    const { ctx, page } = await open({ clock: true });
    const dialogs = [];
    let answer = true;
    page.on("dialog", (d) => { dialogs.push(d.message()); if (answer) d.accept(); else d.dismiss(); });
    await page.clock.runFor(1700);
    assert.equal(dialogs.length, 0);
    await page.clock.runFor(100);
    await page.waitForFunction(() => localStorage.getItem("qyx.localLlms") !== null);
    assert.equal(dialogs[0], "Найдена LLM\nMy LLM · qwen 2.5/coder · http://127.0.0.1:1/v1\n\nПодгрузить данные из " + customFile + " как пользовательский профиль?");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("qyx.localLlms")));
    assert.deepEqual(stored, [{ id, name: "My LLM", apiBase: "http://127.0.0.1:1/v1", model: "qwen 2.5/coder", maxContextTokens: 131072, topP: 0.9, compactRatio: 0.6, temperature: 0.6 }]);
    assert.equal(await h.waitToast(page, "Загружен LLM-профиль из " + customFile), "Загружен LLM-профиль из " + customFile);
    await ctx.close();

    // A refusal stores the signature; the next start asks nothing.
    const second = await open({ clock: true });
    const asked = [];
    second.page.on("dialog", (d) => { asked.push(d.message()); d.dismiss(); });
    await second.page.clock.runFor(1800);
    await second.page.waitForFunction(() => localStorage.getItem("qyx.customAck") !== null);
    assert.equal(await second.page.evaluate(() => localStorage.getItem("qyx.customAck")), customFile + "|qwen 2.5/coder|http://127.0.0.1:1/v1");
    assert.equal(await second.page.evaluate(() => localStorage.getItem("qyx.localLlms")), null);
    await second.page.evaluate(() => localStorage.setItem("qyx.localLlms", JSON.stringify([{ id: "custom-qwen_2.5_coder", name: "Mine", apiBase: "old", model: "old", topP: 0.5, temperature: 0.2 }])));
    await second.page.reload();
    await second.page.waitForFunction(() => !!window.__qyxState);
    await second.page.clock.runFor(1800);
    await second.page.waitForFunction(() => JSON.parse(localStorage.getItem("qyx.localLlms"))[0].apiBase !== "old");
    assert.equal(asked.length, 1);
    const refreshed = await second.page.evaluate(() => JSON.parse(localStorage.getItem("qyx.localLlms"))[0]);
    assert.deepEqual(refreshed, { id, name: "Mine", apiBase: "http://127.0.0.1:1/v1", model: "qwen 2.5/coder", topP: 0.9, maxContextTokens: 131072, compactRatio: 0.6, temperature: 0.2 });
    await second.ctx.close();
  });

  test("an answer without apiBase or model offers nothing", async () => {
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await page.route(/\/api\/llm\/custom$/, (r) => r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ config: { model: "m" } }), headers: { "Access-Control-Allow-Origin": "*" } }));
    const dialogs = [];
    page.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss(); });
    await h.openPage(ctx, stack.ui, stack.srv, { page, clock: true });
    await page.clock.runFor(2000);
    await page.waitForTimeout(300);
    assert.deepEqual(dialogs, []);
    assert.equal(await page.evaluate(() => localStorage.getItem("qyx.customAck")), null);
    await ctx.close();
  });
});
