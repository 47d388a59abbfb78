// The chat parameters window and the LLM chip, against the real server and client: the LLM
// choice, saving, the API base form, probes, the prompt-cache bars and the worker count.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const k = require("./lib/turn_kit");
const p = require("./lib/params_kit");

let stack;
before(async () => {
  stack = await p.startStack();
  await p.saveProfile(stack.srv, { name: "srv-main", apiBase: stack.llm.base, model: "m-one" });
});
after(async () => { if (stack) await stack.stop(); });

const { KEY_KEPT } = p;
const SERVER_NOTE = "🔒 [server] Модель и параметры заданы на сервере — клиент не может их переназначить.";
const ENDPOINT = ["pLlmBase", "pLlmModel", "pLlmCtx", "pLlmTopP", "pLlmRatio"];

// A chat on its own snapshot named `name` (no server profile has that name).
async function ownChat(name, base, model) {
  const c = await k.createChat(stack.srv);
  await p.setChatLlm(stack.srv, c.id, { profile: "", config: { name, apiBase: base || stack.llm.base, model: model || "m-two" } });
  return c;
}
async function fresh(chat, opts) {
  return k.openTurnPage(stack, Object.assign({ chat: chat.id }, opts || {}));
}
const fieldStates = (page) => page.evaluate((ids) => ids.map((id) => {
  const f = document.getElementById(id);
  return [id, f.disabled, f.getAttribute("aria-readonly")];
}), ENDPOINT.concat(["pLlmKey"]));
// Prompts answer in turn from `names`.
const answerPrompts = (page, names) => page.evaluate((n) => { window.prompt = () => n.shift() ?? null; }, names);

describe("LLM choice", () => {
  test("an own snapshot is an editable [local] choice, a server choice locks the fields, local profiles share one group", async () => {
    const c = await ownChat("Свой-1");
    const { ctx, page } = await fresh(c);
    await p.openParams(page);
    assert.equal(await p.value(page, "pLlm"), "__custom__");
    assert.equal(await page.$eval("#pLlm", (s) => s.selectedOptions[0].textContent), "[local] Свой-1 (свой снапшот)");
    assert.equal(await p.text(page, "pChatTitle"), c.title);
    assert.deepEqual((await fieldStates(page)).filter(([, d, ro]) => d || ro), []);
    assert.equal(await p.value(page, "pLlmModel"), "m-two");
    assert.equal(await p.text(page, "pLlmReadonlyNote"), "✎ Локальный пользовательский профиль — параметры можно менять.");

    await page.selectOption("#pLlm", "srv-main");
    assert.deepEqual((await fieldStates(page)).map(([id, d, ro]) => [id, d, ro]), ENDPOINT.concat(["pLlmKey"]).map((id) => [id, true, "true"]));
    assert.equal(await p.text(page, "pLlmReadonlyNote"), SERVER_NOTE);
    assert.ok(await page.$eval("#pLlmKeyWrap", (w) => w.classList.contains("hidden")));
    await page.waitForFunction(() => document.getElementById("pLlmInfo").textContent.startsWith("m-one · ctx "));
    await page.screenshot({ path: p.shot("params-server.png") });
    await page.selectOption("#pLlm", "");
    assert.equal(await p.text(page, "pLlmReadonlyNote"), SERVER_NOTE);
    assert.equal(await p.text(page, "pLlmInfo"), "авто: активный серверный профиль (управляется на сервере)");

    await answerPrompts(page, ["Лок-1", "Лок-2"]);
    await page.click("#pLlmNewLocal");
    await page.click("#pLlmNewLocal");
    const groups = await page.$$eval("#pLlm optgroup", (gs) => gs.map((g) => [g.label, [...g.children].map((o) => o.textContent)]));
    assert.deepEqual(groups, [["Серверные LLM [server]", ["[server] srv-main · активный"]], ["Мои локальные LLM", ["[local] Лок-1", "[local] Лок-2"]]]);
    assert.match(await p.value(page, "pLlm"), /^local:l/);
    assert.deepEqual((await fieldStates(page)).filter(([, d]) => d), []);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("qyx.localLlms")));
    // A new profile starts from the fields: the chat's snapshot and the context the server probed.
    assert.deepEqual(stored.map((x) => [x.name, x.apiBase, x.model, x.maxContextTokens]), [["Лок-1", stack.llm.base, "m-two", 65536], ["Лок-2", stack.llm.base, "m-two", 65536]]);
    await page.screenshot({ path: p.shot("params-local.png") });
    await ctx.close();
  });

  test("an answer that comes after the window was opened for another chat changes nothing", async () => {
    const slow = await k.createChat(stack.srv);
    await p.setChatLlm(stack.srv, slow.id, { profile: "srv-main" });
    const mine = await ownChat("Свой-2");
    let release;
    const gate = new Promise((r) => { release = r; });
    const { ctx, page } = await fresh(slow, { route: (pg) => pg.route((u) => u.pathname === "/api/chats/" + slow.id + "/llm", async (r) => { await gate; return r.fallback(); }) });
    await page.click("#llmChip");
    await page.waitForSelector("#paramsModal:not(.hidden)");
    await page.click("#paramsClose");
    await page.evaluate((id) => window.openChat(id), mine.id);
    await k.openedChat(page, mine.id);
    await p.openParams(page);
    const before = await page.evaluate(() => [document.getElementById("pLlm").value, document.getElementById("pLlmInfo").textContent, document.getElementById("pLlmModel").value]);
    release();
    await page.waitForTimeout(1500);
    const afterAll = await page.evaluate(() => [document.getElementById("pLlm").value, document.getElementById("pLlmInfo").textContent, document.getElementById("pLlmModel").value]);
    assert.deepEqual(afterAll, before);
    assert.equal(before[0], "__custom__");
    await ctx.close();
  });
});

