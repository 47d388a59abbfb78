// The prompt queue and refused sends against the real server and the fake LLM.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");

const { slow, userTexts, reset } = k;
let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

describe("refused sends", () => {
  test("409 while the server runs the chat queues the prompt, not sent and not resumable", async () => {
    await reset(stack.llm, [slow(40, 0.3), k.text("ответ на очередь")]);
    const c = await k.createChat(stack.srv);
    // A turn the page did not start.
    const outside = fetch(stack.srv.url + "/api/chats/" + c.id + "/send", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ message: "снаружи", images: [], regen: false, skills: [] }) }).then((r) => r.text());
    await k.waitFor(async () => (await k.meta(stack.srv, c.id)).active, 30000, "active");
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    // The page has not seen the turn yet: its send reaches the server.
    await page.evaluate(() => { window.__qyxState.current.active = false; window.send({ text: "второй запрос" }); });
    await k.waitToast(page, "generation already running in this chat");
    const q = await page.evaluate(() => ({
      queue: window.__qyxState.queue.map((x) => x.text),
      notSent: document.querySelectorAll("#messages .msg.user.not-sent").length,
      paused: Object.keys(window.__qyxState.pausedChats).length,
      canResume: !!window.__qyxState.current.can_resume,
    }));
    assert.deepEqual(q, { queue: ["второй запрос"], notSent: 1, paused: 0, canResume: false });
    // The queued prompt goes once the outside turn is over.
    await k.waitFor(async () => (await userTexts(stack.llm)).includes("второй запрос"), 45000, "the queued prompt sent");
    outside.catch(() => {});
    await ctx.close();
  });

  test("404 gives text and draft back and offers no resume", async () => {
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    // The open chat is one the server does not know.
    const gone = { id: "0badc0de" };
    await page.evaluate((id) => { window.__qyxState.current.id = id; }, gone.id);
    await k.typeAndSend(page, "в пустоту");
    await k.waitToast(page, "chat not found");
    // Another request of the page may answer "chat not found" first: wait for the refused send.
    await page.waitForSelector("#messages .msg.user.not-sent", { timeout: 30000 });
    const r = await page.evaluate((id) => ({
      input: document.getElementById("input").value,
      draft: localStorage.getItem("qyx.draft." + id),
      notSent: document.querySelectorAll("#messages .msg.user.not-sent").length,
      assistants: document.querySelectorAll("#messages .msg.assistant").length,
      chip: !document.getElementById("resume").classList.contains("hidden"),
    }), gone.id);
    assert.deepEqual(r, { input: "в пустоту", draft: "в пустоту", notSent: 1, assistants: 0, chip: false });
    await ctx.close();
  });
});

describe("the prompt queue", () => {
  test("three prompts during a turn wait in order and go one per final answer", async () => {
    await reset(stack.llm, [slow(15, 0.3), k.text("r1"), k.text("r2"), k.text("r3")]);
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await k.typeAndSend(page, "долгий ответ");
    await page.waitForFunction(() => document.querySelector(".workcard .wstream"));
    for (const [i, t] of ["первый", "второй", "третий"].entries()) {
      await k.typeAndSend(page, t);
      // The toast follows the send's refusal; on a loaded machine it comes a moment later.
      await k.waitToast(page, "Чат занят — в очереди: " + (i + 1), 20000);
    }
    assert.deepEqual(await page.$$eval("#queueDock .queued-msg .bubble", (l) => l.map((b) => b.textContent.trim())), ["первый", "второй", "третий"]);
    await page.screenshot({ path: h.screenshotPath("29/queue-dock.png") });
    await k.waitFor(async () => (await k.srvCall(stack.srv, "GET", "/api/chats/" + c.id + "/queue")).items.length === 3, 30000, "server copy");
    const q = await k.srvCall(stack.srv, "GET", "/api/chats/" + c.id + "/queue");
    assert.deepEqual(q.items.map((x) => x.text), ["первый", "второй", "третий"]);
    await k.waitFor(async () => (await userTexts(stack.llm)).length === 4, 60000, "all three sent");
    assert.deepEqual(await userTexts(stack.llm), ["долгий ответ", "первый", "второй", "третий"]);
    await k.turnOver(page, 20000);
    await k.waitFor(async () => (await k.srvCall(stack.srv, "GET", "/api/chats/" + c.id + "/queue")).items.length === 0, 30000, "server copy emptied");
    await ctx.close();
  });

  test("after a terminal stop nothing goes and the ready notice shows; a drag reorders both copies", async () => {
    const fail = { status: 500, body: "boom" };
    await reset(stack.llm, [fail]);
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id, storage: { "qyx.autoResume": "0" } });
    await k.typeAndSend(page, "вопрос");
    await page.waitForFunction(() => window.__qyxState.streaming);
    for (const t of ["a", "b", "c"]) await k.typeAndSend(page, t);
    // The stop left no answer: the notice says so, and offers the ⟳ the chat still has.
    await k.waitToast(page, "Ответ не завершён. В очереди 3 — продолжите ход кнопкой ⟳ или отправьте следующее вручную.", 60000);
    await page.waitForTimeout(1500);
    assert.equal((await userTexts(stack.llm)).filter((t) => t === "a").length, 0);
    await page.click("#queueBadge");
    await page.dragAndDrop("#queueList .queue-row:nth-child(3) .grip", "#queueList .queue-row:nth-child(1)");
    assert.deepEqual(await page.evaluate(() => window.__qyxState.queue.map((x) => x.text)), ["c", "a", "b"]);
    await k.waitFor(async () => (await k.srvCall(stack.srv, "GET", "/api/chats/" + c.id + "/queue")).items.map((x) => x.text).join() === "c,a,b", 30000, "server order");
    // "▶" on a chat that can still be resumed keeps the item.
    await page.evaluate(() => { window.__qyxState.current.can_resume = true; });
    await page.click("#queueList .queue-row:nth-child(1) button[title='Отправить сейчас']");
    assert.equal(await k.waitToast(page, "Чат занят — сообщение останется в очереди и отправится после ответа"), "Чат занят — сообщение останется в очереди и отправится после ответа");
    // After a reload the server copy wins over the local one.
    await page.evaluate((id) => localStorage.setItem("qyx.queue." + id, JSON.stringify([{ text: "локальный" }])), c.id);
    await page.reload();
    await k.openedChat(page, c.id);
    await page.waitForFunction(() => window.__qyxState.queue.length === 3);
    assert.deepEqual(await page.evaluate(() => window.__qyxState.queue.map((x) => x.text)), ["c", "a", "b"]);
    await ctx.close();
  });
});

