// Helpers of the trace, diagnostics and spec window tests: the trace route served from the file
// the server's turns wrote, the spec routes served from a project folder's .qyx/spec on disk,
// turns run straight on the server, and this area's screenshot folder.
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

// GET /api/chats/{id}/trace answered as the trace route will: the chat's trace file, oldest
// first, at most `limit` events. `events(id)` overrides the file.
async function routeTrace(page, root, events) {
  const seen = [];
  await page.route(/\/api\/chats\/[^/]+\/trace\?/, (r) => {
    const u = new URL(r.request().url());
    seen.push(u.pathname + u.search);
    const id = decodeURIComponent(u.pathname.split("/")[3]);
    const limit = Number(u.searchParams.get("limit")) || 3000;
    const file = traceFile(root, id);
    const all = events ? events(id) : traceLines(file);
    const list = all.slice(-limit);
    return k.json(r, { events: list, path: file, count: list.length });
  });
  return seen;
}

// The spec routes over <project>/.qyx/spec, in their answer shapes; `calls` records method,
// path and body. `fail` maps a path to [status, text] for a refused answer.
const SPEC_FILES = ["spec.md", "plan.md", "tasks.md", "converge.md", "bug.md", "assessment.md"];
const KIND_FILE = { feature: "spec.md", bug: "bug.md", idea: "assessment.md" };
const checks = (t) => ({ done: (t.match(/- \[[xX]\]/g) || []).length, total: (t.match(/- \[[ xX]\]/g) || []).length });
async function routeSpec(page, opts) {
  const o = opts || {};
  const calls = [];
  const fail = o.fail || {};
  const text = (r, status, t) => r.fulfill({ status, contentType: "text/plain; charset=utf-8", body: t, headers: k.CORS });
  await page.route(/\/api\/spec\//, (r) => {
    const req = r.request();
    if (req.method() === "OPTIONS") return r.fulfill({ status: 204, headers: k.CORS });
    const u = new URL(req.url());
    const body = req.method() === "POST" ? JSON.parse(req.postData() || "{}") : null;
    calls.push({ method: req.method(), path: u.pathname, query: Object.fromEntries(u.searchParams), body });
    if (fail[u.pathname]) return text(r, fail[u.pathname][0], fail[u.pathname][1]);
    const project = (body && body.project) || u.searchParams.get("project") || "";
    const root = path.join(project, ".qyx", "spec");
    const q = (n) => (body ? body[n] : u.searchParams.get(n)) || "";
    const what = u.pathname.replace(/^.*\/api\/spec\//, "");
    if (!project || !fs.existsSync(project)) return k.json(r, { ok: false, error: "project path не существует" });
    fs.mkdirSync(root, { recursive: true });
    const constitution = path.join(root, "constitution.md");
    if (what === "status") {
      const items = fs.readdirSync(root, { withFileTypes: true }).filter((d) => d.isDirectory()).map((d) => {
        const files = SPEC_FILES.filter((f) => fs.existsSync(path.join(root, d.name, f)));
        const rd = (f) => (files.includes(f) ? fs.readFileSync(path.join(root, d.name, f), "utf8") : "");
        return { slug: d.name, phase: files.includes("converge.md") ? "converge" : "spec", acceptance: checks(rd("spec.md")), tasks: checks(rd("tasks.md")),
          converged: /verdict: ok/.test(rd("converge.md")), files };
      });
      return k.json(r, { ok: true, root, constitution: fs.existsSync(constitution), items, project });
    }
    if (what === "read") {
      const f = path.join(root, q("slug"), q("file"));
      if (!fs.existsSync(f)) return k.json(r, { ok: false, error: "read: no such file" });
      return k.json(r, { ok: true, slug: q("slug"), file: q("file"), content: fs.readFileSync(f, "utf8") });
    }
    if (what === "write") {
      fs.mkdirSync(path.join(root, q("slug")), { recursive: true });
      fs.writeFileSync(path.join(root, q("slug"), q("file")), q("content"));
      return k.json(r, { ok: true, slug: q("slug"), file: q("file"), chars: q("content").length });
    }
    if (what === "constitution") {
      if (req.method() === "POST") { fs.writeFileSync(constitution, q("content")); return k.json(r, { ok: true, path: constitution }); }
      return k.json(r, { content: fs.existsSync(constitution) ? fs.readFileSync(constitution, "utf8") : "" });
    }
    if (what === "create") {
      const slug = q("title").toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "") || "spec-1";
      const file = KIND_FILE[q("kind")];
      fs.mkdirSync(path.join(root, slug), { recursive: true });
      fs.writeFileSync(path.join(root, slug, file), "# " + q("title") + "\n\n" + q("description") + "\n\n- [ ] first\n");
      return k.json(r, { ok: true, slug, file, kind: q("kind"), dir: path.join(root, slug) });
    }
    if (what === "converge") {
      fs.writeFileSync(path.join(root, q("slug"), "converge.md"), "# Converge\n\nverdict: ok\n");
      return k.json(r, { ok: true, verdict: "ok" });
    }
    return text(r, 404, "not found");
  });
  return calls;
}

// window.prompt answers from `answers` (null is a cancel); the questions land in __prompts.
const answerPrompts = (page, answers) => page.evaluate((a) => {
  window.__prompts = [];
  window.prompt = (q) => { window.__prompts.push(q); return a.length ? a.shift() : null; };
}, answers);

module.exports = { shot, serverTurn, traceFile, traceLines, routeTrace, routeSpec, answerPrompts };
