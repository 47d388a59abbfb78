// Helpers of the trace, diagnostics and spec window tests: the server's trace files read and
// written, the spec routes watched (convergence answered), turns run straight on the server,
// and this area's screenshot folder.
"use strict";
const fs = require("fs");
const path = require("path");
const h = require("./harness");
const k = require("./turn_kit");

const ARTIFACTS = path.join(path.dirname(process.env.QYX_UI_ARTIFACTS || path.join(h.SOURCE_DIR, "build/test-artifacts/ui/27")), "31");
function shot(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// One turn of chat `id` through the server's send route, read up to its closing event.
async function serverTurn(srv, id, message) {
  const r = await fetch(srv.url + "/api/chats/" + id + "/send", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ message, images: [], regen: false, skills: [] }),
  });
  if (!r.ok) throw new Error("send: " + r.status + " " + (await r.text()));
  const rd = r.body.getReader();
  let body = "";
  for (;;) {
    const x = await rd.read();
    if (x.done) break;
    body += Buffer.from(x.value).toString();
    if (/^event: (done|terminal)$/m.test(body)) break;
  }
  await rd.cancel().catch(() => {});
  await k.waitFor(async () => !(await k.meta(srv, id)).active, 15000, "turn over");
  return body;
}

// The server's trace folder: "traces" in its data folder (under the stack's QYX_HOME).
const traceFile = (root, id) => path.join(root, "h", "data", "traces", id + ".jsonl");
function traceLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter((l) => l.trim()).map((l) => JSON.parse(l));
}

// Writes `events` as the chat's whole trace file, one compact JSON line each.
function writeTrace(root, id, events) {
  const file = traceFile(root, id);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, events.map((e) => JSON.stringify(e) + "\n").join(""));
  return file;
}

// The spec routes: the server answers them, except convergence (it runs commands through a
// desktop client), which writes converge.md with the verdict "converged" and answers it. `calls`
// records method, path, query and body; `fail` maps a path to [status, text] for a refusal.
async function routeSpec(page, opts) {
  const o = opts || {};
  const calls = [];
  const fail = o.fail || {};
  await page.route(/\/api\/spec\//, (r) => {
    const req = r.request();
    if (req.method() === "OPTIONS") return r.fallback();
    const u = new URL(req.url());
    const body = req.method() === "POST" ? JSON.parse(req.postData() || "{}") : null;
    calls.push({ method: req.method(), path: u.pathname, query: Object.fromEntries(u.searchParams), body });
    if (fail[u.pathname]) return r.fulfill({ status: fail[u.pathname][0], contentType: "text/plain; charset=utf-8", body: fail[u.pathname][1], headers: k.CORS });
    return r.fallback();
  });
  return calls;
}

// window.prompt answers from `answers` (null is a cancel); the questions land in __prompts.
const answerPrompts = (page, answers) => page.evaluate((a) => {
  window.__prompts = [];
  window.prompt = (q) => { window.__prompts.push(q); return a.length ? a.shift() : null; };
}, answers);

module.exports = { shot, serverTurn, traceFile, traceLines, writeTrace, routeSpec, answerPrompts };
