// Diagrams, the HTML runner, the viewers and the clipboard.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");

let stack;
before(async () => { stack = await h.startStack(); });
after(async () => { if (stack) await stack.stop(); });

async function open(opts) {
  const o = opts || {};
  const ctx = await h.newContext(stack.browser, { viewport: o.viewport });
  const page = await ctx.newPage();
  if (o.block) await page.route(o.block, (r) => r.abort());
  await h.openPage(ctx, stack.ui, stack.srv, Object.assign({ page }, o));
  await page.waitForLoadState("load");
  return { ctx, page };
}

function fill(page, text, id) {
  return page.evaluate(([t, i]) => {
    const el = document.createElement("div");
    el.className = "msg assistant md";
    el.id = i;
    document.getElementById("messages").appendChild(el);
    fillMarkdown(el, t);
  }, [text, id]);
}

const GOOD = "```mermaid\ngraph TD\n  A[Start] --> B[End]\n```";
const BROKEN = "```mermaid\ngraph TD\n  A[Start --> ((\n```";

describe("mermaid", () => {
  test("loaded only for a diagram; a valid one gets its viewer, a broken one one error line", async () => {
    const { ctx, page } = await open({ query: "theme=light" });
    const asked = [];
    page.on("request", (r) => { if (r.url().includes("mermaid.min.js")) asked.push(r.url()); });
    await fill(page, "# no diagram\n\n```js\nlet a = 1;\n```", "plain");
    await page.waitForTimeout(300);
    assert.deepEqual(asked, []);
    await page.addInitScript(() => {});
    await fill(page, GOOD, "good");
    await page.waitForSelector("#good pre.mermaid svg", { timeout: 60000 });
    assert.equal(asked.length, 1);
    const theme = await page.evaluate(() => window.mermaid.mermaidAPI.getConfig().theme);
    assert.equal(theme, "default");
    const tools = await page.$$eval("#good .mm-tools button", (b) => b.map((x) => x.textContent + "|" + x.title));
    assert.deepEqual(tools, ["＋|Приблизить", "−|Отдалить", "⟲|Вписать", "⛶|На весь экран"]);
    await page.click("#good .mm-tools button[title='На весь экран']");
    assert.equal(await page.evaluate(() => !document.getElementById("mmModal").classList.contains("hidden") && !!document.querySelector("#mmStage svg")), true);
    const scales = await page.evaluate(() => {
      const v = window.__qyxMmView;
      const out = [];
      for (let i = 0; i < 40; i++) v.zoomAt(1.25);
      out.push(v.scale);
      for (let i = 0; i < 80; i++) v.zoomAt(0.8);
      out.push(v.scale);
      return out;
    });
    assert.deepEqual(scales, [8, 0.15]);
    await page.click("#mmClose");

    await fill(page, BROKEN, "bad");
    await page.waitForSelector("#bad pre.mermaid.mermaid-error", { timeout: 60000 });
    for (let i = 0; i < 3; i++) await page.evaluate(() => renderMermaid(document.getElementById("bad")));
    const r = await page.evaluate(() => ({
      lines: [...document.querySelectorAll("#bad .mermaid-error-line")].map((e) => e.textContent),
      src: document.querySelector("#bad pre.mermaid").textContent,
    }));
    assert.equal(r.lines.length, 1);
    assert.ok(r.lines[0].startsWith("⚠ mermaid: "));
    assert.ok(r.src.includes("A[Start --> (("));
    await ctx.close();
  });

  test("graphite uses the dark theme", async () => {
    const { ctx, page } = await open({ query: "theme=graphite" });
    await fill(page, GOOD, "good");
    await page.waitForSelector("#good pre.mermaid svg", { timeout: 60000 });
    assert.equal(await page.evaluate(() => window.mermaid.mermaidAPI.getConfig().theme), "dark");
    await ctx.close();
  });

  test("with the library blocked every block is marked failed", async () => {
    const { ctx, page } = await open({ block: /mermaid\.min\.js/ });
    await fill(page, GOOD + "\n\n" + BROKEN, "both");
    await page.waitForFunction(() => document.querySelectorAll("#both pre.mermaid.mermaid-error").length === 2);
    await ctx.close();
  });

  test("screenshot: an answer with a table, code, math and a diagram", async () => {
    const { ctx, page } = await open();
    await page.waitForFunction(() => typeof window.renderMathInElement === "function");
    await fill(page, "| a | b |\n|---|---|\n| 1 | 2 |\n\n```python\ndef f(x):\n    return x * 2  # twice\n```\n\nArea $\\pi r^2$.\n\n" + GOOD, "shot");
    await page.waitForSelector("#shot pre.mermaid svg", { timeout: 60000 });
    await page.evaluate(() => document.getElementById("empty").classList.add("hidden"));
    await page.screenshot({ path: h.screenshotPath("answer-table-code-math-diagram.png") });
    await ctx.close();
  });
});

