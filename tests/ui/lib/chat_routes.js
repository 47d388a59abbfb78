// Stand-ins for the chat routes the server still answers 501: the list, the archive, pin, tag,
// rename, import and message deletion, in the answer shapes those routes will have. Chats made
// by POST /api/chats live in the real server and are read from it; imported fixture chats live
// here (the server cannot store them yet) and their reads are answered here too.
"use strict";

const CORS = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };

function nowIso() {
  return new Date().toISOString().replace("Z", "+00:00");
}

function randomId() {
  return Math.random().toString(16).slice(2, 10).padEnd(8, "0");
}

class ChatRoutes {
  constructor(srv) {
    this.srv = srv;
    this.ids = [];          // chats known to the list, in creation order
    this.local = new Map(); // fixture chats held here
    this.over = new Map();  // per chat: fields the 501 routes would have stored
    this.calls = [];        // requests that reached the stand-ins: "METHOD path body"
    this.failNext = null;   // {match: RegExp, status, text}
  }

  // A chat in the real server.
  async create(fields) {
    const r = await fetch(this.srv.url + "/api/chats", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(fields || {}),
    });
    if (!r.ok) throw new Error("create: " + r.status + " " + (await r.text()));
    const c = await r.json();
    this.ids.push(c.id);
    return c;
  }

  // A fixture chat, as the import will store it.
  add(doc) {
    const t = nowIso();
    const c = Object.assign({ id: randomId(), title: "", project_path: "", created_at: t, updated_at: t, messages: [],
      tool_events: [], parent_id: "", pinned: false, tag: "", archived: false, pending: "", resume_messages: [], skills: [],
      todos: [], stats: {} }, doc);
    this.local.set(c.id, c);
    this.ids.push(c.id);
    return c;
  }

  set(id, fields) {
    this.over.set(id, Object.assign(this.over.get(id) || {}, fields));
  }

  async read(id) {
    let c = this.local.get(id);
    if (!c) {
      const r = await fetch(this.srv.url + "/api/chats/" + encodeURIComponent(id));
      if (!r.ok) return null;
      c = await r.json();
    }
    return Object.assign({}, c, this.over.get(id) || {});
  }

  async summaries(archived) {
    const out = [];
    for (const id of this.ids) {
      const c = await this.read(id);
      if (!c || !!c.archived !== !!archived) continue;
      const s = { id: c.id, title: c.title, parent_id: c.parent_id || "", updated_at: c.updated_at, project_path: c.project_path || "",
        msg_count: (c.messages || []).length, pinned: !!c.pinned, tag: c.tag || "" };
      if (c.msg_count !== undefined) s.msg_count = c.msg_count;
      if (!archived) s.active = !!c.active;
      out.push(s);
    }
    const byTime = (a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0);
    out.sort((a, b) => (!archived && a.pinned !== b.pinned ? (a.pinned ? -1 : 1) : byTime(a, b)));
    return out;
  }

  touch(id, fields) {
    this.set(id, Object.assign({ updated_at: nowIso() }, fields));
  }

  async install(page) {
    const json = (route, status, body) => route.fulfill({ status, headers: CORS, contentType: "application/json", body: JSON.stringify(body) });
    const text = (route, status, body) => route.fulfill({ status, headers: CORS, contentType: "text/plain", body });
    await page.route((u) => /\/api\/chats(\/|$|\?)/.test(u.pathname), async (route) => {
      const req = route.request();
      const u = new URL(req.url());
      const m = req.method();
      if (m === "OPTIONS") return route.fulfill({ status: 204, headers: CORS });
      const p = u.pathname;
      this.calls.push(m + " " + p + (req.postData() ? " " + req.postData() : ""));
      if (this.failNext && this.failNext.match.test(m + " " + p)) {
        const f = this.failNext;
        this.failNext = null;
        return text(route, f.status, f.text);
      }
      let g;
      if (m === "GET" && p === "/api/chats") return json(route, 200, { chats: await this.summaries(false) });
      if (m === "GET" && p === "/api/chats/archived") return json(route, 200, { chats: await this.summaries(true) });
      if (m === "POST" && p === "/api/chats/import") {
        let body;
        try { body = JSON.parse(req.postData() || "null"); } catch (e) { body = null; }
        const doc = body && body.chat;
        const missing = ["id", "title", "created_at", "updated_at"].find((k) => !doc || typeof doc[k] !== "string");
        if (missing) return text(route, 400, "импорт: missing field `" + missing + "`");
        const c = this.add(Object.assign({}, doc, { id: randomId(), created_at: nowIso(), updated_at: nowIso() }));
        return json(route, 200, c);
      }
      if (m === "POST" && p === "/api/chats") {
        const r = await route.fetch();
        const c = await r.json();
        this.ids.push(c.id);
        return json(route, r.status(), c);
      }
      if ((g = /^\/api\/chats\/([^/]+)\/(pin|tag|rename)$/.exec(p)) && m === "PATCH") {
        const id = decodeURIComponent(g[1]);
        if (!(await this.read(id))) return text(route, 404, "chat not found");
        const b = JSON.parse(req.postData() || "{}");
        const key = g[2] === "rename" ? "title" : g[2] === "pin" ? "pinned" : "tag";
        const v = key === "pinned" ? b.pinned : String(b[key] ?? "").trim();
        this.touch(id, { [key]: v });
        return json(route, 200, { ok: true, [key]: v });
      }
      if ((g = /^\/api\/chats\/([^/]+)\/messages\/(\d+)$/.exec(p)) && m === "DELETE") {
        const id = decodeURIComponent(g[1]);
        const c = await this.read(id);
        if (!c) return text(route, 404, "chat not found");
        const seq = Number(g[2]);
        if (seq >= c.messages.length) return text(route, 400, "message seq out of range");
        const left = c.messages.slice(0, seq);
        this.touch(id, { messages: left, tool_events: (c.tool_events || []).filter((e) => !(e.turn >= seq)) });
        if (this.local.has(id)) Object.assign(this.local.get(id), this.over.get(id));
        return json(route, 200, { ok: true, removed: c.messages.length - seq, messages: left.length });
      }
      if ((g = /^\/api\/chats\/([^/]+)$/.exec(p)) && m === "DELETE") {
        const id = decodeURIComponent(g[1]);
        if (!(await this.read(id))) return text(route, 404, "chat not found");
        this.touch(id, { archived: true, archived_at: nowIso() });
        return json(route, 200, { ok: true, archived: true });
      }
      if ((g = /^\/api\/chats\/([^/]+)$/.exec(p)) && m === "GET") {
        const id = decodeURIComponent(g[1]);
        if (this.local.has(id) || this.over.has(id)) {
          const c = await this.read(id);
          if (!c) return text(route, 404, "chat not found");
          return json(route, 200, Object.assign({ active: false, can_resume: false }, c));
        }
      }
      return route.fallback();
    });
  }
}

module.exports = { ChatRoutes, nowIso };
