// Helpers of the link, update-chip and graph-overlay tests: the server routes of those areas
// answered in their documented shapes, polling, and closing a context with routes in flight.
"use strict";
const CORS = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };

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
  const end = Date.now() + (ms || 30000);  // a ceiling that holds on a loaded machine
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

module.exports = { CORS, answerRoute, until, closeContext };