describe("tabs", () => {
  test("every tab holds settings of its own, and one line says which apply to this chat only", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await fresh(c);
    await p.openParams(page);
    const tabs = await page.$$eval("#paramsModal .ptab", (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(tabs, ["LLM", "Генерация", "Инструменты"]);
    for (const key of ["llm", "gen", "tools"]) {
      await page.click('.ptab[data-ptab="' + key + '"]');
      assert.ok(await page.$eval("#ppane-" + key, (pn) => pn.querySelectorAll("input, select, textarea").length > 0), key);
    }
    assert.equal(await page.$eval("#pScope", (e) => e.textContent),
      "LLM и генерация меняются только у этого чата; число воркеров на вкладке «Инструменты» — у всего клиента.");
    await ctx.close();
  });
});

describe("saving", () => {
  test("empty generation fields go as null, the typed ones are stored, the toast names them", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await fresh(c);
    const patches = p.recordBodies(page, /\/params$/);
    await p.openParams(page);
    await page.click('.ptab[data-ptab="gen"]');
    await page.fill("#pTem", "");
    await page.fill("#pMax", "");
    await page.click("#pSave");
    await k.waitToast(page, "Параметры: T=дефолт, max=дефолт, thinking=дефолт");
    assert.equal(patches[0].body.temperature, null);
    assert.equal(patches[0].body.max_tokens, null);
    await p.openParams(page);
    await page.click('.ptab[data-ptab="gen"]');
    await page.fill("#pTem", "0,3");
    await page.fill("#pMax", "2048");
    await page.selectOption("#pEff", "low");
    await page.check("#pAutoTune");
    await page.fill("#pSys", "Ты — тестовый помощник");
    await page.click("#pSave");
    await k.waitToast(page, "Параметры: T=0.3, max=2048, thinking=low, самонастройка ON");
    assert.ok(await page.$eval("#paramsModal", (m) => m.classList.contains("hidden")));
    const chat = await k.srvCall(stack.srv, "GET", "/api/chats/" + c.id);
    assert.deepEqual([chat.temperature, chat.max_tokens, chat.reasoning_effort, chat.auto_tune, chat.system_prompt], [0.3, 2048, "low", true, "Ты — тестовый помощник"]);
    assert.equal(await page.evaluate(() => window.__qyxState.current.temperature), 0.3);
    await ctx.close();
  });

  test("a local choice posts its configuration: context bounds, the key only when typed, the server keeping its key", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await fresh(c);
    const llmPosts = p.recordBodies(page, /\/api\/chats\/[^/]+\/llm$/);
    await answerPrompts(page, ["Лок-S"]);
    await p.openParams(page);
    await page.click("#pLlmNewLocal");
    const localValue = await p.value(page, "pLlm");
    const cases = [
      { ctxField: "500", key: "sk-chat-1", ctxSent: 1024 },
      { ctxField: "", key: "", ctxSent: 131072 },
    ];
    for (const [i, cs] of cases.entries()) {
      if (i > 0) {
        await p.openParams(page);
        await page.selectOption("#pLlm", localValue);
      }
      await page.fill("#pLlmBase", stack.llm.base.replace(/\/v1$/, "/"));
      await page.fill("#pLlmModel", "m-two");
      await page.fill("#pLlmCtx", cs.ctxField);
      await page.fill("#pLlmKey", cs.key);
      await page.click("#pSave");
      await page.waitForSelector("#paramsModal.hidden", { state: "attached" });
      const posts = llmPosts.filter((x) => x.method === "POST");
      assert.equal(posts.length, i + 1);
      const body = posts.pop().body;
      const want = { name: "Лок-S", apiBase: stack.llm.base, model: "m-two", maxContextTokens: cs.ctxSent, topP: 1, compactRatio: 0.6 };
      if (cs.key) want.apiKey = cs.key;
      assert.deepEqual(body, { profile: "", config: want }, "case " + i);
      assert.equal(await p.value(page, "pLlmKey"), "");
      assert.equal(await page.$eval("#pLlmKey", (f) => f.placeholder), KEY_KEPT);
    }
    // The chat keeps the key typed first: a probe without a key sends it.
    await fetch("http://127.0.0.1:" + stack.llm.port + "/__fake/reset", { method: "POST" });
    const probe = await k.srvCall(stack.srv, "POST", "/api/chats/" + c.id + "/llm/probe", {});
    assert.equal(probe.key_source, "saved");
    const seen = (await (await fetch("http://127.0.0.1:" + stack.llm.port + "/__fake/requests")).json()).requests.filter((q) => q.path === "/v1/models");
    assert.equal(seen.pop().headers.authorization, "Bearer sk-chat-1");
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("qyx.localLlms"))).find((x) => x.name === "Лок-S");
    assert.deepEqual([stored.apiBase, stored.model, stored.maxContextTokens, "apiKey" in stored], [stack.llm.base, "m-two", 131072, false]);
    await page.waitForFunction(() => document.getElementById("llmChip").textContent === "m-two · свой");
    await ctx.close();
  });

  test("an empty base stops after the parameters were saved; a refusal keeps the window open with the server's text", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await fresh(c);
    await answerPrompts(page, ["Лок-E"]);
    await p.openParams(page);
    await page.click("#pLlmNewLocal");
    await page.fill("#pLlmBase", "");
    await page.click('.ptab[data-ptab="gen"]');
    await page.fill("#pTem", "0.9");
    await page.click("#pSave");
    await p.waitText(page, "pInfo", "Ошибка: укажите API base и модель");
    assert.ok(await page.$eval("#paramsModal", (m) => !m.classList.contains("hidden")));
    assert.equal((await k.srvCall(stack.srv, "GET", "/api/chats/" + c.id)).temperature, 0.9);

    // A server profile removed while the window is open: the server refuses the choice.
    await p.saveProfile(stack.srv, { name: "gone-srv", apiBase: stack.llm.base });
    await page.click("#paramsClose");
    await p.openParams(page);
    await page.selectOption("#pLlm", "gone-srv");
    await k.srvCall(stack.srv, "DELETE", "/api/llm/profiles/gone-srv");
    await page.click("#pSave");
    await p.waitText(page, "pInfo", "Ошибка: LLM: профиль не найден");
    assert.ok(await page.$eval("#paramsModal", (m) => !m.classList.contains("hidden")));
    await ctx.close();
  });

  test("a key a stored local list still carries leaves storage at once and is never offered", async () => {
    const c = await k.createChat(stack.srv);
    const old = [{ id: "old1", name: "Старый", apiBase: stack.llm.base, model: "m-one", maxContextTokens: 4096, apiKey: "sk-old-7" }];
    const { ctx, page } = await fresh(c, { storage: { "qyx.localLlms": JSON.stringify(old) } });
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("qyx.localLlms")));
    assert.deepEqual(stored, [{ id: "old1", name: "Старый", apiBase: stack.llm.base, model: "m-one", maxContextTokens: 4096 }]);
    await p.openParams(page);
    await page.selectOption("#pLlm", "local:old1");
    assert.equal(await p.value(page, "pLlmKey"), "");
    assert.equal(await p.value(page, "pLlmCtx"), "4096");
    assert.equal(await p.text(page, "pLlmInfo"), "[local] Старый · m-one · ctx 4096");
    assert.ok(!(await page.evaluate(() => JSON.stringify(window.__qyxState.localLlms))).includes("sk-old-7"));
    await ctx.close();
  });
});

