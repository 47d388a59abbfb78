// The server's admin page at /admin in Chromium against the real server: the empty state, the
// profile form and its errors, making a profile active, the clients table with its escaping,
// the access matrix with a failing post, and a timed refresh that keeps unsaved boxes.
"use strict";
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./lib/harness");

const SECRET = "sk-admin-secret-7781";
let root, srv, browser;

before(async () => {
  root = h.tempDir();
  srv = await h.startServer(root, {});
  browser = await h.launchBrowser();
});
after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (srv) await srv.stop();
});

// Polls a condition of this process (what the page asked for) within a bound.
async function waitFor(cond, ms = 10000) {
  const until = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > until) throw new Error("timed out waiting for " + cond);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const text = (page, sel) => page.$eval(sel, (n) => n.textContent);

// A page on /admin; `route` adds pins before it loads. `posts` records every POST (path, body).
async function openAdmin(route) {
  const ctx = await h.newContext(browser);
  const page = await ctx.newPage();
  const posts = [];
  const log = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (r.method() === "POST") posts.push({ path: u.pathname, body: r.postData() });
    log.push(r.method() + " " + u.pathname);
  });
  if (route) await route(page);
  await page.goto(srv.url + "/admin");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("чат-сервер"));
  return { ctx, page, posts, log };
}

async function fillProfile(page, p) {
  for (const [id, v] of Object.entries({ fName: p.name, fModel: p.model, fBase: p.base, fKey: p.key || "", fCtx: p.ctx, fMax: p.max })) {
    if (v !== undefined) await page.fill("#" + id, String(v));
  }
}

function register(id, name) {
  const headers = { "X-QYX-Client": id };
  if (name) headers["X-QYX-Client-Name"] = name;
  return fetch(srv.url + "/api/client/register", { method: "POST", headers }).then((r) => r.json());
}

function saveProfile(name) {
  return fetch(srv.url + "/api/llm/profiles", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name, model: "m" + name, apiBase: "http://127.0.0.1:9/v1", apiKey: "" }),
  }).then((r) => r.json());
}

