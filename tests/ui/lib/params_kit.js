// Helpers of the chat-parameters and LLM-profile tests: a fake LLM that lists models, server
// profiles through the real routes, the parameters window opened from the LLM chip, and a
// folder that refuses new files while a store write is tried.
"use strict";
const fs = require("fs");
const path = require("path");
const { spawnSync } = require("child_process");
const h = require("./harness");
const k = require("./turn_kit");

const ARTIFACTS = path.join(path.dirname(process.env.QYX_UI_ARTIFACTS || path.join(h.SOURCE_DIR, "build/test-artifacts/ui/27")), "30");
function shot(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// The key field's placeholder while the server keeps a key.
const KEY_KEPT = "ключ сохранён — оставьте пустым, чтобы не менять";
const MODELS = ["m-one", "m-two", "m-three", "m-four"];
// The model list under /v1 (the first model names its context), and an empty one under /empty/v1.
const LLM_SCRIPT = {
  routes: [
    { method: "GET", path: "/v1/models", json: { object: "list", data: MODELS.map((id, i) => (i === 0 ? { id, context_length: 65536 } : { id })) } },
    { method: "GET", path: "/empty/v1/models", json: { object: "list", data: [] } },
  ],
};

const startStack = (opts) => h.startStack(Object.assign({ llmScript: LLM_SCRIPT }, opts || {}));

function profile(fields) {
  return Object.assign({
    name: "p", apiBase: "", model: "m-one", apiKey: "", maxContextTokens: 131072, temperature: 0.6, maxTokens: 4096,
    topP: 1, compactRatio: 0.6, temperatureLocked: false, compactRatioLocked: false, allowModelChoice: false,
  }, fields);
}
const saveProfile = (srv, fields) => k.srvCall(srv, "POST", "/api/llm/profiles", profile(fields));
const storedProfiles = (srv) => k.srvCall(srv, "GET", "/api/admin/llm/profiles");
const setChatLlm = (srv, id, body) => k.srvCall(srv, "POST", "/api/chats/" + id + "/llm", body);

// Opens the parameters window from the chip and waits for the chat's LLM answer.
async function openParams(page) {
  await page.click("#llmChip");
  await page.waitForSelector("#paramsModal:not(.hidden)");
  await page.waitForFunction(() => document.getElementById("pLlmInfo").textContent.includes(" · ctx "));
}
const value = (page, id) => page.$eval("#" + id, (e) => e.value);
const text = (page, id) => page.$eval("#" + id, (e) => e.textContent);
const waitText = (page, id, part, ms) => page.waitForFunction(([i, p]) => document.getElementById(i).textContent.includes(p), [id, part], { timeout: ms || 30000 });

// Every request body the page sent to paths matching `re`, as parsed JSON.
function recordBodies(page, re) {
  const seen = [];
  page.on("request", (r) => {
    if (r.method() !== "OPTIONS" && re.test(new URL(r.url()).pathname)) seen.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() ? JSON.parse(r.postData()) : null });
  });
  return seen;
}

// The folder refuses new entries (for root too, through the immutable attribute) until open().
function closeFolder(dir) {
  const mode = fs.statSync(dir).mode & 0o777;
  fs.chmodSync(dir, 0o500);
  const root = process.getuid && process.getuid() === 0;
  if (root) spawnSync("chattr", ["+i", dir]);
  let closed = false;
  const probe = path.join(dir, ".probe-" + process.pid);
  try { fs.writeFileSync(probe, ""); fs.unlinkSync(probe); } catch (e) { closed = true; }
  return {
    closed,
    open() {
      if (root) spawnSync("chattr", ["-i", dir]);
      fs.chmodSync(dir, mode);
    },
  };
}

// True when nothing listens on the loopback port.
async function portFree(port) {
  try {
    await fetch("http://127.0.0.1:" + port + "/", { signal: AbortSignal.timeout(1500) });
    return false;
  } catch (e) {
    return !!(e && e.cause && e.cause.code === "ECONNREFUSED");
  }
}

module.exports = { shot, KEY_KEPT, MODELS, LLM_SCRIPT, startStack, profile, saveProfile, storedProfiles, setChatLlm, openParams, value, text, waitText, recordBodies, closeFolder, portFree };
