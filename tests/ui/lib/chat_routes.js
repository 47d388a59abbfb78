// The chats of one test, kept in the real qyx-server: made through its routes (create, import,
// pin, tag, rename), read back by the page from the server itself. What the page asks of the
// chat routes is recorded in `calls`.
//
// Two things stay in the browser, on the server's real answers:
// - the list answers show only this test's chats (the server of a test file is shared by its
//   tests);
// - states that only a running turn or the agent loop give a chat (`active`, `pending`,
//   `parent_id` of a sub-chat, a message count that grows) are laid over the server's answer
//   with `state()`, until tests can drive turns.
// `failNext` answers one matching request with a failure the server would give in a race.
"use strict";

const CORS = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };

function nowIso() {
  return new Date().toISOString().replace("Z", "+00:00");
}

class ChatRoutes {
  constructor(srv) {
    this.srv = srv;
    this.ids = [];          // this test's chats
    this.over = new Map();  // per chat: states laid over the server's answers
    this.calls = [];        // the page's chat requests: "METHOD path body"
    this.failNext = null;   // {match: RegExp, status, text}
  }

  async call(method, p, body) {
    const r = await fetch(this.srv.url + p, {
      method, headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(method + " " + p + ": " + r.status + " " + text);
    return JSON.parse(text);
  }

  // Pin, tag and title through the server's own routes.
  async edit(id, fields) {
    const at = "/api/chats/" + encodeURIComponent(id);
    if (fields.pinned !== undefined) await this.call("PATCH", at + "/pin", { pinned: !!fields.pinned });
    if (fields.tag !== undefined) await this.call("PATCH", at + "/tag", { tag: fields.tag });
    if (fields.title !== undefined) await this.call("PATCH", at + "/rename", { title: fields.title });
  }

  // A new chat (title, project_path; pinned and tag set after it).
  async create(fields) {
    const f = fields || {};
    const c = await this.call("POST", "/api/chats", { title: f.title || "", project_path: f.project_path || "" });
    this.ids.push(c.id);
    await this.edit(c.id, { pinned: f.pinned, tag: f.tag });
    return c;
  }

  // A chat with history, through the import: messages, tool events, tag, project; pinned after
  // it; `parent_id` and `pending` are laid over (no route gives them to a chat).
  async add(doc) {
    const t = nowIso();
    const chat = Object.assign({ title: "", project_path: "", messages: [], tool_events: [] }, doc, { id: "00000000", created_at: t, updated_at: t });
    const c = await this.call("POST", "/api/chats/import", { chat });
    this.ids.push(c.id);
    if (doc.pinned) await this.edit(c.id, { pinned: true });
    const over = {};
    if (doc.parent_id) over.parent_id = doc.parent_id;
    if (doc.pending) over.pending = doc.pending;
    if (Object.keys(over).length) this.state(c.id, over);
    return Object.assign(c, over);
  }

  // Title, tag and pin go to the server; every other field is laid over its answers.
  async set(id, fields) {
    const real = {};
    const over = {};
    for (const [k, v] of Object.entries(fields)) (k === "title" || k === "tag" || k === "pinned" ? real : over)[k] = v;
    await this.edit(id, real);
    if (Object.keys(over).length) this.state(id, over);
  }

  // A change as a later moment brings it (the server stamps its own time on each edit).
  touch(id, fields) {
    return this.set(id, fields);
  }

  state(id, fields) {
    this.over.set(id, Object.assign(this.over.get(id) || {}, fields));
  }

  async install(page) {
    const mine = (c) => this.ids.includes(c.id);
    const lay = (c) => Object.assign(c, this.over.get(c.id) || {});
    page.on("request", (req) => {
      const u = new URL(req.url());
      if (!u.href.startsWith(this.srv.url) || !/^\/api\/chats(\/|$)/.test(u.pathname) || req.method() === "OPTIONS") return;
      this.calls.push(req.method() + " " + u.pathname + (req.postData() ? " " + req.postData() : ""));
    });
    await page.route((u) => u.href.startsWith(this.srv.url) && /^\/api\/chats(\/|$)/.test(u.pathname), async (route) => {
      const req = route.request();
      const m = req.method();
      const p = new URL(req.url()).pathname;
      if (this.failNext && m !== "OPTIONS" && this.failNext.match.test(m + " " + p)) {
        const f = this.failNext;
        this.failNext = null;
        return route.fulfill({ status: f.status, headers: CORS, contentType: "text/plain", body: f.text });
      }
      const list = m === "GET" && (p === "/api/chats" || p === "/api/chats/archived");
      const one = m === "GET" && /^\/api\/chats\/[^/]+$/.test(p) && this.over.has(decodeURIComponent(p.split("/")[3]));
      if (!list && !one) return route.fallback();
      // A page closed while its request was out disposes of the answer: nothing is left to answer.
      try {
        const r = await route.fetch();
        let body = await r.json();
        if (list) body = { chats: body.chats.filter(mine).map(lay) };
        else lay(body);
        return await route.fulfill({ response: r, body: JSON.stringify(body) });
      } catch (e) {
        if (page.isClosed() || /disposed|closed/i.test(String(e && e.message))) return undefined;
        throw e;
      }
    });
  }
}

module.exports = { ChatRoutes, nowIso };
