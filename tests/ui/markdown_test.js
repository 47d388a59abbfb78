// The Markdown pipeline: rendering, limits, streaming, sanitising and links.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

async function open(opts) {
  const ctx = await h.newContext(stack.browser);
  const page = await ctx.newPage();
  if (opts && opts.block) await page.route(opts.block, (r) => r.abort());
  await h.openPage(ctx, stack.ui, stack.srv, Object.assign({ page }, opts || {}));
  await page.waitForLoadState("load");
  return { ctx, page };
}

describe("rendering", () => {
  test("one table of stored answers", async () => {
    const { ctx, page } = await open();
    await page.waitForFunction(() => typeof window.renderMathInElement === "function");
    const big = "x".repeat(240001);
    const cases = [
      { text: "| a | b |\n|---|---|\n| 1 | 2 |", check: ["table th", "table td"] },
      { text: "```js\nconst s = \"q\"; // note\nlet n = 42;\n```", check: ["pre.code > code.lang-js", ".tok-kw", ".tok-str", ".tok-num", ".tok-com"] },
      { text: "```\nplain words\n```", check: ["pre.code > code.lang-text"] },
      { text: "area $x^2$ here", check: [".katex"], notDisplay: true },
      { text: "costs $5\nor $10", none: [".katex"], contains: "$5" },
      { text: "$$\na+b\n$$", check: [".katex-display"] },
      { text: big, check: ["pre.code > code.lang-text"], contains: "Сообщение слишком большое для полного рендера; показаны первые 240000 символов.", codeEnds: "…" },
      { text: "a <b>bold</b> word", check: ["b"] },
      { text: "a <b>bold</b> word " + "y".repeat(120001), none: ["b"], contains: "<b>bold</b>" },
      { text: "a <b>bold</b> word", storage0: true, none: ["b"], contains: "<b>bold</b>" },
    ];
    for (const c of cases) {
      await page.evaluate((off) => localStorage.setItem("qyx.mdHtml", off ? "0" : "1"), !!c.storage0);
      const r = await page.evaluate((t) => {
        const el = document.createElement("div");
        el.className = "msg assistant md";
        document.getElementById("messages").appendChild(el);
        fillMarkdown(el, t);
        window.__sel = el;
        const code = el.querySelector("pre.code code");
        return {
          el: el.outerHTML.length < 5000 ? el.outerHTML : "",
          text: el.textContent,
          codeTail: code ? code.textContent.slice(-1) : null,
          codeLen: code ? code.textContent.length : 0,
        };
      }, c.text);
      const label = c.text.slice(0, 40);
      for (const s of c.check || []) assert.ok(await page.evaluate((q) => !!window.__sel.querySelector(q), s), label + " has " + s + "\n" + r.el);
      for (const s of c.none || []) assert.ok(!(await page.evaluate((q) => !!window.__sel.querySelector(q), s)), label + " lacks " + s + "\n" + r.el);
      if (c.contains) assert.ok(r.text.includes(c.contains), label + " shows " + c.contains);
      if (c.codeEnds) {
        assert.equal(r.codeTail, c.codeEnds);
        assert.equal(r.codeLen, 240001);
      }
      if (c.notDisplay) assert.ok(!(await page.evaluate(() => !!window.__sel.querySelector(".katex-display"))));
    }
    await ctx.close();
  });

  test("streaming: long texts stay plain until flushed; updates come at most once per 120 ms", async () => {
    const { ctx, page } = await open({ clock: true });
    const r = await page.evaluate(() => {
      const el = document.createElement("div");
      document.getElementById("messages").appendChild(el);
      const long = "**bold** " + "z".repeat(30001);
      fillMarkdown(el, long, { streaming: true });
      const plain = !el.querySelector("strong") && el.textContent === long;
      flushMarkdown(el);
      return { plain, flushed: !!el.querySelector("strong") };
    });
    assert.deepEqual(r, { plain: true, flushed: true });

    await page.evaluate(() => {
      window.__s = document.createElement("div");
      document.getElementById("messages").appendChild(window.__s);
      window.__renders = 0;
      new MutationObserver(() => window.__renders++).observe(window.__s, { childList: true });
      appendMarkdown(window.__s, "**a");
      appendMarkdown(window.__s, "b**");
    });
    assert.equal(await page.evaluate(() => window.__s.innerHTML), "");
    await page.clock.runFor(119);
    assert.equal(await page.evaluate(() => window.__s.innerHTML), "");
    await page.clock.runFor(1);
    assert.equal(await page.evaluate(() => window.__s.querySelector("strong").textContent), "ab");
    await page.evaluate(() => { for (let i = 0; i < 10; i++) appendMarkdown(window.__s, " c" + i); });
    await page.clock.runFor(60);
    await page.evaluate(() => appendMarkdown(window.__s, " end"));
    await page.clock.runFor(60);
    const after = await page.evaluate(() => [window.__renders, window.__s.textContent]);
    assert.equal(after[0], 2);
    assert.match(after[1], /c9 end\s*$/);
    await ctx.close();
  });
});

