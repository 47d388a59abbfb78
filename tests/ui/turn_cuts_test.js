// Turns that end short of their answer, through the real server and the fake LLM: an answer the
// user deleted starts no turn by itself, a paused answer goes on from where it stopped only when
// the user continues it (in a new page too) and stays one answer, and a prompt nothing took
// goes back to the user, marked as not sent.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

const chatOf = (id) => k.srvCall(stack.srv, "GET", "/api/chats/" + id);
const roles = (chat) => chat.messages.map((m) => m.role[0]).join("");
const tried = (page, id) => page.evaluate((i) => !!window.__qyxState.autoResumeTried[i], id);
// The answer rows after the last user row, as the thread shows them.
const answersShown = (page) => page.evaluate(() => {
  const rows = [...document.querySelectorAll("#messages .msg.user, #messages .msg.assistant")];
  const out = [];
  for (let i = rows.length - 1; i >= 0 && !rows[i].classList.contains("user"); i--) out.unshift(rows[i].querySelector(".bubble").textContent.trim());
  return out;
});
// Waits until a turn the page started has begun and then ended.
async function turnRan(page, start) {
  const seen = page.waitForFunction(() => window.__qyxState.streaming, null, { timeout: 30000 });
  await start();
  await seen;
  await k.turnOver(page);
}

