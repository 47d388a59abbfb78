// The embedding model's state under the composer: a model that could not be fetched is one calm
// Russian line (what it means, where the model goes, which setting names a mirror), never the
// library's text, asked again when the server's next try is due rather than on every tick,
// hidden for good by its button, retried at once by the other.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");
const { answerRoute, until, closeContext } = require("./lib/links_kit");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

const RAW = "embedding engine init failed: model hub: Failed to connect to huggingface.co port 443";
const unavailable = (nextTryAt) => ({
  ready: false, state: "unavailable", progress: 0, bytes: 0, expected_bytes: 470000000,
  cache_dir: "/home/u/.local/share/qyx/models/vandrel-embed",
  error: RAW + " (cache: /home/u/.local/share/qyx/models/vandrel-embed)",
  message: "model not available: model hub: Failed to connect, next try at " + nextTryAt,
  availability: { state: "unavailable", reason: "model hub: Failed to connect", next_try_at: nextTryAt, failures: 1, message: "" },
});

async function open(status, opts) {
  const ctx = await h.newContext(stack.browser);
  const page = await ctx.newPage();
  const st = { status };
  const seen = await answerRoute(page, /\/api\/embedding\/status$/, () => ({ json: st.status }));
  const restarts = await answerRoute(page, /\/api\/embedding\/restart$/, () => ({ json: { ok: true } }));
  await h.openPage(ctx, stack.ui, stack.srv, { page, clock: (opts || {}).clock, storage: (opts || {}).storage });
  return { ctx, page, st, seen, restarts };
}
const view = (page) => page.evaluate(() => ({
  notice: !document.getElementById("embedNotice").classList.contains("hidden"),
  banner: !document.getElementById("embedBanner").classList.contains("hidden"),
  text: document.getElementById("embedNoticeText").textContent,
  footer: document.querySelector("footer.composer").innerText,
}));

describe("embedding model notice", () => {
  test("an unavailable model is one calm line, asked again only when its next try is due", async () => {
    const { ctx, page, seen } = await open(unavailable(new Date(Date.now() + 120000).toISOString()), { clock: true });
    await until(async () => (await view(page)).notice, "notice shown");
    const v = await view(page);
    assert.equal(v.banner, false);
    assert.match(v.text, /^Embedding-модель недоступна: поиск по смыслу в истории чата работает на словесных векторах\./);
    assert.ok(v.text.includes("/home/u/.local/share/qyx/models/vandrel-embed"), v.text);
    assert.ok(v.text.includes("QYX_EMBED_HUB_URL"), v.text);
    assert.match(v.text, /Следующая попытка в \d\d:\d\d\.$/);
    assert.ok(v.text.includes("файлы model.onnx и tokenizer.json"), v.text);
    for (const raw of ["Failed to connect", "embedding engine", "Ошибка", "model not available"])
      assert.ok(!v.footer.includes(raw), "footer shows " + raw + ": " + v.footer);
    await page.screenshot({ path: h.screenshotPath("../28/embed-notice.png"), clip: { x: 0, y: 500, width: 1280, height: 220 } });

    // Every second's tick for the next minute asks nothing; past the next try the page asks again.
    const asked = seen.length;
    await page.clock.runFor(60000);
    assert.equal(seen.length, asked);
    await page.clock.runFor(65000);
    await until(() => seen.length > asked, "asked again after the next try");
    await closeContext(ctx);
  });

  test("a next try whose time has passed is not shown as planned: the line says what starts it", async () => {
    const { ctx, page } = await open(unavailable(new Date(Date.now() - 3600000).toISOString()));
    await until(async () => (await view(page)).notice, "notice shown");
    const v = await view(page);
    assert.ok(!v.text.includes("Следующая попытка в"), v.text);
    assert.ok(v.text.endsWith(" Новая попытка — при следующем обращении к модели или по кнопке «Попробовать сейчас»."), v.text);
    await closeContext(ctx);
  });

  test("hiding keeps it hidden after a reload until the model has been ready; the retry asks the server at once", async () => {
    const { ctx, page, st, restarts } = await open(unavailable(new Date(Date.now() + 120000).toISOString()));
    await until(async () => (await view(page)).notice, "notice shown");
    await page.click("#embedRetry");
    await until(() => restarts.length === 1, "restart asked");
    assert.equal(restarts[0].method, "POST");
    await page.click("#embedNoticeHide");
    assert.equal((await view(page)).notice, false);
    await page.reload();
    await page.waitForFunction(() => document.getElementById("embedNotice").dataset.state === "unavailable");
    assert.equal((await view(page)).notice, false);
    assert.equal(await page.evaluate(() => localStorage.getItem("qyx.embedNoticeHidden")), "1");

    st.status = { ready: true, state: "ready", progress: 100 };
    await page.reload();
    await until(() => page.evaluate(() => localStorage.getItem("qyx.embedNoticeHidden") === null), "hidden mark dropped once ready");
    await closeContext(ctx);
  });
});
