// What the settings and explorer tests share: a page on the real stack with the server's
// unbuilt routes pinned, the toasts it showed, scripted answers to its dialogs, and a run of a
// check script inside a network namespace of its own, where the page can be opened from an
// address that is not loopback.
"use strict";
const { spawn } = require("child_process");
const h = require("./harness");

const CORS = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };

// A page of `ui` talking to `srv`, with toasts recorded and the dialogs answered from
// `page.answers` (a queue: true/false for confirm, text or null for prompt; empty = accept).
async function openSettingsPage(stack, opts) {
  const o = opts || {};
  const ctx = await h.newContext(stack.browser, o.context);
  const page = await ctx.newPage();
  page.answers = [];
  page.dialogs = [];
  page.on("dialog", (d) => {
    page.dialogs.push(d.message());
    const a = page.answers.length ? page.answers.shift() : true;
    if (a === false || a === null) return d.dismiss();
    return d.type() === "prompt" ? d.accept(a === true ? d.defaultValue() : String(a)) : d.accept();
  });
  await h.openPage(ctx, o.ui || stack.ui, stack.srv, Object.assign({ page }, o));
  return { ctx, page };
}

// The latest recorded toast that starts with `prefix`.
async function waitToast(page, prefix) {
  await page.waitForFunction((p) => window.__toasts.some((t) => t.startsWith(p)), prefix, { timeout: 30000 });
  return page.evaluate((p) => window.__toasts.filter((t) => t.startsWith(p)).pop(), prefix);
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// Answers `pattern` on any host with `status` and a JSON (object) or text body, counting calls.
async function answer(page, pattern, status, body) {
  const seen = { calls: 0 };
  await page.route(pattern, (r) => {
    if (r.request().method() === "OPTIONS") return r.fulfill({ status: 204, headers: CORS });
    seen.calls++;
    const json = typeof body !== "string";
    return r.fulfill({ status, headers: CORS, contentType: json ? "application/json" : "text/plain", body: json ? JSON.stringify(body) : body });
  });
  return seen;
}

// Runs this file as a check script inside `unshare -rn` with `addr` on the namespace's loopback
// device. No interface is made: a new one gets an IPv6 link-local address a moment after it is
// up, and the browser drops requests in flight when it sees addresses change. Resolves to the
// script's JSON report, or {skip: reason} when no namespace can be made here.
function runInNetns(addr, timeoutMs) {
  const setup = [
    "set -e",
    "ip link set lo up",
    "ip addr add " + addr + "/32 dev lo",
    "echo NETNS-READY",
    'exec node "$0" --netns-check "$1"',
  ].join("\n");
  return new Promise((resolve) => {
    const child = spawn("unshare", ["-rn", "sh", "-c", setup, __filename, addr], { env: process.env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => { out += d; });
    child.stderr.on("data", (d) => { err += d; });
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs || 120000);
    child.on("error", (e) => { clearTimeout(timer); resolve({ skip: "unshare: " + e.message }); });
    child.on("exit", (code) => {
      clearTimeout(timer);
      const line = out.split("\n").find((l) => l.startsWith("REPORT "));
      if (line) return resolve(JSON.parse(line.slice(7)));
      // The namespace was made: a check that broke down is a failure, not a skip.
      if (out.includes("NETNS-READY")) return resolve({ error: "check failed (exit " + code + "): " + err.trim().slice(-2000) });
      resolve({ skip: "no network namespace here (exit " + code + "): " + err.trim().slice(-400) });
    });
  });
}

// Inside the namespace: the real server on loopback, the client's UI on every interface, and
// the page opened through `addr`, so every request the page makes reaches the client from a
// peer that is not loopback.
async function netnsCheck(addr) {
  const root = h.tempDir();
  const report = {};
  const srv = await h.startServer(root);
  const ui = await h.startUi(root, srv.url, { env: { QYX_UI_BIND: "0.0.0.0" } });
  const browser = await h.launchBrowser();
  const trouble = [];  // what the page met, told with a failure
  try {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
    await ctx.route("**/*", (route) => {
      const u = new URL(route.request().url());
      if (/^(https?|wss?):$/.test(u.protocol) && u.hostname !== addr && !h.isLoopbackUrl(u.href)) return route.abort("addressunreachable");
      return route.fallback();
    });
    const page = await ctx.newPage();
    page.on("pageerror", (e) => trouble.push("page error: " + e));
    page.on("requestfailed", (r) => trouble.push("failed: " + r.url() + " " + ((r.failure() && r.failure().errorText) || "")));
    await page.goto("http://" + addr + ":" + ui.port + "/?boot=" + encodeURIComponent(srv.url + "|"));
    await page.waitForFunction(() => typeof window.openSettings === "function");
    await page.evaluate(() => openSettings("tools"));
    await page.waitForFunction(() => document.getElementById("localHost").textContent !== "");
    report.localHost = await text(page, "localHost");
    await page.selectOption("#execKind", "bash");
    await page.fill("#execCmd", "echo hi");
    await page.click("#execRun");
    await page.waitForFunction(() => !["", "…"].includes(document.getElementById("execOut").textContent));
    report.execOut = await text(page, "execOut");
    await page.evaluate(() => openSettings("files"));
    await page.waitForFunction(() => document.getElementById("fsList").textContent.startsWith("Ошибка"));
    report.fsList = await text(page, "fsList");
    report.settingsPost = await page.evaluate(async () => {
      const r = await fetch("/api/local/settings", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ pollers: 2 }) });
      return { status: r.status, text: await r.text() };
    });
    await page.screenshot({ path: h.screenshotPath("../30/settings-tools-remote.png") });
    await ctx.close();
  } catch (e) {
    throw new Error(String((e && e.stack) || e) + (trouble.length ? "\nthe page met: " + trouble.join("; ") : ""));
  } finally {
    await browser.close().catch(() => {});
    await ui.stop();
    await srv.stop();
    require("fs").rmSync(root, { recursive: true, force: true });
  }
  return report;
}

if (require.main === module && process.argv[2] === "--netns-check") {
  netnsCheck(process.argv[3]).then(
    (r) => { process.stdout.write("REPORT " + JSON.stringify(r) + "\n"); process.exit(0); },
    (e) => { process.stderr.write(String((e && e.stack) || e) + "\n"); process.exit(1); },
  );
}

module.exports = { CORS, openSettingsPage, waitToast, text, answer, runInNetns };
