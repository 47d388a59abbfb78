// Turns in the page against the real server and the fake LLM: the narrative split, the stream
// parser, the events, stops, pauses and refused sends.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

describe("a turn streams into the work card and the bubble", () => {
  test("text, a read_file call and final text: the bubble holds only the final text", async () => {
    await k.setChat(stack.llm, [
      { stream: [{ content: "Сначала посмотрю файл." }, { tool: { index: 0, id: "c1", name: "read_file", arguments: '{"path":"a.txt"}' } }, { done: true, delay: 0.6 }] },
      k.text("Готово: ", "файл прочитан."),
    ]);
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await k.typeAndSend(page, "прочитай a.txt");
    await page.waitForSelector(".workcard .toolrow[data-name='read_file']", { state: "attached" });
    await k.turnOver(page);
    const d = await page.evaluate(() => {
      const msgs = [...document.querySelectorAll("#messages .msg.assistant .bubble")];
      const card = document.querySelector(".workcard");
      return {
        bubble: msgs[msgs.length - 1].textContent.trim(),
        notes: [...card.querySelectorAll(".wnote")].map((n) => n.textContent.trim()),
        rows: [...card.querySelectorAll(".toolrow")].map((r) => r.dataset.name + ":" + (r.dataset.done ? "done" : "open")),
        open: card.classList.contains("open"),
        user: document.querySelector("#messages .msg.user .bubble").textContent.trim(),
      };
    });
    assert.equal(d.bubble, "Готово: файл прочитан.");
    assert.deepEqual(d.notes, ["Сначала посмотрю файл."]);
    assert.deepEqual(d.rows.filter((r) => !r.startsWith("self_tune")), ["read_file:done"]);
    assert.equal(d.open, false);
    assert.equal(d.user, "прочитай a.txt");
    const m = await k.meta(stack.srv, c.id);
    assert.equal(m.active, false);
    await ctx.close();
  });
});

describe("the work card's steps", () => {
  // A turn's steps are its tool calls, as the server stores them with the turn: the same count
  // live, reopened and in the chat's statistics; reasoning, notes and retries are no steps.
  const CASES = [
    { name: "two tool calls between reasoning and notes", count: "2 шага", steps: 2,
      kinds: ["reasoning:думаю 1\n\nдумаю 2\n\nдумаю 3", "note", "read_file", "list_dir"], replies: [
        { stream: [{ reasoning: "думаю 1" }, { content: "Сначала файл." }, { tool: { index: 0, id: "c1", name: "read_file", arguments: '{"path":"a.txt"}' } }, { done: true }] },
        { stream: [{ reasoning: "думаю 2" }, { tool: { index: 0, id: "c2", name: "list_dir", arguments: '{"path":"."}' } }, { done: true }] },
        { stream: [{ reasoning: "думаю 3" }, { content: "Готово." }, { done: true }] },
      ] },
    { name: "a rate-limited request retried, no tool call", count: "0 шагов", steps: 0, replies: [
      { status: 429, headers: { "Retry-After": "0" }, json: { error: { message: "rate limited" } } },
      { stream: [{ reasoning: "думаю" }, { content: "Ответ." }, { done: true }] },
    ] },
  ];
  for (const cs of CASES) {
    test("the count is the stored one, live and reopened: " + cs.name, async () => {
      await k.reset(stack.llm, cs.replies);
      const c = await k.createChat(stack.srv);
      const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
      await k.typeAndSend(page, "сделай");
      await k.turnOver(page);
      await page.waitForFunction(() => document.querySelector(".workcard.done"));
      // The configuration card is the page's own: shown live, never counted.
      const card = () => page.evaluate(() => {
        const w = document.querySelector(".workcard")._work;
        return { count: w.count.textContent, steps: w.steps.filter((s) => s.dataset.wkind !== "config").map((s) =>
          (s.dataset.name || s.dataset.wkind) + (s._body ? ":" + (s._body._mdRaw || s._body.textContent).trim() : "")) };
      });
      const live = await card();
      await page.reload();
      await k.openedChat(page, c.id);
      await page.waitForFunction(() => document.querySelector(".workcard.done"));
      const reopened = await card();
      assert.equal(live.count, cs.count);
      assert.equal(reopened.count, cs.count);
      // The retry's note is live only; the steps of the tool turn are the same both ways.
      if (cs.kinds) assert.deepEqual([live.steps, reopened.steps], [cs.kinds, cs.kinds]);
      const stored = await k.srvCall(stack.srv, "GET", "/api/chats/" + c.id);
      assert.equal(stored.stats.steps || 0, cs.steps);
      assert.equal(stored.tool_events.find((e) => e.kind === "turn_stats").steps, cs.steps);
      await ctx.close();
    });
  }
});