describe("HTML runner", () => {
  test("which answers become cards", async () => {
    const { ctx, page } = await open();
    const long = "<div onclick=\"go()\">" + "w".repeat(820) + "</div>";
    const r = await page.evaluate(([lng]) => {
      const card = (t) => {
        const el = document.createElement("div");
        el.innerHTML = md(t);
        const c = el.querySelector(".html-runner");
        return c ? { text: c.textContent, last: el.lastElementChild === c, first: el.firstElementChild.textContent } : null;
      };
      return {
        doc: card("<!doctype html>\n<html><body><p>x</p><script>document.body.append('hi')</script></body></html>"),
        js: card("```js\n<script>alert(1)</script>\n```"),
        fenced: card("intro words\n\n```html\n" + lng + "\n```\n\noutro"),
      };
    }, [long]);
    assert.ok(r.doc.text.includes("▶ Запустить HTML") && r.doc.text.includes("HTML + JavaScript · полный запуск"));
    assert.equal(r.js, null);
    assert.ok(r.fenced.last);
    assert.match(r.fenced.first, /intro words/);
    await ctx.close();
  });

  test("the frame runs sandboxed: no parent document, no storage, no local or chat calls", async () => {
    // The program stands in a stored answer, so the card is the one the opened chat renders.
    const r = await fetch(stack.srv.url + "/api/chats", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    const target = await r.json();
    const program = "<!doctype html><html><body><script>\n" +
      "(async () => { const r = {};\n" +
      " try { r.doc = String(!!parent.document.body); } catch (e) { r.doc = 'blocked'; }\n" +
      " try { localStorage.getItem('qyx.clientId'); r.ls = 'open'; } catch (e) { r.ls = 'blocked'; }\n" +
      " const post = (u) => fetch(u, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{\"command\":\"true\",\"message\":\"x\"}' }).then((x) => 'status ' + x.status, () => 'refused');\n" +
      " r.exec = await post(" + JSON.stringify(stack.ui.url + "/api/local/exec") + ");\n" +
      " r.send = await post(" + JSON.stringify(stack.srv.url + "/api/chats/" + target.id + "/send") + ");\n" +
      " parent.postMessage(JSON.stringify(r), '*'); })();\n</script></body></html>";
    const t0 = new Date().toISOString().replace("Z", "+00:00");
    const imp = await fetch(stack.srv.url + "/api/chats/import", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ chat: { id: "00000000", title: "runner", project_path: "", created_at: t0, updated_at: t0, tool_events: [],
        messages: [{ role: "user", content: "покажи" }, { role: "assistant", content: program }] } }),
    });
    const chat = await imp.json();
    const { ctx, page } = await open({ chat: chat.id });
    await page.waitForSelector("#messages .msg.assistant .html-runner", { timeout: 30000 });
    await page.evaluate(() => {
      window.__frameSaid = [];
      window.addEventListener("message", (e) => window.__frameSaid.push(e.data));
      document.querySelector("#messages .msg.assistant .html-runner").closest(".msg").id = "prog";
    });
    await page.screenshot({ path: h.screenshotPath("html-runner-before.png") });
    await page.click("#prog .html-runner-run");
    await page.waitForFunction(() => window.__frameSaid.length > 0, null, { timeout: 60000 });
    const said = JSON.parse(await page.evaluate(() => window.__frameSaid[0]));
    assert.deepEqual(said, { doc: "blocked", ls: "blocked", exec: "refused", send: "refused" });
    const frame = await page.evaluate(() => {
      const f = document.querySelector("#prog iframe.html-runner-frame");
      return { sandbox: f.getAttribute("sandbox"), allow: f.getAttribute("allow"), running: f.closest(".html-runner").classList.contains("running") };
    });
    assert.deepEqual(frame, { sandbox: "allow-scripts allow-modals allow-popups allow-forms", allow: "clipboard-write; fullscreen", running: true });
    const stored = await page.evaluate((id) => api("/api/chats/" + id), target.id);
    assert.equal((stored.messages || []).length, 0);
    await page.screenshot({ path: h.screenshotPath("html-runner-after.png") });

    // Rerun and close each revoke the previous object URL.
    await page.evaluate(() => {
      window.__revoked = [];
      const orig = URL.revokeObjectURL;
      URL.revokeObjectURL = (u) => { window.__revoked.push(u); orig.call(URL, u); };
    });
    const first = await page.evaluate(() => document.querySelector("#prog iframe").src);
    await page.click("#prog .html-runner-rerun");
    const second = await page.evaluate(() => document.querySelector("#prog iframe").src);
    assert.notEqual(first, second);
    await page.click("#prog .html-runner-close");
    const closed = await page.evaluate(() => ({
      frame: !!document.querySelector("#prog iframe"),
      preview: !document.querySelector("#prog .html-runner-preview").classList.contains("hidden"),
      revoked: window.__revoked,
    }));
    assert.deepEqual(closed, { frame: false, preview: true, revoked: [first, second] });
    await ctx.close();
  });
});

