// Two windows on one chat of one real server: a turn sent from one shows up in the other without
// reopening it, while it runs and once it is stored.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

const threadText = (page) => page.$eval("#messages", (m) => m.textContent);

describe("a turn from another window", () => {
  test("the watching window shows the running turn, then the stored answer, without reopening", async () => {
    const chat = await k.createChat(stack.srv);
    await k.setChat(stack.llm, [k.text("первый ответ")]);
    const a = await k.openTurnPage(stack, { chat: chat.id });
    await k.typeAndSend(a.page, "первый вопрос");
    await k.turnOver(a.page);
    await a.page.waitForFunction(() => document.getElementById("messages").textContent.includes("первый ответ"));

    const b = await k.openTurnPage(stack, { chat: chat.id });
    await b.page.waitForFunction(() => document.getElementById("messages").textContent.includes("первый ответ"));
    // Slow enough that the watching window's list reload sees the turn running.
    await k.setChat(stack.llm, [k.slowText(["второй ", "ответ ", "из ", "окна ", "B"], 2)]);
    const opens = [];
    a.page.on("request", (r) => { if (/\/api\/chats\/[^/]+$/.test(new URL(r.url()).pathname)) opens.push(r.url()); });
    await k.typeAndSend(b.page, "второй вопрос");
    await a.page.screenshot({ path: h.screenshotPath("live_follow_before_A.png") });

    // While it runs: the watching window says so in the thread and offers stop.
    await a.page.waitForFunction(() => !!document.querySelector("#messages .gen-placeholder"), null, { timeout: 30000 });
    assert.equal(await k.modeOf(a.page), "stop");
    await k.turnOver(b.page);
    await a.page.waitForFunction(() => document.getElementById("messages").textContent.includes("второй ответ из окна B"), null, { timeout: 30000 });
    const text = await threadText(a.page);
    assert.ok(text.includes("второй вопрос"), text);
    assert.equal(await a.page.$$eval("#messages .gen-placeholder", (l) => l.length), 0);
    assert.notEqual(await k.modeOf(a.page), "stop");
    // The list says the same: four messages, no running mark.
    const row = '#chatList .item[data-id="' + chat.id + '"]';
    await a.page.waitForFunction((s) => { const r = document.querySelector(s); return r && r.textContent.includes("4 сообщ.") && !r.querySelector(".dot.working"); }, row);
    await a.page.screenshot({ path: h.screenshotPath("live_follow_after_A.png") });
    await b.page.screenshot({ path: h.screenshotPath("live_follow_after_B.png") });
    // The window stayed on the chat: no click reopened it, and the sender's own thread is its own.
    assert.equal(await a.page.evaluate(() => window.__qyxState.current.id), chat.id);
    assert.ok(opens.length >= 1);
    assert.equal((await threadText(b.page)).includes("в этом чате идёт ход из другого окна"), false);
    await a.ctx.close();
    await b.ctx.close();
  });

  test("the unread dot marks a chat whose ending was not watched, never one watched to its end", async () => {
    const x = await k.createChat(stack.srv, { title: "смотрю" });
    const y = await k.createChat(stack.srv, { title: "другой" });
    const a = await k.openTurnPage(stack, { chat: x.id });
    // Reasoning is stored as rows of its own: more rows than the thread's messages.
    await k.setChat(stack.llm, [{ stream: [{ reasoning: "думаю" }, { content: "досмотрел" }, { done: true }] }]);
    await k.typeAndSend(a.page, "вопрос");
    await k.turnOver(a.page);
    await a.page.waitForFunction(() => document.getElementById("messages").textContent.includes("досмотрел"));
    const row = (id) => '#chatList .item[data-id="' + id + '"]';
    // The list's answer after the turn has the stored count.
    await a.page.waitForFunction(([s, id]) => Number(localStorage.getItem("qyx.seen." + id)) >= 3 && !!document.querySelector(s), [row(x.id), x.id]);
    await a.page.click(row(y.id));
    await k.openedChat(a.page, y.id);
    assert.equal(await a.page.$$eval(row(x.id) + " .dot.unread", (l) => l.length), 0);

    // Ended while another chat was on screen: marked.
    await k.setChat(stack.llm, [k.text("без меня")]);
    await (await fetch(stack.srv.url + "/api/chats/" + x.id + "/send", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ message: "ещё" }),
    })).text();
    await a.page.waitForSelector(row(x.id) + " .dot.unread", { timeout: 30000 });
    await a.ctx.close();
  });

  test("a short turn that ends between two list reloads still lands in the watching window", async () => {
    const chat = await k.createChat(stack.srv);
    const a = await k.openTurnPage(stack, { chat: chat.id });
    await k.setChat(stack.llm, [k.text("быстрый ответ")]);
    // Sent past the page (another client), finished before the next reload.
    const r = await fetch(stack.srv.url + "/api/chats/" + chat.id + "/send", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ message: "вопрос со стороны" }),
    });
    await r.text();
    await a.page.waitForFunction(() => document.getElementById("messages").textContent.includes("быстрый ответ"), null, { timeout: 30000 });
    assert.ok((await threadText(a.page)).includes("вопрос со стороны"));
    await a.ctx.close();
  });
});