describe("the admin page", () => {
  test("is the server's Russian page and starts empty", async () => {
    const r = await fetch(srv.url + "/admin");
    assert.equal(r.status, 200);
    assert.equal(r.headers.get("content-type"), "text/html; charset=utf-8");
    const { ctx, page } = await openAdmin();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
    assert.equal(await page.title(), "QYX Server Admin");
    assert.equal(await text(page, "header h1"), "⚙ QYX Server Admin");
    assert.match(await text(page, "#status"), /^чат-сервер · .* · uptime \d+s$/);
    assert.equal(await text(page, "#profiles"), "Нет LLM — добавьте справа");
    assert.equal(await text(page, "#clients"), "Клиенты ещё не подключались");
    await ctx.close();
  });

  test("the profile form: blank fields, defaults, a plain-text error, making one active; no key comes back", async () => {
    const { ctx, page, posts } = await openAdmin();
    await fillProfile(page, { name: "  ", model: "m", base: "http://127.0.0.1:9/v1" });
    await page.click("#save");
    assert.equal(await text(page, "#formMsg"), "нужны имя, модель, API base");
    assert.deepEqual(posts, []);

    await fillProfile(page, { name: "A", model: "ma", base: "http://127.0.0.1:9/v1", key: SECRET, ctx: "", max: "" });
    await page.click("#save");
    await page.waitForFunction(() => document.getElementById("formMsg").textContent !== "нужны имя, модель, API base");
    assert.equal(await text(page, "#formMsg"), "сохранено");
    assert.deepEqual(JSON.parse(posts[0].body), {
      name: "A", model: "ma", apiBase: "http://127.0.0.1:9/v1", apiKey: SECRET,
      maxContextTokens: 131072, maxTokens: 4096, temperature: 0.6, topP: 1, compactRatio: 0.6,
    });
    await page.waitForFunction(() => document.getElementById("profiles").textContent.includes("ma · http://127.0.0.1:9/v1 · ctx 131072"));
    assert.equal(await page.inputValue("#fName"), "");

    // The first profile is the active one: marked, with nothing to switch to; another one offers it.
    assert.equal(await page.$eval("#profiles .prof.active", (p) => p.textContent.includes("● активен") && !p.querySelector("button")), true);
    await saveProfile("A2");
    await page.click("#refresh");
    await page.waitForSelector("#profiles .prof:not(.active) button");
    await page.click("#profiles .prof:not(.active) button");
    await page.waitForFunction(() => document.getElementById("profHint").textContent !== "");
    assert.equal(await text(page, "#profHint"), "активен: A2");

    for (const p of ["/api/admin/llm/profiles", "/api/admin/clients", "/api/llm/profiles"]) {
      const body = await (await fetch(srv.url + p)).text();
      assert.equal(body.includes(SECRET), false, p);
    }
    assert.equal((await page.content()).includes(SECRET), false);

    await page.route(/\/api\/llm\/profiles$/, (r) =>
      r.request().method() === "POST" ? r.fulfill({ status: 500, contentType: "text/plain; charset=utf-8", body: "диск полон" }) : r.fallback());
    await fillProfile(page, { name: "B", model: "mb", base: "http://127.0.0.1:9/v1" });
    await page.click("#save");
    await page.waitForFunction(() => document.getElementById("formMsg").textContent.startsWith("ошибка"));
    assert.equal(await text(page, "#formMsg"), "ошибка: диск полон");
    await ctx.close();
  });

  test("the clients table and the access matrix", async () => {
    await saveProfile("A");
    await register("c-mark", "<b>x</b>");
    const { ctx, page, posts, log } = await openAdmin();
    await page.waitForFunction(() => document.querySelectorAll("#clients input[data-client='c-mark']").length > 0);
    const cell = await page.$eval("#clients tr", (tr) => ({ name: tr.querySelector("td b").textContent, nested: tr.querySelector("td b b") !== null }));
    assert.deepEqual(cell, { name: "<b>x</b>", nested: false });
    const names = await page.$$eval("#clients input[data-client='c-mark'][data-profile]", (bs) => bs.map((b) => [b.dataset.profile, b.checked]));
    assert.ok(names.length >= 1 && names.every(([, on]) => on), JSON.stringify(names));
    assert.equal(await page.isChecked("#clients input[data-client='c-mark'][data-all]"), true);

    // An untouched row of every profile stays every profile, those added later too.
    await page.click("#saveMatrix");
    await page.waitForFunction(() => document.getElementById("matrixMsg").textContent !== "");
    assert.equal(await text(page, "#matrixMsg"), "сохранено");
    const sent = posts.filter((p) => p.path === "/api/admin/access").map((p) => JSON.parse(p.body));
    assert.deepEqual(sent, [{ client: "c-mark", llm_profiles: ["*"] }]);
    const access = async () => (await (await fetch(srv.url + "/api/admin/clients")).json()).clients["c-mark"].llm_profiles;
    assert.deepEqual(await access(), ["*"]);

    // Every box unchecked is no choice the server can keep (an empty list gives every profile):
    // it is refused in words and the row stays as stored.
    await page.uncheck("#clients input[data-client='c-mark'][data-all]");
    for (const [n] of names) await page.uncheck("#clients input[data-client='c-mark'][data-profile='" + n + "']");
    await page.evaluate(() => { document.getElementById("matrixMsg").textContent = ""; });
    await page.click("#saveMatrix");
    await page.waitForFunction(() => document.getElementById("matrixMsg").textContent !== "");
    assert.equal(await text(page, "#matrixMsg"), "ошибка: не отмечена ни одна LLM у «<b>x</b>» — отметьте хотя бы одну или «все»; у этих клиентов осталось прежнее");
    assert.deepEqual(await access(), ["*"]);
    assert.equal(posts.filter((p) => p.path === "/api/admin/access").length, 1);
    // One profile chosen is kept as that one.
    await page.waitForFunction(() => document.querySelector("#clients input[data-client='c-mark'][data-all]").checked);
    await page.uncheck("#clients input[data-client='c-mark'][data-all]");
    for (const [n] of names.slice(1)) await page.uncheck("#clients input[data-client='c-mark'][data-profile='" + n + "']");
    await page.evaluate(() => { document.getElementById("matrixMsg").textContent = ""; });
    await page.click("#saveMatrix");
    await page.waitForFunction(() => document.getElementById("matrixMsg").textContent !== "");
    assert.equal(await text(page, "#matrixMsg"), "сохранено");
    assert.deepEqual(await access(), [names[0][0]]);
    await page.waitForFunction(() => !document.querySelector("#clients input[data-client='c-mark'][data-all]").checked);

    // A failing post is reported with its text, and the refresh still follows.
    await page.route(/\/api\/admin\/access$/, (r) => r.fulfill({ status: 500, contentType: "text/plain; charset=utf-8", body: "нет места" }));
    await page.evaluate(() => { document.getElementById("matrixMsg").textContent = ""; });
    await page.click("#saveMatrix");
    await page.waitForFunction(() => document.getElementById("matrixMsg").textContent !== "");
    assert.equal(await text(page, "#matrixMsg"), "ошибка: нет места");
    await waitFor(() => log.indexOf("GET /api/admin/clients", log.lastIndexOf("POST /api/admin/access")) > 0);
    await ctx.close();
  });

  test("the active profile is marked, the client's address and contact time shown, the help names this server", async () => {
    await saveProfile("Act1");
    await saveProfile("Act2");
    const made = await fetch(srv.url + "/api/llm/active", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ name: "Act2" }) });
    assert.equal(made.status, 200);
    await register("c-addr", "addr");
    const { ctx, page } = await openAdmin();
    await page.waitForFunction(() => document.querySelector("#clients input[data-client='c-addr']"));
    const profs = await page.$$eval("#profiles .prof", (ps) => ps.map((p) => [p.querySelector("b").textContent, p.classList.contains("active"),
      p.querySelector("button") ? p.querySelector("button").textContent : p.querySelector(".badge").textContent]));
    assert.deepEqual(profs.filter(([n]) => n.startsWith("Act")), [["Act1", false, "Сделать активным"], ["Act2", true, "● активен"]]);
    // Switching moves the mark.
    await page.locator("#profiles .prof", { hasText: "Act1" }).locator("button").click();
    await page.waitForFunction(() => [...document.querySelectorAll("#profiles .prof.active b")].map((b) => b.textContent).join() === "Act1");

    const row = await page.$eval("#clients tr:has(input[data-client='c-addr'])", (tr) => [...tr.querySelectorAll("td")].map((td) => [td.textContent, td.title]));
    const stored = (await (await fetch(srv.url + "/api/admin/clients")).json()).clients["c-addr"];
    assert.equal(row[2][0], "127.0.0.1");
    assert.equal(row[1][1], stored.last_seen);
    const shown = await page.evaluate((iso) => {
      const d = new Date(iso), p = (n) => String(n).padStart(2, "0");
      return p(d.getDate()) + "." + p(d.getMonth() + 1) + "." + d.getFullYear() + " " + p(d.getHours()) + ":" + p(d.getMinutes()) + ":" + p(d.getSeconds());
    }, stored.last_seen);
    assert.equal(row[1][0], shown);
    assert.match(row[1][0], /^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d$/);
    assert.equal(await text(page, "#adminUrl"), srv.url + "/admin");
    await page.screenshot({ path: h.screenshotPath("../28/admin-page.png") });
    await ctx.close();
  });

  test("the page's icon is served at /favicon.ico", async () => {
    const r = await fetch(srv.url + "/favicon.ico");
    assert.equal(r.status, 200);
    assert.equal(r.headers.get("content-type"), "image/png");
    const want = fs.readFileSync(path.join(h.SOURCE_DIR, "client/assets/favicon.png"));
    assert.ok(Buffer.from(await r.arrayBuffer()).equals(want));
  });

  test("a timed refresh keeps a box that is unchecked and not yet saved", async () => {
    await register("c-keep", "keep");
    let n = 0;
    const { ctx, page } = await openAdmin((p) => p.route(/\/api\/health$/, (r) =>
      r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ model: "tick" + ++n, uptime_sec: n }) })));
    const box = "#clients input[data-client='c-keep'][data-all]";
    await page.waitForSelector(box);
    await page.uncheck(box);
    const seen = n;
    // The status line is written before the table is drawn or kept, in the same task.
    await page.waitForFunction((k) => document.getElementById("status").textContent.includes("tick" + (k + 1)), seen, { timeout: 15000 });
    assert.equal(await page.isChecked(box), false);
    await ctx.close();
  });
});