test("normalizeApiBase", async () => {
  const c = await k.createChat(stack.srv);
  const { ctx, page } = await fresh(c);
  const table = [
    ["http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1"],
    ["http://h/v1/", "http://h/v1"],
    ["http://h/api", "http://h/api"],
    ["", ""],
    ["  http://h:9  ", "http://h:9/v1"],
    ["h:8080", "h:8080"],
  ];
  const got = await page.evaluate((t) => t.map(([i]) => window.normalizeApiBase(i)), table);
  assert.deepEqual(got, table.map(([, o]) => o));
  await ctx.close();
});

test("probe: four models, detect fills model and context, a closed port, an empty list", async () => {
  const c = await ownChat("Свой-P");
  const { ctx, page } = await fresh(c, {
    // The chat probe reports no context; the window shows one when an answer carries it.
    route: (pg) => pg.route(/\/llm\/probe$/, async (r) => {
      if (r.request().method() === "OPTIONS") return r.fallback();
      const resp = await r.fetch();
      const body = await resp.json();
      if (body.ok && body.models.length) body.context = 65536;
      return r.fulfill({ response: resp, body: JSON.stringify(body) });
    }),
  });
  await p.openParams(page);
  const root = stack.llm.base.replace(/\/v1$/, "");
  const cases = [
    { base: stack.llm.base, button: "#pLlmTest", line: "OK · " + stack.llm.base + "/models · модели: m-one, m-two, m-three · ctx 65536 · ключ сохранён" },
    { base: root + "/empty/v1/", button: "#pLlmTest", line: "OK · " + root + "/empty/v1/models · модели: —" },
    { base: "http://127.0.0.1:9/v1", button: "#pLlmTest", prefix: "не отвечает: ", suffix: " · http://127.0.0.1:9/v1/models" },
  ];
  for (const cs of cases) {
    await page.fill("#pLlmBase", cs.base);
    await page.click(cs.button);
    await page.waitForFunction(() => !document.getElementById("pLlmActionInfo").textContent.endsWith("…"));
    const line = await p.text(page, "pLlmActionInfo");
    if (cs.line) assert.equal(line, cs.line);
    else assert.ok(line.startsWith(cs.prefix) && line.endsWith(cs.suffix) && line.length > cs.prefix.length + cs.suffix.length, line);
  }
  await page.fill("#pLlmBase", stack.llm.base);
  await page.fill("#pLlmModel", "");
  await page.fill("#pLlmCtx", "");
  await page.click("#pLlmDetect");
  await p.waitText(page, "pLlmActionInfo", "OK · ");
  assert.deepEqual([await p.value(page, "pLlmModel"), await p.value(page, "pLlmCtx")], ["m-one", "65536"]);
  assert.deepEqual(await page.$$eval("#pLlmModels option", (os) => os.map((o) => o.value)), p.MODELS);
  await ctx.close();
});

