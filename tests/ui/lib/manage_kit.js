// Helpers of the management panes' tests: opening a settings pane, JSON answers for routes the
// server or the client does not serve yet, and a stand-in of the client's MCP host answering
// its local routes in their documented shapes.
"use strict";
const h = require("./harness");
const { ChatRoutes } = require("./chat_routes");

const CORS = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };

function json(route, status, body) {
  return route.fulfill({ status, headers: CORS, contentType: "application/json", body: JSON.stringify(body) });
}
function text(route, status, body) {
  return route.fulfill({ status, headers: CORS, contentType: "text/plain; charset=utf-8", body });
}
function bodyOf(route) {
  const d = route.request().postData();
  try { return d ? JSON.parse(d) : null; } catch (e) { return d; }
}

// Answers `method path` on the server base with `answer(body, url)` -> [status, value] (a text
// value goes out as plain text; nothing lets the request reach the server); every request
// answered is kept in `calls`.
class ServerStandIn {
  constructor(srv) {
    this.srv = srv;
    this.calls = [];
    this.handlers = [];
  }
  on(method, pathname, answer) {
    this.handlers.unshift({ method, pathname, answer });
    return this;
  }
  of(method, pathname) {
    return this.calls.filter((c) => c.method === method && c.path === pathname);
  }
  count(method, pathname) {
    return this.of(method, pathname).length;
  }
  async install(page) {
    await page.route((u) => u.href.startsWith(this.srv.url) && this.handlers.some((x) => x.pathname === u.pathname), async (route) => {
      const req = route.request();
      if (req.method() === "OPTIONS") return route.fulfill({ status: 204, headers: CORS });
      const u = new URL(req.url());
      const x = this.handlers.find((y) => y.pathname === u.pathname && y.method === req.method());
      if (!x) return route.fallback();
      const body = bodyOf(route);
      const answer = await x.answer(body, u);
      if (!answer) return route.fallback();
      this.calls.push({ method: req.method(), path: u.pathname, query: Object.fromEntries(u.searchParams), body, at: Date.now() });
      const [status, value] = answer;
      return typeof value === "string" ? text(route, status, value) : json(route, status, value);
    });
  }
}

// The client's MCP catalogue and its routes. `loadingReads` GETs answer `loading` true with no
// servers before the catalogue shows. A POSTed definition with an empty name is stored under
// its command's base name; `callAnswer(server, tool, args)` gives [status, value] of a call.
class McpStandIn {
  constructor(opts) {
    const o = opts || {};
    this.servers = o.servers || [];
    this.loadingReads = o.loadingReads || 0;
    this.gets = [];
    this.posts = [];
    this.deletes = [];
    this.calls = [];
    this.toolsFor = o.toolsFor || (() => []);
    this.callAnswer = o.callAnswer || ((server, tool, args) => [200, { content: [{ type: "text", text: tool + " " + JSON.stringify(args) }] }]);
    // [status, text or value] for every POST, or a function (path, body) -> that or null
    this.refuse = o.refuse || null;
    this.getOnly = !!o.getOnly;
    this.off = false;                // true: everything reaches the client      // answer the catalogue only, every POST reaches the client
  }
  catalogue() {
    if (this.loadingReads > 0) {
      this.loadingReads--;
      return { servers: [], loading: true };
    }
    return { servers: this.servers, loading: false };
  }
  add(def) {
    const name = def.name || String(def.command || def.url || "mcp").split(/[\\/]/).pop().replace(/\.[a-z]+$/i, "");
    const s = { name, command: def.command || "", args: def.args || [], env: def.env || {}, note: "", enabled: true, error: "", tools: this.toolsFor(name, def), oauth_auth_url: def.oauth_auth_url || "" };
    const at = this.servers.findIndex((x) => x.name === name);
    if (at >= 0) this.servers[at] = Object.assign(this.servers[at], { command: s.command, args: s.args, env: s.env });
    else this.servers.push(s);
    return name;
  }
  async install(page) {
    await page.route((u) => u.pathname.startsWith("/api/local/mcp"), async (route) => {
      const req = route.request();
      const p = new URL(req.url()).pathname;
      if (this.off || (this.getOnly && req.method() !== "GET")) return route.fallback();
      if (req.method() === "GET" && p === "/api/local/mcp") {
        this.gets.push(Date.now());
        return json(route, 200, this.catalogue());
      }
      const body = bodyOf(route);
      const refusal = typeof this.refuse === "function" ? this.refuse(p, body) : this.refuse;
      if (refusal) {
        (p.endsWith("/call") ? this.calls : p.endsWith("/delete") ? this.deletes : this.posts).push(body);
        return typeof refusal[1] === "string" ? text(route, refusal[0], refusal[1]) : json(route, refusal[0], refusal[1]);
      }
      if (p === "/api/local/mcp") {
        this.posts.push(body);
        if (!body.command && !body.url && !this.servers.some((x) => x.name === body.name)) return json(route, 400, { error: "command or url required" });
        return json(route, 200, { ok: true, name: this.add(body) });
      }
      if (p === "/api/local/mcp/delete") {
        this.deletes.push(body);
        this.servers = this.servers.filter((x) => x.name !== body.name);
        return json(route, 200, { ok: true });
      }
      if (p === "/api/local/mcp/oauth/start") {
        this.posts.push(body);
        const s = this.servers.find((x) => x.name === body.name);
        return json(route, 200, { url: s.oauth_auth_url + "?state=st1" });
      }
      if (p === "/api/local/mcp/call") {
        this.calls.push(body);
        const [status, value] = this.callAnswer(body.server, body.tool, body.arguments);
        return json(route, status, value);
      }
      return text(route, 501, "not implemented");
    });
  }
}

// A page on the stack and the settings window on `key`. The chat lists show only the chats of
// `routes` (a ChatRoutes) and `chat`, which is opened when given; without it no chat is open.
// `clock` stops page time (tests move it with page.clock.runFor).
async function openPane(stack, key, opts) {
  const o = opts || {};
  const ctx = await h.newContext(stack.browser);
  const page = await ctx.newPage();
  page.on("dialog", (d) => (o.dialog ? o.dialog(d) : d.dismiss()));
  const routes = o.routes || new ChatRoutes(stack.srv);
  if (o.chat && !routes.ids.includes(o.chat)) routes.ids.push(o.chat);
  await routes.install(page);
  for (const s of o.standIns || []) await s.install(page);
  await h.openPage(ctx, stack.ui, stack.srv, { page, chat: o.chat, clock: o.clock });
  if (o.chat) await page.waitForFunction((id) => window.__qyxState.current && window.__qyxState.current.id === id, o.chat);
  await page.waitForFunction(() => typeof window.openSettings === "function" && typeof window.loadMcp === "function");
  await page.evaluate((k) => window.openSettings(k), key);
  return { ctx, page };
}

const textOf = (page, sel) => page.$eval(sel, (n) => n.textContent);

// Resolves once `fn()` holds (checked every 20 ms), fails after `ms`.
async function until(fn, ms, what) {
  const end = Date.now() + (ms || 30000);  // a ceiling that holds on a loaded machine
  while (!(await fn())) {
    if (Date.now() > end) throw new Error("timed out waiting for " + (what || "a condition"));
    await new Promise((r) => setTimeout(r, 20));
  }
}

module.exports = { CORS, json, text, ServerStandIn, McpStandIn, openPane, recordToasts: h.recordToasts, waitToast: h.waitToast, textOf, until };
