// The web UI test harness: a temporary folder, free ports, the fake LLM endpoint, the real
// qyx-server, the real qyx-client serving the page on its UI port, and Debian's Chromium driven
// by playwright-core.
//
// Paths come from CTest's environment (QYX_SOURCE_DIR, QYX_SERVER_BIN, QYX_CLIENT_BIN,
// QYX_UI_ARTIFACTS); run by hand from the source tree, the defaults point into build/.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const net = require("net");
const { spawn, spawnSync } = require("child_process");
const { chromium } = require("playwright-core");

const SOURCE_DIR = process.env.QYX_SOURCE_DIR || path.resolve(__dirname, "../../..");
const SERVER_BIN = process.env.QYX_SERVER_BIN || path.join(SOURCE_DIR, "build/bin/qyx-server");
const CLIENT_BIN = process.env.QYX_CLIENT_BIN || path.join(path.dirname(SERVER_BIN), "qyx-client");
const ARTIFACTS = process.env.QYX_UI_ARTIFACTS || path.join(SOURCE_DIR, "build/test-artifacts/ui/27");
const CHROMIUM = "/usr/bin/chromium";

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "qyx-ui-"));
}

// Where the kernel's ephemeral range begins: outgoing connections take their local ends and a
// listen on port 0 takes its port from there up.
function ephemeralLow() {
  try {
    const [lo, hi] = fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    if (lo > 0 && hi >= lo) return lo;
  } catch (e) { /* not Linux's /proc: the usual range */ }
  return 32768;
}

function canListen(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.unref();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}

// A port handed to a peer stays free until the peer binds it: it lies below the ephemeral range
// (and below the 8192 ports the C++ tests' fixtures draw from, under locks of their own), so no
// outgoing connection's local end and no listen on port 0 takes it in the meantime; the page
// tests run one at a time, and this process never hands out one port twice.
const handedOut = new Set();
async function freePort() {
  const first = ephemeralLow() - 16384, count = 8192;
  if (first >= 1024) {
    const start = Math.floor(Math.random() * count);
    for (let i = 0; i < count; i++) {
      const port = first + ((start + i) % count);
      if (handedOut.has(port) || !(await canListen(port))) continue;
      handedOut.add(port);
      return port;
    }
  }
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

// Resolves when `test(stdout)` holds; rejects when the child exits first or time runs out.
function waitOutput(child, test, what, timeoutMs) {
  return new Promise((resolve, reject) => {
    let out = "";
    let err = "";
    const done = (fn, v) => {
      clearTimeout(timer);
      child.stdout.off("data", onOut);
      child.off("exit", onExit);
      fn(v);
    };
    const onOut = (d) => {
      out += d;
      const r = test(out);
      if (r !== undefined && r !== null && r !== false) done(resolve, r);
    };
    const onErr = (d) => { err += d; };
    const onExit = (code) => done(reject, new Error(what + " exited with " + code + ": " + err.slice(-2000)));
    const timer = setTimeout(() => done(reject, new Error(what + " not ready in time: " + out.slice(-500) + err.slice(-1000))), timeoutMs);
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stdout.on("data", onOut);
    child.stderr.on("data", onErr);
    child.on("exit", onExit);
  });
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
    setTimeout(() => { if (child.exitCode === null) child.kill("SIGKILL"); }, 5000).unref();
  });
}

async function startFakeLlm(script) {
  const args = [path.join(SOURCE_DIR, "tests/fixtures/fake_llm.py"), "--port", "0"];
  if (script) args.push("--script", JSON.stringify(script));
  const child = spawn("python3", args, { stdio: ["pipe", "pipe", "pipe"] });
  const port = await waitOutput(child, (o) => { const m = /^(\d+)\n/.exec(o); return m && Number(m[1]); }, "fake LLM", 20000);
  return { port, base: "http://127.0.0.1:" + port + "/v1", child, stop: () => stopChild(child) };
}

// The running instances' notes of this test file's servers and clients, one folder for all of
// them (a server started anew still lets in the pages of the clients already running).
let instances = null;
function instancesDir() {
  if (!instances) {
    instances = fs.mkdtempSync(path.join(os.tmpdir(), "qyx-instances-"));
    process.on("exit", () => fs.rmSync(instances, { recursive: true, force: true }));
  }
  return instances;
}