describe("cut turns", () => {
  test("deleting the last answer starts no turn: the user's message offers «Отправить заново»", async () => {
    await k.reset(stack.llm, [k.text("первый ответ"), k.text("второй ответ")]);
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    const turns = [];
    page.on("request", (r) => { if (/\/(send|resume)$/.test(r.url())) turns.push(new URL(r.url()).pathname.split("/").pop()); });
    await turnRan(page, () => k.typeAndSend(page, "вопрос"));
    assert.deepEqual(await answersShown(page), ["первый ответ"]);
    // 🗑 on the answer, confirmed; the page reloads the chat.
    const reloaded = page.waitForNavigation();
    await page.evaluate(() => { window.confirm = () => true; window.__qyxDeleteMessagesFrom(1); });
    await reloaded;
    await k.openedChat(page, c.id);
    await page.waitForSelector("#messages .msg.user .act.resend");
    // The opening decided against an automatic resume, and the server has nothing to resume.
    assert.equal(await tried(page, c.id), false);
    const m = await k.meta(stack.srv, c.id);
    assert.deepEqual([m.can_resume, m.pending, m.active], [false, "", false]);
    assert.equal(await page.$eval("#resume", (r) => r.classList.contains("hidden")), true);
    assert.equal(roles(await chatOf(c.id)), "u");

    await turnRan(page, () => page.click("#messages .msg.user .act.resend"));
    assert.deepEqual(turns, ["send", "send"]);
    const chat = await chatOf(c.id);
    assert.deepEqual(chat.messages.map((x) => x.content), ["вопрос", "второй ответ"]);
    assert.deepEqual(await answersShown(page), ["второй ответ"]);
    await ctx.close();
  });

  test("a chat whose last answer the store refused is not resumed by opening it", async () => {
    const fail = { status: 500, body: "boom" };
    await k.reset(stack.llm, [fail, fail, fail, fail, k.text("не нужен")]);
    const c = await k.createChat(stack.srv);
    await fetch(stack.srv.url + "/api/chats/" + c.id + "/send", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ message: "снаружи", images: [], regen: false, skills: [] }) }).then((r) => r.body.getReader().read()).catch(() => {});
    await k.waitFor(async () => { const x = await k.meta(stack.srv, c.id); return !x.active && x.can_resume; }, 60000, "interrupted");
    for (const unsaved of [true, false]) {
      const ctx = await h.newContext(stack.browser);
      const page = await ctx.newPage();
      // The chat's views as they are while the store holds back its answer.
      if (unsaved) await page.route(new RegExp("/api/chats/" + c.id + "(/meta)?$"), async (route) => {
        const r = await route.fetch();
        const j = await r.json();
        j.unsaved_answer = { at: new Date().toISOString(), error: "database or disk is full" };
        await route.fulfill({ response: r, json: j });
      });
      await h.openPage(ctx, stack.ui, stack.srv, { page, chat: c.id });
      await k.openedChat(page, c.id);
      assert.equal(await tried(page, c.id), !unsaved, "unsaved=" + unsaved);
      await ctx.close();
    }
  });

  test("a paused answer is continued only by ⟳, also from a new page, and stays one answer", async () => {
    const parts = Array.from({ length: 40 }, (_, i) => "часть " + i + ". ");
    await k.reset(stack.llm, [k.slowText(parts, 0.3), k.text("и конец.")]);
    const c = await k.createChat(stack.srv);
    const first = await k.openTurnPage(stack, { chat: c.id });
    const page = first.page;
    await k.typeAndSend(page, "расскажи");
    await page.waitForFunction((id) => { const r = window.__qyxState.streams[id]; return r && r.acc.includes("часть 1. "); }, c.id);
    await page.click("#send", { modifiers: ["Shift"] });
    await k.waitToast(page, "Пауза — можно продолжить кнопкой ⟳");
    await k.turnOver(page);
    await k.waitFor(async () => !(await k.meta(stack.srv, c.id)).active, 30000, "the paused turn over on the server");
    const cut = await chatOf(c.id);
    assert.equal(roles(cut), "ua");
    const soFar = cut.messages[1].content;
    assert.ok(soFar.startsWith("часть 0. часть 1. ") && !soFar.includes("часть 39."), soFar);
    assert.equal(cut.resume_blocked, true);
    await first.ctx.close();

    // A new page (its own storage, no mark of the pause) opens the chat: nothing resumes it.
    const { ctx, page: p2 } = await k.openTurnPage(stack, { chat: c.id });
    await p2.waitForFunction(() => !document.getElementById("resume").classList.contains("hidden"));
    assert.equal(await tried(p2, c.id), false);
    assert.deepEqual(await answersShown(p2), [soFar.trim()]);

    await turnRan(p2, () => p2.click("#resume"));
    const done = await chatOf(c.id);
    assert.equal(roles(done), "ua");
    assert.equal(done.messages[1].content, soFar + "и конец.");
    assert.equal(done.pending, "");
    // The model was given the answer so far as its own and asked to go on.
    const last = (await k.llmRequests(stack.llm)).pop().json.messages;
    assert.deepEqual(last.slice(-2).map((x) => x.role), ["assistant", "user"]);
    assert.equal(last[last.length - 2].content, soFar);
    const shown = await answersShown(p2);
    assert.equal(shown.length, 1, JSON.stringify(shown));
    assert.ok(shown[0].startsWith("часть 0. часть 1.") && shown[0].endsWith("и конец."), shown[0]);
    await ctx.close();
  });

  test("in the page that paused it, ⟳ shows the continued answer as one answer", async () => {
    await k.reset(stack.llm, [k.slowText(Array.from({ length: 40 }, (_, i) => "кусок " + i + ". "), 0.3), k.text("финал.")]);
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await k.typeAndSend(page, "пиши");
    await page.waitForFunction((id) => { const r = window.__qyxState.streams[id]; return r && r.acc.includes("кусок 1. "); }, c.id);
    await page.click("#send", { modifiers: ["Shift"] });
    await k.turnOver(page);
    await k.waitFor(async () => !(await k.meta(stack.srv, c.id)).active, 30000, "the paused turn over on the server");
    await page.waitForFunction(() => !document.getElementById("resume").classList.contains("hidden"));
    const soFar = (await chatOf(c.id)).messages[1].content;
    await turnRan(page, () => page.click("#resume"));
    assert.deepEqual(await answersShown(page), [(soFar + "финал.").trim()]);
    assert.equal(roles(await chatOf(c.id)), "ua");
    await ctx.close();
  });

  test("a prompt nothing answered goes back to the composer, marked «не отправлено»; typed over, it waits in the queue", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, {
      chat: c.id,
      route: (p) => p.route(new RegExp("/api/chats/" + c.id + "/send$"), (r) => r.abort("connectionrefused")),
    });
    await k.typeAndSend(page, "потерянный вопрос");
    await k.waitToast(page, "Не отправлено: нет ответа — проверьте, что сервер запущен");
    await k.turnOver(page);
    const r = await page.evaluate((id) => ({
      input: document.getElementById("input").value,
      draft: localStorage.getItem("qyx.draft." + id),
      label: [...document.querySelectorAll("#messages .msg.user.not-sent .not-sent-label")].map((x) => x.textContent),
      assistants: document.querySelectorAll("#messages .msg.assistant").length,
      paused: !!window.__qyxState.pausedChats[id],
      canResume: !!window.__qyxState.current.can_resume,
    }), c.id);
    assert.deepEqual(r, { input: "потерянный вопрос", draft: "потерянный вопрос", label: ["не отправлено"], assistants: 0, paused: false, canResume: false });

    // The user has typed something else meanwhile: the prompt that was not taken waits in the queue.
    await page.evaluate(() => {
      window.__qyxState.current.active = false;
      const sent = window.send({ text: "второй" });
      document.getElementById("input").value = "уже другое";
      return sent;
    });
    await k.waitToast(page, "Не отправлено: нет ответа");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("input").value, window.__qyxState.queue.map((x) => x.text)]),
      ["уже другое", ["второй"]]);
    await ctx.close();
  });

  test("a send the server took though its answer never came stays sent", async () => {
    await k.reset(stack.llm, [k.slow(20, 0.3)]);
    const c = await k.createChat(stack.srv);
    let outside = null;
    const { ctx, page } = await k.openTurnPage(stack, {
      chat: c.id,
      // The server gets the prompt and starts its turn; the page's request is cut before the reply.
      route: (p) => p.route(new RegExp("/api/chats/" + c.id + "/send$"), async (r) => {
        outside = fetch(stack.srv.url + "/api/chats/" + c.id + "/send", { method: "POST", headers: { "Content-Type": "application/json" }, body: r.request().postData() })
          .then((x) => x.text()).catch(() => "");
        await k.waitFor(async () => (await k.meta(stack.srv, c.id)).active, 30000, "the turn running on the server");
        await r.abort("connectionreset");
      }),
    });
    await k.typeAndSend(page, "взятый вопрос");
    await k.turnOver(page);
    const r = await page.evaluate(() => ({
      input: document.getElementById("input").value,
      notSent: document.querySelectorAll("#messages .msg.user.not-sent").length,
      queue: window.__qyxState.queue.length,
    }));
    assert.deepEqual(r, { input: "", notSent: 0, queue: 0 });
    await outside;
    assert.equal((await chatOf(c.id)).messages.filter((m) => m.role === "user").length, 1);
    await ctx.close();
  });
});
