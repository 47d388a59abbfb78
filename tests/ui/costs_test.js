// What a turn costs, as the page shows it in three places: the statistics window, the work card
// and the session route, from one turn with usage and one price table. The endpoint is priced:
// its address is this machine's, written so that it does not read as a local model's.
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

describe("the cost of a turn", () => {
  test("is the same in the statistics window, the work card and the session route", async () => {
    await k.setChat(stack.llm, [{ stream: [{ content: "Ответ." }, { usage: USAGE }, { done: true }] }]);
    const c = await k.createChat(stack.srv);
    const { ctx, page } = await k.openTurnPage(stack, { chat: c.id });
    await k.typeAndSend(page, "сколько стоит?");
    await k.turnOver(page);

    const ses = await k.srvCall(stack.srv, "GET", "/api/stats/session");
    assert.deepEqual(ses.cost.price, PRICE);
    assert.ok(Math.abs(ses.cost.total_usd - USD) < 1e-9, JSON.stringify(ses.cost));

    // The work card: its header and its foot (₽ at the default 85 per dollar).
    await page.waitForFunction(() => document.querySelector(".workcard.done .wc-foot"));
    const card = await page.$eval(".workcard.done", (w) => ({
      head: w.querySelector(".wc-stats").textContent,
      foot: [...w.querySelectorAll(".wc-fi")].map((i) => i.textContent),
    }));
    assert.equal(card.head, "◍ 350.0K tok · ₽59.50 ($0.7000)");
    assert.ok(card.foot.includes("≈ ₽59.50"), card.foot.join(" | "));

    // The statistics window: the chat's cost and each part with its price.
    await page.click("#stTokens");
    // Drawn once both the session's figures and the chat's own tokens are in.
    await page.waitForFunction(() => {
      const b = document.querySelector("#scCostBody");
      return b && b.textContent.includes("сессия: 350.0K tok") && b.textContent.includes("Cached input200.0K");
    });
    await page.screenshot({ path: h.screenshotPath("stats-window.png") });
    const win = await page.$eval("#scCostBody", (b) => ({
      big: b.querySelector(".sc-big").textContent,
      rows: [...b.querySelectorAll(".sc-row")].map((r) => r.textContent),
      note: b.querySelector(".sc-note").textContent,
    }));
    assert.equal(win.big, "₽59.50 $0.7000");
    assert.deepEqual(win.rows, [
      "Cached input200.0K × $0.5 = $0.1000 / ₽8.50",
      "Uncached input100.0K × $2 = $0.2000 / ₽17.00",
      "Output50.0K × $8 = $0.4000 / ₽34.00",
    ]);
    assert.ok(win.note.includes("сессия: 350.0K tok · $0.7000 / ₽59.50"), win.note);
    await ctx.close();
  });
});
