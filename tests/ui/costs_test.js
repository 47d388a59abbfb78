// What a turn costs, as the page shows it in three places: the statistics window, the work card
// and the session route, from turns with usage and one price table. The server's endpoint is
// priced: its address is this machine's, written so that it does not read as a local model's; a
// chat of its own endpoint at 127.0.0.1 is local.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");
const k = require("./lib/turn_kit");

// Per million tokens, the same at peak and off-peak and for both tiers: the figures do not
// depend on the hour the test runs at.
const PRICE = { hit: 0.5, miss: 2, out: 8 };
const tier = { hit_peak: PRICE.hit, hit_off: PRICE.hit, miss_peak: PRICE.miss, miss_off: PRICE.miss, out_peak: PRICE.out, out_off: PRICE.out };
// 200K cached × 0.5 + 100K uncached × 2 + 50K out × 8 = $0.1 + $0.2 + $0.4.
const USAGE = { prompt_tokens: 300000, prompt_cache_hit_tokens: 200000, prompt_cache_miss_tokens: 100000, completion_tokens: 50000, total_tokens: 350000 };
const USD = 0.7;

let stack;
before(async () => {
  stack = await h.startStack({
    serverEnv: (llm) => ({ QYX_LLM_API_BASE: "http://127.1:" + llm.port + "/v1", QYX_LLM_API_KEY: "sk-test" }),
  });
  // The server keeps its price table in QYX_HOME/data.
  fs.mkdirSync(path.join(stack.root, "h", "data"), { recursive: true });
  fs.writeFileSync(path.join(stack.root, "h", "data", "pricing.json"),
    JSON.stringify({ flash: tier, pro: tier, updated_at: "2026-01-02T03:04:05Z", source: "test" }, null, 2));
});
after(async () => { if (stack) await stack.stop(); });

// The work card's header and foot, and the statistics window's cost card, of the open chat.
async function shown(page, session, shot) {
  await page.waitForFunction(() => document.querySelector(".workcard.done .wc-foot"));
  const card = await page.$eval(".workcard.done", (w) => ({
    head: w.querySelector(".wc-stats").textContent,
    foot: [...w.querySelectorAll(".wc-fi")].map((i) => i.textContent),
  }));
  await page.screenshot({ path: h.screenshotPath(shot + "-card.png") });
  await page.click("#stTokens");
  // Drawn once both the session's figures and the chat's own tokens are in.
  await page.waitForFunction((ses) => {
    const b = document.querySelector("#scCostBody");
    return b && b.textContent.includes("сессия: " + ses) && b.textContent.includes("Cached input200.0K");
  }, session);
  await page.screenshot({ path: h.screenshotPath(shot + "-window.png") });
  const win = await page.$eval("#scCostBody", (b) => ({
    big: b.querySelector(".sc-big").textContent,
    rows: [...b.querySelectorAll(".sc-row")].map((r) => r.textContent),
    note: b.querySelector(".sc-note").textContent,
  }));
  return { card, win };
}
async function turnWithUsage(llmConfig) {
  await k.setChat(stack.llm, [{ stream: [{ content: "Ответ." }, { usage: USAGE }, { done: true }] }]);
  const c = await k.createChat(stack.srv);
  if (llmConfig) await k.srvCall(stack.srv, "POST", "/api/chats/" + c.id + "/llm", { config: llmConfig });
  const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
  await k.typeAndSend(page, "сколько стоит?");
  await k.turnOver(page);
  return { ctx, page };
}

describe("the cost of a turn", () => {
  test("is priced once and every view sums the stored costs: a priced endpoint, then a local one", async () => {
    const priced = await turnWithUsage(null);
    let ses = await k.srvCall(stack.srv, "GET", "/api/stats/session");
    assert.deepEqual(ses.cost.price, PRICE);
    assert.ok(Math.abs(ses.cost.total_usd - USD) < 1e-9, JSON.stringify(ses.cost));
    const p = await shown(priced.page, "350.0K tok", "costs-priced");
    // ₽ at the default 85 per dollar.
    assert.equal(p.card.head, "◍ 350.0K tok · ₽59.50 ($0.7000)");
    assert.ok(p.card.foot.includes("≈ ₽59.50"), p.card.foot.join(" | "));
    assert.equal(p.win.big, "₽59.50 $0.7000");
    assert.deepEqual(p.win.rows, [
      "Cached input200.0K tok · сейчас $0.5 / 1M",
      "Uncached input100.0K tok · сейчас $2 / 1M",
      "Output50.0K tok · сейчас $8 / 1M",
    ]);
    assert.ok(p.win.note.includes("сессия: 350.0K tok · $0.7000 / ₽59.50"), p.win.note);
    await priced.ctx.close();

    // The same usage from this machine's own endpoint costs nothing, and the session's sum stays
    // what the priced turn cost: its tokens are not priced again.
    const local = await turnWithUsage({ name: "локальный", apiBase: "http://127.0.0.1:" + stack.llm.port + "/v1", model: "deepseek-chat" });
    ses = await k.srvCall(stack.srv, "GET", "/api/stats/session");
    assert.equal(ses.session.tokens.total, 700000);
    assert.ok(Math.abs(ses.cost.total_usd - USD) < 1e-9, JSON.stringify(ses.cost));
    const l = await shown(local.page, "700.0K tok", "costs-local");
    assert.equal(l.card.head, "◍ 350.0K tok · ₽0.00");
    assert.ok(l.card.foot.includes("локально"), l.card.foot.join(" | "));
    assert.equal(l.win.big, "₽0.00 $0.000000 · локально");
    assert.ok(l.win.note.includes("сессия: 700.0K tok · $0.7000 / ₽59.50"), l.win.note);
    await local.ctx.close();
  });
});
