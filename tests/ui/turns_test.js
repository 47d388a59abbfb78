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
    assert.deepEqual(d.rows, ["read_file:done"]);
    assert.equal(d.open, false);
    assert.equal(d.user, "прочитай a.txt");
    const m = await k.meta(stack.srv, c.id);
    assert.equal(m.active, false);
    await ctx.close();
  });
});
