// Helpers of the link, update-chip and graph-overlay tests: a recording xdg-open on the
// client's PATH, and the server routes of those areas answered in their documented shapes.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");

const CORS = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };

// The client's environment with the recorder first on PATH; `opened()` lists what it was handed.
function recordingOpener() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qyx-open-"));
  const file = path.join(dir, "opened.txt");
  return {
    env: { PATH: path.join(__dirname, "bin") + ":" + process.env.PATH, QYX_OPEN_RECORD: file },
    opened: () => (fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean) : []),
    clear: () => fs.rmSync(file, { force: true }),
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

// Answers `re` on `page` with `answer(request)` ({status, json} or {status, text}); every request
// is kept in the returned list as {method, url, body}.
async function answerRoute(page, re, answer) {
  const seen = [];
  await page.route(re, async (route) => {
    const req = route.request();
    if (req.method() === "OPTIONS") return route.fulfill({ status: 204, headers: CORS });
    let body = null;
    try { body = req.postDataJSON(); } catch (e) { body = req.postData(); }
    seen.push({ method: req.method(), url: req.url(), body });
    const a = (await answer(req, seen.length)) || { status: 200, json: {} };
    if (a.abort) return route.abort("failed");
    return route.fulfill({
      status: a.status || 200,
      contentType: a.json !== undefined ? "application/json" : "text/plain; charset=utf-8",
      headers: CORS,
      body: a.json !== undefined ? JSON.stringify(a.json) : String(a.text ?? ""),
    });
  });
  return seen;
}

// Waits until `fn()` is truthy (polling), or fails with `what`.
async function until(fn, what, ms) {
  const end = Date.now() + (ms || 5000);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out: " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Closes a context once its routes in flight are dropped (a late answer would fail the test).
async function closeContext(ctx) {
  for (const p of ctx.pages()) await p.unrouteAll({ behavior: "ignoreErrors" }).catch(() => {});
  await ctx.close();
}

module.exports = { CORS, recordingOpener, answerRoute, until, closeContext };