const { slow, modeOf, lastAssistant, userTexts, reset } = k;

// A chat with a long answer streaming in the page; `posts` lists the page's POST paths.
async function longTurn(replies) {
  await reset(stack.llm, replies);
  const c = await k.createChat(stack.srv);
  const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
  const posts = [];
  page.on("request", (r) => { if (r.method() === "POST") posts.push(new URL(r.url()).pathname); });
  await k.typeAndSend(page, "долгий ответ");
  await page.waitForFunction(() => document.querySelector(".workcard .wstream"));
  return { c, ctx, page, posts };
}

// The server's answer to `path` reaches the page only once the page's turn is over; `given`
// settles when it has.
async function answerAfterTurn(page, path) {
  let settle;
  const given = new Promise((ok, fail) => { settle = { ok, fail }; });
  await page.route("**" + path, async (route) => {
    try {
      const answer = await route.fetch();
      await k.turnOver(page);
      await route.fulfill({ response: answer });
      settle.ok();
    } catch (e) { settle.fail(e); }
  });
  return { given };
}

describe("stop, pause and resume", () => {
  test("a click stops for good through unlock; the bubble shows ui / ui_stop without the error mark", async () => {
    const { c, ctx, page, posts } = await longTurn([slow(30)]);
    assert.equal(await modeOf(page), "stop");
    await page.click("#send");
    await k.turnOver(page);
    await k.waitToast(page, "Чат остановлен принудительно");
    const b = await lastAssistant(page);
    assert.ok(b.text.includes("Причина: ui · код: ui_stop"), b.text);
    // Nothing is left to continue, and the card promises no continue.
    assert.ok(!/Нажмите «Продолжить»|[Мм]ожно продолжить/.test(b.text), b.text);
    assert.equal(b.error, false);
    assert.ok(posts.includes("/api/chats/" + c.id + "/unlock"), JSON.stringify(posts));
    const m = await k.waitFor(async () => { const x = await k.meta(stack.srv, c.id); return !x.active && x; }, 30000, "inactive");
    assert.equal(m.pending, "");
    assert.equal(m.can_resume, false);
    await page.waitForFunction(() => document.querySelector("#send").dataset.mode === "send");
    await page.waitForTimeout(500);  // and it stays so
    assert.equal(await modeOf(page), "send");
    await ctx.close();
  });

  // The server may end the paused turn before its answer to the cancel arrives: the page hears
  // of the turn's end first, and what that end says about the queue must still be the last word.
  for (const held of [false, true]) test("Shift+click pauses through cancel" + (held ? ", answered after the turn's end" : "") + "; the button follows the server's resumable flag", async () => {
    const { c, ctx, page, posts } = await longTurn([k.toolCall("read_file", { path: "a.txt" }), slow(30)]);
    await k.typeAndSend(page, "потом");
    await k.waitToast(page, "Чат занят — в очереди: 1", 20000);
    const hold = held && await answerAfterTurn(page, "/api/chats/" + c.id + "/cancel");
    await page.click("#send", { modifiers: ["Shift"] });
    await k.waitToast(page, "Пауза — можно продолжить кнопкой ⟳");
    await k.turnOver(page);
    // The cut answer is not called ready.
    const notice = await k.waitToast(page, "Ответ не завершён. В очереди 1 — ", 20000);
    assert.ok(!notice.includes("Ответ готов"), notice);
    const b = await lastAssistant(page);
    assert.ok(b.text.includes("Причина: ui · код: ui_stop"), b.text);
    assert.equal(b.error, false);
    assert.ok(posts.includes("/api/chats/" + c.id + "/cancel") && !posts.includes("/api/chats/" + c.id + "/unlock"), JSON.stringify(posts));
    const m = await k.waitFor(async () => { const x = await k.meta(stack.srv, c.id); return !x.active && x; }, 30000, "inactive");
    await page.evaluate(() => window.syncChatMeta());
    await page.waitForFunction((want) => document.querySelector("#send").dataset.mode === want, m.can_resume || m.pending ? "resume" : "send");
    // The user's own pause is not resumed by reopening the chat.
    await page.evaluate((id) => window.openChat(id), c.id);
    await page.waitForTimeout(1800);
    assert.ok(!posts.includes("/api/chats/" + c.id + "/resume"), "no automatic resume after a pause");
    if (hold) await hold.given;
    await ctx.close();
  });

  test("a forced stop answered after the turn's end leaves the queue's notice the last word", async () => {
    const { c, ctx, page } = await longTurn([k.toolCall("read_file", { path: "a.txt" }), slow(30)]);
    await k.typeAndSend(page, "потом");
    await k.waitToast(page, "Чат занят — в очереди: 1", 20000);
    const hold = await answerAfterTurn(page, "/api/chats/" + c.id + "/unlock");
    await page.click("#send");
    await k.waitToast(page, "Чат остановлен принудительно");
    await k.waitToast(page, "Ответ не завершён. В очереди 1 — отправьте следующее вручную.", 20000);
    await hold.given;
    await ctx.close();
  });

  test("a transport stop offers ⟳; its click resumes with {} and completes the turn", async () => {
    const fail = { status: 500, body: "boom" };
    await reset(stack.llm, [fail, fail, fail, fail, k.text("Продолжение после обрыва.")]);
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id, storage: { "qyx.autoResume": "0" } });
    const bodies = [];
    page.on("request", (r) => { if (r.method() === "POST") bodies.push(new URL(r.url()).pathname + " " + (r.postData() || "")); });
    await k.typeAndSend(page, "вопрос");
    await k.turnOver(page, 60000);
    const b = await lastAssistant(page);
    assert.ok(b.text.includes("Причина: transport"), b.text);
    assert.equal(b.error, true);
    assert.equal(await page.$eval("#resume", (r) => r.classList.contains("hidden")), false);
    await page.waitForFunction(() => document.querySelector("#send").dataset.mode === "resume");
    await page.click("#send");
    await k.turnOver(page, 30000);
    assert.ok(bodies.includes("/api/chats/" + c.id + "/resume {}"), JSON.stringify(bodies));
    assert.equal((await lastAssistant(page)).text.trim().startsWith("Продолжение после обрыва."), true);
    assert.equal(await page.$eval("#resume", (r) => r.classList.contains("hidden")), true);
    await ctx.close();
  });

  test("an interrupted chat resumes 1200 ms after opening, once", async () => {
    const fail = { status: 500, body: "boom" };
    await reset(stack.llm, [fail, fail, fail, fail, k.text("Автопродолжение.")]);
    const c = await k.createChat(stack.srv);
    await fetch(stack.srv.url + "/api/chats/" + c.id + "/send", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ message: "снаружи", images: [], regen: false, skills: [] }) }).then((r) => r.body.getReader().read()).catch(() => {});
    await k.waitFor(async () => { const x = await k.meta(stack.srv, c.id); return !x.active && x.can_resume; }, 60000, "interrupted");
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    const resumes = [];
    page.on("request", (r) => { if (r.url().endsWith("/resume")) resumes.push(Date.now()); });
    const opened = Date.now();
    await k.waitToast(page, "Обрыв клиента — продолжаю автоматически", 10000);
    await k.turnOver(page, 30000);
    assert.equal(resumes.length, 1);
    assert.ok(resumes[0] - opened >= 900, String(resumes[0] - opened));
    assert.equal((await lastAssistant(page)).text.trim(), "Автопродолжение.");
    await ctx.close();
  });

  test("Escape pauses while a turn paints, else closes dialogs", async () => {
    await reset(stack.llm, [slow(30)]);
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await page.evaluate(() => document.getElementById("queueModal").classList.remove("hidden"));
    await page.keyboard.press("Escape");
    assert.equal(await page.$eval("#queueModal", (m) => m.classList.contains("hidden")), true);
    await k.typeAndSend(page, "долгий ответ");
    await page.waitForFunction(() => document.querySelector(".workcard .wstream"));
    await page.keyboard.press("Escape");
    await k.waitToast(page, "Пауза — можно продолжить кнопкой ⟳");
    await k.turnOver(page);
    await k.waitFor(async () => { const x = await k.meta(stack.srv, c.id); return !x.active; }, 30000, "inactive");
    await ctx.close();
  });
});

describe("detached streams", () => {
  test("a turn, another chat, back: the placeholder shows, nothing old paints, the chat reloads when it ends", async () => {
    await reset(stack.llm, [slow(14, 0.3)]);
    const a = await k.createChat(stack.srv);
    const b = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: a.id });
    await k.typeAndSend(page, "долгий ответ");
    await page.waitForFunction(() => document.querySelector(".workcard .wstream"));
    await page.evaluate((id) => window.openChat(id), b.id);
    await k.openedChat(page, b.id);
    await page.waitForTimeout(700);
    assert.equal(await page.$(".workcard"), null, "the other chat shows no live card");
    await page.evaluate((id) => window.openChat(id), a.id);
    await k.openedChat(page, a.id);
    await page.waitForSelector(".gen-placeholder");
    assert.equal(await page.$eval(".gen-placeholder", (e) => e.textContent), "⏳ генерация продолжается в этом чате…");
    assert.equal(await page.$(".workcard.streaming"), null, "the detached stream paints nothing");
    await page.waitForFunction(() => !document.querySelector(".gen-placeholder"), null, { timeout: 30000 });
    const last = await lastAssistant(page);
    assert.ok(last.text.includes("часть 13."), last.text);
    await ctx.close();
  });
});
