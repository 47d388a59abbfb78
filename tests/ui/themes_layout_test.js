// Themes, fonts, the chat-list collapse and the narrow-window rules.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

async function open(opts) {
  const ctx = await h.newContext(stack.browser, { viewport: opts && opts.viewport });
  const page = await ctx.newPage();
  await h.openPage(ctx, stack.ui, stack.srv, Object.assign({ page }, opts || {}));
  return { ctx, page };
}

const rootState = (page) => page.evaluate(() => ({
  theme: document.documentElement.getAttribute("data-theme"),
  stored: localStorage.getItem("qyx.theme"),
  fs: document.documentElement.style.getPropertyValue("--fs"),
  font: localStorage.getItem("qyx.font"),
  fontSel: document.getElementById("fontSel").value,
  quickTitle: document.getElementById("themeQuick").title,
}));

describe("themes and fonts", () => {
  const cases = [
    { storage: { "qyx.theme": "dark" }, theme: "graphite", stored: "graphite" },
    { storage: { "qyx.theme": "blue" }, theme: "light", stored: "light" },
    { storage: { "qyx.theme": "light" }, query: "theme=graphite", theme: "graphite", stored: "graphite" },
    { storage: { "qyx.font": "18" }, theme: "light", fs: "14px" },
    { storage: { "qyx.font": "abc" }, theme: "light", fs: "14px" },
    { storage: { "qyx.font": "16" }, theme: "light", fs: "16px" },
  ];
  for (const c of cases) {
    test(JSON.stringify(c.storage) + (c.query ? " " + c.query : ""), async () => {
      const { ctx, page } = await open({ storage: c.storage, query: c.query });
      const s = await rootState(page);
      assert.equal(s.theme, c.theme);
      if (c.stored) assert.equal(s.stored, c.stored);
      assert.equal(s.quickTitle, "Тема: " + (c.theme === "light" ? "Daylight" : "Graphite"));
      if (c.fs) {
        assert.equal(s.fs, c.fs);
        assert.equal(s.fontSel, c.fs.replace("px", ""));
        // Message bubbles and the composer follow the chosen size.
        const sizes = await page.evaluate(() => {
          const m = document.createElement("div");
          m.className = "msg assistant";
          m.innerHTML = '<div class="bubble md">x</div>';
          document.getElementById("messages").appendChild(m);
          return [getComputedStyle(m.firstChild).fontSize, getComputedStyle(document.getElementById("input")).fontSize];
        });
        assert.deepEqual(sizes, [c.fs, c.fs]);
      }
      await ctx.close();
    });
  }

  test("a stored dark theme paints graphite before the style sheet arrives", async () => {
    const ctx = await h.newContext(stack.browser);
    const page = await ctx.newPage();
    await page.goto(stack.ui.url + "/icon.svg");
    await page.evaluate(() => localStorage.setItem("qyx.theme", "dark"));
    let release;
    const held = new Promise((r) => { release = r; });
    let requested;
    const styleAsked = new Promise((r) => { requested = r; });
    await page.route(/\/style\.css/, async (route) => {
      requested();
      await held;
      route.fallback();
    });
    const nav = page.goto(stack.ui.url + "/?boot=" + encodeURIComponent(stack.srv.url + "|"));
    await styleAsked;
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "graphite");
    const sheetApplied = await page.evaluate(() => [...document.styleSheets].some((s) => (s.href || "").includes("/style.css")));
    assert.equal(sheetApplied, false);
    assert.equal(await page.evaluate(() => localStorage.getItem("qyx.theme")), "graphite");
    release();
    await nav;
    await ctx.close();
  });

  test("the quick switch twice returns to the start, its title naming the shown theme", async () => {
    const { ctx, page } = await open();
    const seen = [];
    for (let i = 0; i < 2; i++) {
      await page.click("#themeQuick");
      seen.push(await rootState(page));
    }
    assert.deepEqual(seen.map((s) => [s.theme, s.stored, s.quickTitle]), [
      ["graphite", "graphite", "Тема: Graphite"],
      ["light", "light", "Тема: Daylight"],
    ]);
    await ctx.close();
  });
});

describe("layout", () => {
  test("Ctrl+B in the input does nothing; elsewhere it collapses the list on a wide window", async () => {
    const { ctx, page } = await open();
    const collapsed = () => page.evaluate(() => document.querySelector(".app").classList.contains("nav-collapsed"));
    await page.focus("#input");
    await page.keyboard.press("Control+b");
    assert.equal(await collapsed(), false);
    await page.click("#chatTitle");
    await page.keyboard.press("Control+b");
    assert.equal(await collapsed(), true);
    const state = await page.evaluate(() => ({
      stored: localStorage.getItem("qyx.navCollapsed"),
      title: document.getElementById("navToggle").title,
      expanded: document.getElementById("navToggle").getAttribute("aria-expanded"),
      sidebar: getComputedStyle(document.querySelector(".sidebar")).display,
    }));
    assert.deepEqual(state, { stored: "1", title: "Показать список чатов", expanded: "false", sidebar: "none" });
    await page.click("#navToggle");
    assert.equal(await collapsed(), false);
    await ctx.close();
  });

  test("at 800 px Ctrl+B slides the list in; a click in the main area hides it", async () => {
    const { ctx, page } = await open({ viewport: { width: 800, height: 700 } });
    const open_ = () => page.evaluate(() => document.querySelector(".app").classList.contains("nav-open"));
    await page.click("#chatTitle");
    await page.keyboard.press("Control+b");
    assert.equal(await open_(), true);
    assert.equal(await page.evaluate(() => document.querySelector(".app").classList.contains("nav-collapsed")), false);
    await page.mouse.click(700, 400);
    assert.equal(await open_(), false);
    await ctx.close();
  });

  test("the todo chip hides at 560 px with the LLM pill at most 96 px, and shows at 561 px", async () => {
    for (const [width, shown] of [[560, false], [561, true]]) {
      const { ctx, page } = await open({ viewport: { width, height: 700 } });
      // The chip shows only for a chat with a todo list; here the width alone decides.
      await page.evaluate(() => { const c = document.getElementById("todoChip"); c.classList.remove("hidden"); c.textContent = "☑ 1/2"; });
      const r = await page.evaluate(() => ({
        todo: getComputedStyle(document.getElementById("todoChip")).display !== "none",
        llmMax: parseFloat(getComputedStyle(document.getElementById("llmChip")).maxWidth),
      }));
      assert.equal(r.todo, shown, "todo chip at " + width);
      if (!shown) assert.ok(r.llmMax <= 96);
      else assert.equal(r.llmMax, 110);
      await ctx.close();
    }
  });

  test("screenshots of the empty screen in both themes at 1280 and 800 px", async () => {
    for (const theme of ["light", "graphite"]) {
      for (const width of [1280, 800]) {
        const { ctx, page } = await open({ viewport: { width, height: 800 }, query: "theme=" + theme });
        await page.screenshot({ path: h.screenshotPath("empty-" + theme + "-" + width + ".png") });
        await ctx.close();
      }
    }
  });
});