// The environment of a test server: everything it owns inside `root`, the hosted endpoints on a
// closed port (as the C++ fixtures' isolated_env does).
function isolatedEnv(root, port) {
  return {
    PATH: process.env.PATH,
    HOME: path.join(root, "userhome"),
    QYX_PORT: String(port),
    QYX_BIND: "127.0.0.1",
    QYX_DATA_DIR: path.join(root, "d"),
    QYX_HOME: path.join(root, "h"),
    // The running instances' notes, shared with the test's clients (startUi): the server lets
    // in the pages of the UI ports noted there.
    QYX_INSTANCES_DIR: instancesDir(),
    APPDATA: path.join(root, "appdata"),
    LOCALAPPDATA: path.join(root, "localappdata"),
    QYX_HOSTED_LLM_BASE: "http://127.0.0.1:9/deepseek/v1",
    QYX_PRICE_PAGE_URL: "http://127.0.0.1:9/pricing",
    // No services supervisor: the page reads its empty status document.
    QYX_SERVICES: "0",
    // Nor the self-heal loop, which would probe the portal past loopback.
    QYX_SELF_HEAL: "0",
  };
}

// The real qyx-server, ready when its start line is out. `port` reuses a port (a restart).
async function startServer(root, opts) {
  const o = opts || {};
  const port = o.port || (await freePort());
  const env = Object.assign(isolatedEnv(root, port), o.llmBase ? { QYX_LLM_API_BASE: o.llmBase } : {}, o.env || {});
  // `bin`: another copy of the server (one a test may let replace itself).
  const child = spawn(o.bin || SERVER_BIN, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  try {
    await waitOutput(child, (out) => out.includes(" on http://") && out.includes("\n"), "qyx-server", 30000);
  } catch (e) {
    await stopChild(child);
    throw e;
  }
  const url = "http://127.0.0.1:" + port;
  return { port, url, child, stop: () => stopChild(child) };
}

// The page's UI port: the real qyx-client without a window (no display), on a free loopback
// port, pointed at `serverUrl` and never starting a server of its own. Its diagnostic log (the
// page's clientlog lines among its own) lies in the test's folder. Callers see {port, url,
// clientLog(), opened(), stop()}.
async function startUi(root, serverUrl, opts) {
  const o = opts || {};
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(root, "client-"));
  const docs = path.join(dir, "docs");
  // Opening a path or an address never reaches this machine's desktop: a recorder stands in
  // for xdg-open and writes what it is handed to opened.txt (`opened()`).
  const opened = path.join(dir, "opened.txt");
  const env = {
    PATH: path.join(__dirname, "bin") + ":" + process.env.PATH,
    QYX_OPEN_RECORD: opened,
    HOME: path.join(dir, "home"),
    TMPDIR: os.tmpdir(),
    QYX_UI_PORT: String(port),
    QYX_UI_BIND: "127.0.0.1",
    QYX_INSTANCES_DIR: instancesDir(),
    QYX_NO_AUTOSTART: "1",
    QYX_DOCUMENTS_DIR: docs,
    QYX_LOCAL_TOOLS: path.join(dir, "local_tools"),
    XDG_CONFIG_HOME: path.join(dir, "config"),
    APPDATA: path.join(dir, "appdata"),
    LOCALAPPDATA: path.join(dir, "localappdata"),
  };
  // No server URL: the client's own default (loopback, port 47801).
  if (serverUrl) env.QYX_SERVER_URL = serverUrl;
  Object.assign(env, o.env || {});
  const child = spawn(CLIENT_BIN, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => { err = (err + d).slice(-4000); });
  child.stdout.resume();
  const url = "http://127.0.0.1:" + port;
  const deadline = Date.now() + 30000;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error("qyx-client exited with " + child.exitCode + ": " + err);
    try {
      const r = await fetch(url + "/config.js");
      if (r.status === 200) { await r.text(); break; }
    } catch (e) { /* not listening yet */ }
    if (Date.now() > deadline) { await stopChild(child); throw new Error("qyx-client UI port not ready: " + err); }
    await new Promise((r) => setTimeout(r, 50));
  }
  const logFile = path.join(docs, "qyx_agent.log");
  return {
    port, url, child,
    // The client's data folder (mcp_servers.json) under the APPDATA given above.
    dataDir: path.join(env.APPDATA, "Vandrelis", "client"),
    clientLog: () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, "utf8") : ""),
    opened: () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n").filter(Boolean) : []),
    stop: () => stopChild(child),
  };
}

// The page's asset table as client/assets/asset_table.tsv lists it: name -> file.
function readAssetTable(assetsDir) {
  const table = new Map();
  for (const line of fs.readFileSync(path.join(assetsDir, "asset_table.tsv"), "utf8").split("\n")) {
    if (!line || line.startsWith("#")) continue;
    const [name, file] = line.split("\t");
    table.set(name, path.join(assetsDir, file));
  }
  return table;
}

function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
}

function isLoopbackUrl(u) {
  try {
    const h = new URL(u).hostname;
    return h === "127.0.0.1" || h === "localhost" || h === "[::1]";
  } catch (e) {
    return false;
  }
}

// Every toast the page shows, kept in order in window.__toasts, so a wait still sees one that
// was replaced or hidden before the wait looked. Installed once however often it is added.
function recordToasts() {
  if (window.__toasts) return;
  window.__toasts = [];
  document.addEventListener("DOMContentLoaded", () => {
    const t = document.getElementById("toast");
    if (!t) return;
    new MutationObserver(() => { if (!t.classList.contains("hidden") && t.textContent) window.__toasts.push(t.textContent); })
      .observe(t, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ["class"] });
  });
}