describe("prompt-cache bars", () => {
  // The chat's trace as the turn loop writes it: round 2's request changed the tool schema, so
  // its low hit share is a break; round 1's provider gave no cache figures.
  const fs = require("node:fs");
  const t = require("./lib/trace_kit");
  const req = (round, tools) => ({ kind: "llm_request", round, tools_hash: tools, system_hash: "S" });
  const res = (round, prompt, usage) => ({ kind: "llm_response", round, ts: "t" + round, usage: Object.assign({ prompt_tokens: prompt }, usage) });
  const cached = (hit, miss) => ({ prompt_cache_hit_tokens: hit, prompt_cache_miss_tokens: miss });
  const TRACE = [
    req(1, "T1"), res(1, 1000, { prompt_tokens_details: { cached_tokens: 0 } }),
    req(2, "T2"), res(2, 2000, cached(10, 90)),
    req(3, "T2"), res(3, 3000, cached(20, 80)),
    req(4, "T2"), res(4, 4000, cached(99, 1)),
    req(5, "T2"), res(5, 5000, cached(1, 99)),
  ];
  function writeTrace(id) {
    const file = t.traceFile(stack.root, id);
    fs.mkdirSync(require("node:path").dirname(file), { recursive: true });
    fs.appendFileSync(file, TRACE.map((e) => JSON.stringify(e) + "\n").join(""));
  }
  const bars = (page, box) => page.$$eval("#" + box + " > div", (bs) => bs.map((b) => [b.className, b.style.height]));

  test("classes and heights by hit share, breaks and missing metrics, in the window and in the settings pane", async () => {
    const c = await k.createChat(stack.srv);
    writeTrace(c.id);
    const { ctx, page } = await fresh(c);
    await p.openParams(page);
    await p.waitText(page, "pCacheInfo", "hit ");
    assert.deepEqual(await bars(page, "pCacheBars"), [["cbar nodata", "3px"], ["cbar break", "10%"], ["cbar low", "20%"], ["cbar", "99%"], ["cbar low", "3%"]]);
    const titles = await page.$$eval("#pCacheBars > div", (bs) => bs.map((b) => b.title));
    assert.equal(titles[0], "раунд 1 · prompt " + (1000).toLocaleString() + " · нет метрик кэша у провайдера");
    assert.ok(titles[1].endsWith(" · кэш 10% · промах: изменилась схема тулов"), titles[1]);
    assert.deepEqual([await p.text(page, "pCacheBig"), await p.text(page, "pCacheSub"), await p.text(page, "pCacheInfo")],
      ["33%", "кэш хиты · 5 запросов", "hit 130 · miss 270 · средний кэш 33% · без метрик: 1 · поломок: 1"]);
    assert.equal(await p.text(page, "pCacheChat"), "этот чат: 0% · 0 ходов");
    await page.click("#paramsClose");
    await page.evaluate(() => window.openSettings("llm"));
    await p.waitText(page, "cacheInfo", "средний кэш");
    assert.deepEqual((await bars(page, "cacheBars")).map(([cls]) => cls), ["bar nodata", "bar break", "bar low", "bar", "bar low"]);
    assert.equal(await p.text(page, "cacheInfo"), "средний кэш: 33% · запросов: 5 · без метрик: 1 · поломок: 1");
    await ctx.close();
  });

  test("without an open chat: no request, the dash and the reason; without metrics the provider line", async () => {
    const asked = [];
    const noData = { points: [{ round: 1, hit: 0, miss: 0, prompt: 10, cache_supported: false }], breaks: [], ratio: 0, hit: 0, miss: 0, unsupported: 1 };
    const { ctx, page } = await k.openTurnPage(stack, {
      route: async (pg) => {
        // An empty list, so the page opens no chat by itself.
        await pg.route(/\/api\/chats$/, (r) => (r.request().method() === "GET" ? k.json(r, { chats: [] }) : r.fallback()));
        await pg.route(/\/tokens\/stats/, (r) => { asked.push(r.request().url()); return k.json(r, noData); });
      },
    });
    assert.equal(await page.evaluate(() => window.__qyxState.current), null);
    await page.evaluate(() => window.loadParamsCache());
    await page.evaluate(() => window.loadCacheStats());
    const reason = "открой чат — график кэша строится строго по текущему чату";
    assert.deepEqual([await p.text(page, "pCacheBig"), await p.text(page, "pCacheSub"), await p.text(page, "pCacheInfo"), await p.text(page, "cacheInfo")], ["—", "кэш хиты", reason, reason]);
    assert.deepEqual(asked, []);
    const c = await k.createChat(stack.srv);
    await page.evaluate((id) => window.openChat(id), c.id);
    await k.openedChat(page, c.id);
    await page.evaluate(() => window.loadParamsCache());
    assert.deepEqual([await p.text(page, "pCacheBig"), await p.text(page, "pCacheInfo")], ["—", "провайдер LLM не отдаёт hit/miss для этого чата"]);
    assert.equal(asked.length, 1);
    await ctx.close();
  });
});