describe("viewers and clipboard", () => {
  test("a 2000 × 1000 image fits, zooms within 0.05..12, Escape closes", async () => {
    const { ctx, page } = await open({ viewport: { width: 1280, height: 820 } });
    const r = await page.evaluate(async () => {
      const c = document.createElement("canvas");
      c.width = 2000;
      c.height = 1000;
      c.getContext("2d").fillRect(0, 0, 10, 10);
      const src = c.toDataURL("image/png");
      openImageViewer(src);
      const img = document.getElementById("imgViewer");
      await new Promise((res) => { if (img.complete && img.naturalWidth) res(); else img.addEventListener("load", res, { once: true }); });
      await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
      // The drawn box is the laid-out one once the window's opening animation is over.
      await Promise.all(document.querySelector("#imgModal .sheet").getAnimations().map((a) => a.finished.catch(() => {})));
      const stage = document.getElementById("imgStage").getBoundingClientRect();
      const v = window.__qyxImgView;
      const fit = v.scale;
      const want = Math.min((stage.width - 40) / 2000, (stage.height - 40) / 1000, 1);
      for (let i = 0; i < 60; i++) v.zoomAt(1.25);
      const hi = v.scale;
      for (let i = 0; i < 120; i++) v.zoomAt(0.8);
      return { fit, want, hi, lo: v.scale, alt: img.alt };
    });
    assert.ok(Math.abs(r.fit - r.want) < 1e-4, JSON.stringify(r));
    assert.equal(r.hi, 12);
    assert.equal(r.lo, 0.05);
    assert.equal(r.alt, "image");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.getElementById("imgModal").classList.contains("hidden")), true);
    await ctx.close();
  });

  test("copyText works through the clipboard and through its fallback", async () => {
    const { ctx, page } = await open();
    await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: stack.ui.url });
    const viaClipboard = await page.evaluate(async () => [await copyText("one"), await navigator.clipboard.readText()]);
    assert.deepEqual(viaClipboard, [true, "one"]);
    const viaFallback = await page.evaluate(async () => {
      Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
      return copyText("two");
    });
    assert.equal(viaFallback, true);
    await ctx.close();
  });
});