// The first recorded toast not waited for yet that holds `needle`; it and the toasts before it
// count as seen from then on.
async function waitToast(page, needle, timeout) {
  const handle = await page.waitForFunction((n) => {
    const list = window.__toasts || [];
    const i = list.findIndex((x) => x.includes(n));
    return i >= 0 ? list.splice(0, i + 1)[i] : null;
  }, needle, { timeout: timeout || 30000, polling: 50 });
  return handle.jsonValue();
}

// A fresh context (its own local storage) whose requests never leave the machine; its pages
// record their toasts.
async function newContext(browser, opts) {
  const o = opts || {};
  const context = await browser.newContext({ viewport: o.viewport || { width: 1280, height: 820 } });
  await context.addInitScript(recordToasts);
  await context.route("**/*", (route) => {
    const u = route.request().url();
    if (/^(https?|wss?):/i.test(u) && !isLoopbackUrl(u)) return route.abort("addressunreachable");
    return route.fallback();
  });
  return context;
}

// Opens the page of `ui` talking to `srv`, with `storage` put into local storage first and
// `query` appended to the boot parameter.
async function openPage(context, ui, srv, opts) {
  const o = opts || {};
  const page = o.page || (await context.newPage());
  if (o.pin) await o.pin(page);
  if (o.storage) {
    await page.goto(ui.url + "/icon.svg");
    await page.evaluate((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, o.storage);
  }
  if (o.clock) {
    // Page time stands still from here on: tests move it with page.clock.runFor.
    const t0 = Date.now();
    await page.clock.install({ time: t0 });
    await page.clock.pauseAt(t0 + 1000);
  }
  const boot = o.boot !== undefined ? o.boot : srv ? srv.url + "|" + (o.chat || "") : null;
  let q = boot !== null ? "?boot=" + encodeURIComponent(boot) : "";
  if (o.query) q += (q ? "&" : "?") + o.query;
  await page.goto(ui.url + "/" + q);
  await page.waitForFunction(() => !!window.__qyxState);
  return page;
}

const CHAT_LIST = /\/api\/chats$/;

function screenshotPath(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// One test file's peers, started once in `before` and stopped in `after`.
async function startStack(opts) {
  const o = opts || {};
  const root = tempDir();
  const llm = await startFakeLlm(o.llmScript);
  // `serverEnv` may be a function of the fake LLM, for settings that name its address.
  const env = typeof o.serverEnv === "function" ? o.serverEnv(llm) : o.serverEnv;
  // `serverBin` (a function of the stack's folder) gives the server binary to run.
  const bin = o.serverBin ? o.serverBin(root) : undefined;
  // A step that fails stops what the steps before it started: a peer left running would keep
  // node from ending, and the failure would show only as ctest's timeout.
  let srv, ui, browser;
  const stop = async () => {
    if (browser) await browser.close().catch(() => {});
    if (ui) await ui.stop();
    if (srv) await srv.stop();
    await llm.stop();
    fs.rmSync(root, { recursive: true, force: true });
  };
  try {
    srv = await startServer(root, { llmBase: llm.base, env, bin });
    ui = await startUi(root, srv.url);
    browser = await launchBrowser();
  } catch (e) {
    await stop();
    throw e;
  }
  return { root, llm, srv, ui, browser, stop };
}

// Runs `script` (a path) with node inside a network namespace of its own, where 10.9.9.1 is an
// address of this machine that is not loopback, and reads its last line of output as JSON:
// {out}, or {skip} with the reason when no such namespace can be had here.
function runInOwnNetns(script, timeoutMs) {
  const up = "ip link set lo up && ip addr add 10.9.9.1/32 dev lo";
  const probe = spawnSync("unshare", ["-rn", "sh", "-c", up], { encoding: "utf8" });
  if (probe.status !== 0) return { skip: "no network namespace of our own (unshare -rn with ip) here: " + (probe.stderr || probe.error || "").toString().trim() };
  const r = spawnSync("unshare", ["-rn", "sh", "-c", up + ' && exec node "$0"', script], { encoding: "utf8", env: process.env, timeout: timeoutMs });
  const line = (r.stdout || "").trim().split("\n").pop();
  try { return { out: JSON.parse(line) }; } catch (e) { throw new Error("no result from the namespace: " + r.stdout + r.stderr); }
}

module.exports = {
  runInOwnNetns,
  SOURCE_DIR, SERVER_BIN, tempDir, freePort, readAssetTable, startFakeLlm, startServer, startUi, launchBrowser, newContext, openPage,
  CHAT_LIST, screenshotPath, startStack, isLoopbackUrl, recordToasts, waitToast,
};