test("LLM chip: own snapshot, global, a missing key in the title; the worker count is clamped", async () => {
  const own = await ownChat("Свой-C");
  const glob = await k.createChat(stack.srv);
  await p.setChatLlm(stack.srv, glob.id, { profile: "" });
  const keyless = await ownChat("Далёкий", "http://127.0.0.2:9/v1", "far-model");
  const { ctx, page } = await fresh(own);
  const chip = () => page.$eval("#llmChip", (b) => [b.textContent, b.title]);
  await page.waitForFunction(() => document.getElementById("llmChip").title.startsWith("Профиль: "));
  const [t1, title1] = await chip();
  assert.equal(t1, "m-two · свой");
  assert.deepEqual(title1.split("\n").map((l) => l.split(": ")[0]), ["Профиль", "Модель", "API", "ctx", "клик — настройки этого чата"]);
  assert.ok(title1.startsWith("Профиль: Свой-C\nМодель: m-two\nAPI: " + stack.llm.base + "\nctx: "), title1);
  assert.equal(await page.evaluate(() => { window.renderLlmChip(); return document.getElementById("llmChip").textContent; }), "Свой-C · свой");

  await page.evaluate((id) => window.openChat(id), glob.id);
  await page.waitForFunction(() => document.getElementById("llmChip").title.startsWith("Профиль: глобальный"));
  assert.ok((await chip())[0].endsWith(" · глоб."));
  assert.equal(await page.evaluate(() => { window.renderLlmChip(); return document.getElementById("llmChip").textContent; }), "авто · глоб.");

  await page.evaluate((id) => window.openChat(id), keyless.id);
  await page.waitForFunction(() => document.getElementById("llmChip").title.startsWith("Профиль: Далёкий"));
  assert.ok((await chip())[1].includes("\n⚠ ключ не задан\n"));

  const posts = p.recordBodies(page, /^\/api\/local\/settings$/);
  await p.openParams(page);
  await page.click('.ptab[data-ptab="tools"]');
  await p.waitText(page, "pPollersHint", "авто: 0 → ");
  for (const [i, [typed, sent]] of [["500", 128], ["abc", 0]].entries()) {
    await page.fill("#pPollers", typed);
    await page.$eval("#pPollers", (f) => f.dispatchEvent(new Event("change")));
    await k.waitFor(() => posts.filter((x) => x.method === "POST").length > i);
    assert.deepEqual(posts.filter((x) => x.method === "POST").pop().body, { pollers: sent });
    // The save's answer writes the stored count back into the field: typed over before it came,
    // the next value would be replaced by this one.
    await page.waitForFunction((v) => document.getElementById("pPollers").value === v, String(sent));
  }
  await page.waitForFunction(() => document.getElementById("pPollers").value === "0");
  assert.match(await p.text(page, "pPollersHint"), /^авто: 0 → \d+ CPU; сейчас эффективно \d+ \(макс \d+\)$/);
  await ctx.close();
});
