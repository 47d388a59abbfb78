// Helpers of the turn tests: chats in the real server, the fake LLM's scripts, a page with the
// routes the server does not answer yet pinned to their answer shapes, and waits on the page.
"use strict";
const h = require("./harness");

const CORS = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };
const json = (route, value, status) => route.fulfill({ status: status || 200, contentType: "application/json", body: JSON.stringify(value), headers: CORS });

// Fake LLM reply pieces.
const text = (...parts) => ({ stream: [...parts.map((p) => ({ content: p })), { done: true }] });
const toolCall = (name, args, id) => ({ stream: [{ tool: { index: 0, id: id || "call_" + name, name, arguments: JSON.stringify(args) } }, { done: true }] });
const slowText = (parts, delay) => ({ stream: [...parts.map((p) => ({ content: p, delay: delay })), { done: true }] });

async function setChat(llm, replies) {
  const r = await fetch("http://127.0.0.1:" + llm.port + "/__fake/script", { method: "POST", body: JSON.stringify({ chat: replies }) });
  if (!r.ok) throw new Error("fake script: " + r.status);
}
async function llmRequests(llm) {
  const r = await fetch("http://127.0.0.1:" + llm.port + "/__fake/requests");
  return (await r.json()).requests.filter((q) => q.path.endsWith("/chat/completions"));
}

async function srvCall(srv, method, p, body) {
  const r = await fetch(srv.url + p, { method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
  const t = await r.text();
  if (!r.ok) throw new Error(method + " " + p + ": " + r.status + " " + t);
  return t ? JSON.parse(t) : null;
}
const createChat = (srv, fields) => srvCall(srv, "POST", "/api/chats", fields || {});
const meta = (srv, id) => srvCall(srv, "GET", "/api/chats/" + id + "/meta");

// Routes whose answers the page tests fix. Session statistics and sub-agents come from the real
// server unless a test pins them (`pins.session`, `pins.subagents`); their calls are recorded
// either way.
const DEFAULT_PINS = {
  embedding: { ready: true, state: "ready", progress: 100, message: "", bytes: 0, expected_bytes: 0, error: "" },
  logs: "",
};

// A page on the stack's UI port with the chat `chat` open. `pins` overrides DEFAULT_PINS; the
// calls to these routes are recorded in `calls`.
async function openTurnPage(stack, opts) {
  const o = opts || {};
  const pins = Object.assign({}, DEFAULT_PINS, o.pins || {});
  const ctx = o.ctx || (await h.newContext(stack.browser));
  const page = await ctx.newPage();
  const calls = [];
  page.on("dialog", (d) => d.dismiss().catch(() => {}));
  // The chat list is real on the server now.
  await page.route(h.CHAT_LIST, (r) => r.continue());
  const pin = (re, key, asText) => page.route(re, (r) => {
    const u = new URL(r.request().url());
    calls.push(r.request().method() + " " + u.pathname + u.search + (o.stamp ? " @" + Date.now() : ""));
    if (!(key in pins)) return r.continue();
    const v = typeof pins[key] === "function" ? pins[key](r.request()) : pins[key];
    if (asText) return r.fulfill({ status: 200, contentType: "text/plain; charset=utf-8", body: String(v), headers: CORS });
    return json(r, v);
  });
  await pin(/\/api\/stats\/session$/, "session");
  await pin(/\/api\/subagents$/, "subagents");
  await pin(/\/api\/embedding\/status$/, "embedding");
  await pin(/\/api\/logs\?/, "logs", true);
  if (o.route) await o.route(page);
  await h.openPage(ctx, stack.ui, stack.srv, { page, chat: o.chat, storage: o.storage, clock: o.clock });
  if (o.chat) await openedChat(page, o.chat);
  return { ctx, page, calls };
}
const openedChat = (page, id) => page.waitForFunction((i) => {
  const s = window.__qyxState;
  return s.current && s.current.id === i && document.getElementById("input");
}, id);

async function typeAndSend(page, t) {
  await page.click("#input");
  await page.keyboard.insertText(t);
  await page.keyboard.press("Enter");
}
// Waits until the open chat has no turn of this page running.
const turnOver = (page, ms) => page.waitForFunction(() => {
  const s = window.__qyxState;
  return !s.streaming && !Object.keys(s.streams).length && !s.activeRun;
}, null, { timeout: ms || 60000 });

// Resolves with fn()'s first truthy value; `ms` is a ceiling that holds on a loaded machine.
async function waitFor(fn, ms, what) {
  const until = Date.now() + (ms || 30000);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error("timed out: " + (what || fn.toString()));
    await new Promise((r) => setTimeout(r, 100));
  }
}
const toastText = (page) => page.$eval("#toast", (t) => t.textContent);
const waitToast = h.waitToast;


// A slow answer of `n` parts.
const slow = (n, delay) => slowText(Array.from({ length: n }, (_, i) => "часть " + i + ". "), delay || 0.4);
const modeOf = (page) => page.$eval("#send", (b) => b.dataset.mode);
const lastAssistant = (page) => page.evaluate(() => {
  const rows = [...document.querySelectorAll("#messages .msg.assistant")];
  const r = rows[rows.length - 1];
  return { text: r.querySelector(".bubble").textContent, error: r.classList.contains("error") };
});
// The last user message of every chat-completions request the fake LLM got.
const userTexts = async (llm) => (await llmRequests(llm)).map((q) => {
  const msgs = (q.json && q.json.messages) || [];
  const u = msgs.filter((m) => m.role === "user").pop();
  // What the user typed: the server appends its prompt brief to the last user message.
  return u ? String(u.content).split("\n\n## ПОДСКАЗКА (")[0] : "";
});
async function reset(llm, replies) {
  await fetch("http://127.0.0.1:" + llm.port + "/__fake/reset", { method: "POST" });
  await setChat(llm, replies);
}

module.exports = {
  slow, modeOf, lastAssistant, userTexts, reset, CORS, json, text, toolCall, slowText, setChat, llmRequests, srvCall, createChat, meta, openTurnPage, openedChat,
  typeAndSend, turnOver, waitFor, toastText, waitToast, DEFAULT_PINS };