const HOSTILE = [
  '<img src="x" onerror="window.__pwned=1">',
  '<svg onload="window.__pwned=2"><circle r="3"></circle></svg>',
  "<script>window.__pwned=3</script>",
  '<iframe src="javascript:parent.__pwned=4"></iframe>',
  '<object data="javascript:parent.__pwned=5"></object>',
  '<embed src="javascript:parent.__pwned=6">',
  '<form action="javascript:window.__pwned=7"><input name="a"><button>go</button></form>',
  '<link rel="stylesheet" href="javascript:window.__pwned=8">',
  '<meta http-equiv="refresh" content="0;url=javascript:window.__pwned=9">',
  '<p style="background:url(javascript:window.__pwned=10)">styled</p>',
  '<a href="javascript:window.__pwned=11">raw js</a>',
  "[md js](javascript:window.__pwned=12)",
  "[md ent](&#106;avascript:window.__pwned=13)",
  '<a href="&#106;avascript:window.__pwned=14">raw ent</a>',
  '<a href="data:text/html,<script>parent.__pwned=15</script>">data</a>',
  '<div onmouseover="window.__pwned=16" onclick="window.__pwned=17">hover</div>',
];
const FORBIDDEN_TAGS = ["script", "style", "iframe", "object", "embed", "form", "input", "button", "link", "meta"];
const FORBIDDEN_ATTRS = ["onerror", "onload", "onclick", "onmouseover", "onfocus", "onmouseenter", "style"];

async function renderHostile(page) {
  await page.evaluate((inputs) => {
    const box = document.createElement("div");
    box.id = "hostile";
    document.getElementById("messages").appendChild(box);
    for (const kind of ["msg user", "msg assistant", "reasoning"]) {
      for (const t of inputs) {
        const el = document.createElement("div");
        el.className = kind + " md";
        box.appendChild(el);
        fillMarkdown(el, t);
      }
    }
  }, HOSTILE);
}

async function assertHarmless(page, ctx) {
  const startUrl = page.url();
  const popups = [];
  ctx.on("page", (p) => popups.push(p));
  const found = await page.evaluate(({ tags, attrs }) => {
    const box = document.getElementById("hostile");
    const bad = [];
    // The runner card's own controls are the page's markup, not the input's.
    for (const t of tags) for (const el of box.querySelectorAll(t)) if (!(t === "button" && el.closest(".html-runner"))) bad.push(t);
    for (const el of box.querySelectorAll("*")) {
      for (const a of el.getAttributeNames()) if (attrs.includes(a) || a.startsWith("on")) bad.push(el.tagName + "@" + a);
      for (const a of ["href", "src", "data", "action"]) {
        const v = el.getAttribute(a);
        if (v && /^\s*(javascript|data):/i.test(v) && !(el.tagName === "IMG" && /^data:image\//i.test(v))) bad.push(el.tagName + " " + a + "=" + v);
      }
    }
    return bad;
  }, { tags: FORBIDDEN_TAGS, attrs: FORBIDDEN_ATTRS });
  assert.deepEqual(found, []);
  const links = await page.$$("#hostile a");
  for (const a of links) await a.click({ force: true }).catch(() => {});
  await page.hover("#hostile").catch(() => {});
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(page.url(), startUrl);
  for (const p of popups) assert.ok(!/^(javascript|data):/i.test(p.url()), "popup " + p.url());
}

describe("sanitising", () => {
  test("hostile inputs as user message, answer and reasoning stay harmless", async () => {
    const { ctx, page } = await open();
    await renderHostile(page);
    await assertHarmless(page, ctx);
    // The harmless parts survive: text of links and the styled paragraph.
    const text = await page.evaluate(() => document.getElementById("hostile").textContent);
    assert.ok(text.includes("raw js") && text.includes("styled") && text.includes("md ent"));
    await ctx.close();
  });

  for (const lib of ["marked", "purify"]) {
    test("with " + lib + " blocked the same inputs show as escaped text", async () => {
      const { ctx, page } = await open({ block: new RegExp("/vendor/" + lib + "/") });
      await renderHostile(page);
      await assertHarmless(page, ctx);
      // Runnable HTML still becomes a runner card, whose preview holds the text.
      const shown = await page.evaluate(() => [...document.querySelectorAll("#hostile > .msg.user")].map((e) => {
        const pre = e.querySelector(".html-runner-preview");
        return pre ? pre.textContent : e.textContent;
      }));
      assert.deepEqual(shown, HOSTILE);
      await ctx.close();
    });
  }
});

describe("links", () => {
  test("local paths become local-path anchors, web links open a new window with noopener", async () => {
    const { ctx, page } = await open();
    const r = await page.evaluate(() => {
      const el = document.createElement("div");
      document.getElementById("messages").appendChild(el);
      fillMarkdown(el, "[a](file:///srv/demo/a.txt) and `/srv/demo/a.txt` and [b](file://localhost/srv/x%20y.txt) and `C:\\x\\y` and [w](https://example.com/x)");
      return [...el.querySelectorAll("a")].map((a) => ({
        cls: a.className, href: a.getAttribute("href"), path: a.dataset.openPath || null,
        target: a.getAttribute("target"), rel: a.getAttribute("rel"),
      }));
    });
    assert.deepEqual(r, [
      { cls: "local-path", href: "#", path: "/srv/demo/a.txt", target: null, rel: null },
      { cls: "local-path", href: "#", path: "/srv/demo/a.txt", target: null, rel: null },
      { cls: "local-path", href: "#", path: "/srv/x y.txt", target: null, rel: null },
      { cls: "", href: "https://example.com/x", path: null, target: "_blank", rel: "noopener" },
    ]);
    const startUrl = page.url();
    // A web link goes to the user's browser through the client, not into a window of the page.
    const popups = [];
    ctx.on("page", (p) => popups.push(p));
    await page.click("#messages a[href^='https']");
    for (const end = Date.now() + 30000; !stack.ui.opened().includes("https://example.com/x") && Date.now() < end;) await page.waitForTimeout(50);
    assert.deepEqual(stack.ui.opened(), ["https://example.com/x"]);
    assert.equal(popups.length, 0);
    await page.click("#messages a.local-path >> nth=0");
    assert.equal(page.url(), startUrl);
    await ctx.close();
  });
});
