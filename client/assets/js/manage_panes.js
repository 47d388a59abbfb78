// The management panes of the settings window: MCP servers, plugins, skills, background services
// and the archive of chats.
import { kit as K, $, state, el, failureText, errText, toast, post, chatPath, curId, api, enc, W,
  panes } from "./kit.js";

const on = (id, ev, fn) => { const n = $(id); if (n) n.addEventListener(ev, fn); };
const setText = (id, t) => { const n = $(id); if (n) n.textContent = String(t ?? ""); };
const clear = (n) => { while (n.firstChild) n.removeChild(n.firstChild); };
const isObj = (v) => !!v && typeof v === "object" && !Array.isArray(v);
const openProject = () => String((state.current && state.current.project_path) || "").trim();
// A pane counts as shown only while the settings window is open on it and the page is seen.
// Whether a settings pane is on screen: the settings body's own test.
const paneShown = (key) => K.paneShown(key);
function closeOnBackdrop(id) {
  on(id, "click", (e) => { if (e.target === e.currentTarget) e.currentTarget.classList.add("hidden"); });
}
function button(text, cls, title) {
  const b = el("button", cls || "ghost small", text);
  b.type = "button";
  if (title) b.title = title;
  return b;
}

// ---------------------------------------------------------------- MCP servers of the client
// The client's local API on the page's own origin; every answer is read whatever its status.
async function localPost(path, body) {
  const r = await fetch(location.origin + path, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body ?? {}),
  });
  const text = await r.text();
  let json = null;
  try { json = text ? JSON.parse(text) : null; } catch (e) { json = null; }
  return { ok: r.ok, status: r.status, text, json };
}
// A failure answer's `error`, else its body text, else the status.
const answerError = (a) => (a.json && a.json.error ? String(a.json.error) : a.text || "HTTP " + a.status);

let mcpCatalog = { servers: [], loading: false };
let mcpReload = null;
const MCP_MASK = "••••";

// The presets' example folders become the open chat's project, else a path to edit.
function mcpPresets() {
  const proj = openProject();
  const work = proj || "/path/to/work";
  const repo = proj || "/path/to/repo";
  const word = (p) => (/\s/.test(p) ? '"' + p + '"' : p);
  return [
    { label: "filesystem", text: JSON.stringify({ mcpServers: { fs: { command: "npx", args: ["-y", "@modelcontextprotocol/server-filesystem", work] } } }) },
    { label: "git", text: "uvx mcp-server-git --repository " + word(repo) },
    { label: "fetch", text: "uvx mcp-server-fetch" },
    { label: "memory", text: "npx -y @modelcontextprotocol/server-memory" },
    { label: "thinking", text: "npx -y @modelcontextprotocol/server-sequential-thinking" },
  ];
}
function renderPresets() {
  const box = $("mcpPresets");
  if (!box) return;
  clear(box);
  const presets = mcpPresets();
  const paste = $("mcpPaste");
  if (paste) paste.placeholder = presets[0].text;
  for (const p of presets) {
    const b = button(p.label, "chip");
    b.title = p.text;
    b.addEventListener("click", () => { if (paste) { paste.value = p.text; paste.focus(); } });
    box.appendChild(b);
  }
}

function mcpServers() {
  return Array.isArray(mcpCatalog.servers) ? mcpCatalog.servers.filter(isObj) : [];
}
function setBadge(badge, text, title, bad) {
  badge.textContent = text;
  badge.title = title;
  badge.className = "mcps " + (bad ? "bad" : "ok");
}
function mcpRow(s) {
  const name = String(s.name ?? "");
  const enabled = s.enabled !== false;
  const error = s.error ? String(s.error) : "";
  const tools = Array.isArray(s.tools) ? s.tools : [];
  const row = el("div", "mcp-row");
  const main = el("div", "mcp-main");
  const head = el("div", "mcp-head");
  head.appendChild(el("b", "mcp-name", name));
  const badge = el("span", "mcps");
  // A switched-off entry runs nothing, so nothing of it can have failed.
  if (!enabled) setBadge(badge, "off", "выключен", false);
  else if (error) setBadge(badge, "✗", error, true);
  else setBadge(badge, "● " + tools.length, "ok", false);
  head.appendChild(badge);
  main.appendChild(head);
  const args = Array.isArray(s.args) ? s.args.map(String) : [];
  main.appendChild(el("div", "mcp-cmd", String(s.command ?? "") + " " + args.join(" ") + (s.note ? " — " + String(s.note) : "")));
  row.appendChild(main);
  const acts = el("div", "mcp-acts");
  if (s.oauth_auth_url) {
    const b = button("OAuth", "ghost small", "OAuth authorization code");
    b.addEventListener("click", () => mcpOauth(name));
    acts.appendChild(b);
  }
  const sw = button(enabled ? "выкл" : "вкл", "ghost small mcp-switch", enabled ? "Выключить" : "Включить");
  sw.addEventListener("click", () => mcpSwitch(name, !enabled));
  const t = button("tools");
  t.addEventListener("click", () => mcpTools(name));
  const e = button("✎", "ghost small", "Изменить");
  e.addEventListener("click", () => openMcpEdit(s));
  const d = button("✕");
  d.addEventListener("click", () => mcpDelete(name));
  acts.append(sw, t, e, d);
  row.appendChild(acts);
  return row;
}

async function loadMcp() {
  const list = $("mcpList");
  if (!list) return;
  clearTimeout(mcpReload);
  mcpReload = null;
  list.textContent = "…";
  // The server's own list is read beside the client's: a file of it that does not read is said
  // here, never shown as no servers.
  const serverList = api("/api/mcp/servers").catch(() => null);
  let cat;
  try {
    const r = await fetch(location.origin + "/api/local/mcp", { cache: "no-store" });
    if (!r.ok) throw new Error(await failureText(r));
    cat = await r.json();
  } catch (e) {
    list.textContent = "Ошибка: " + errText(e);
    return;
  }
  mcpCatalog = isObj(cat) ? cat : { servers: [] };
  const own = await serverList;
  const broken = [mcpCatalog.error, isObj(own) ? own.error : null].filter((x) => x).map(String);
  const warn = $("mcpBroken");
  if (warn) {
    warn.textContent = broken.map((t) => "⚠ " + t).join("\n");
    warn.classList.toggle("hidden", !broken.length);
  }
  // The client is still starting its servers: ask again while the pane stays open.
  if (mcpCatalog.loading === true) mcpReload = setTimeout(() => { mcpReload = null; if (paneShown("mcp")) loadMcp(); }, 2500);
  const servers = mcpServers();
  clear(list);
  if (!servers.length) {
    if (mcpCatalog.loading === true) list.textContent = "MCP загружается…";
    else if (!broken.length) list.textContent = "Пока нет серверов";
    return;
  }
  for (const s of servers) list.appendChild(mcpRow(s));
}

function markMcp(name, ok, title, count) {
  for (const row of document.querySelectorAll("#mcpList .mcp-row")) {
    const n = row.querySelector(".mcp-name");
    const badge = row.querySelector(".mcps");
    if (!n || !badge || n.textContent !== name) continue;
    setBadge(badge, ok ? "● " + count : "✗", title, !ok);
  }
}

function mcpTools(name) {
  const out = $("mcpOut");
  const list = $("mcpList");
  if (out) out.textContent = "…";
  const s = mcpServers().find((x) => String(x.name ?? "") === name) || {};
  if (s.error) {
    markMcp(name, false, "не отвечает: " + String(s.error));
    if (out) out.textContent = "Ошибка: " + String(s.error);
    return;
  }
  const tools = (Array.isArray(s.tools) ? s.tools : []).filter(isObj);
  markMcp(name, true, "отвечает: " + window.fmtCount(tools.length, "инструмент", "инструмента", "инструментов"), tools.length);
  const block = el("div", "mcp-tools");
  block.dataset.server = name;
  block.appendChild(el("div", "mcp-tools-head", name));
  if (!tools.length) block.appendChild(el("span", "hint", "нет инструментов"));
  for (const t of tools) {
    const tn = String(t.name ?? "");
    const wrap = el("span", "mcp-tool");
    const call = button(tn, "chip mcp-call", String(t.description ?? "") + " — клик: вызвать");
    call.addEventListener("click", () => mcpCall(name, tn));
    const info = button("ⓘ", "ghost small mcp-info", "Схема параметров");
    info.addEventListener("click", () => showToolSchema(t));
    wrap.append(call, info);
    block.appendChild(wrap);
  }
  if (list) list.insertBefore(block, list.firstChild);
  if (out) out.textContent = "";
}

function showToolSchema(t) {
  const tool = isObj(t) ? t : {};
  setText("toolTitle", tool.name || "tool");
  setText("toolDesc", tool.description || "(без описания)");
  setText("toolSchema", JSON.stringify(tool.inputSchema || tool.input_schema || {}, null, 2));
  const m = $("toolModal");
  if (m) m.classList.remove("hidden");
}

async function mcpCall(server, tool) {
  const text = prompt("arguments JSON для " + tool, "{}");
  if (text === null) return;
  let args = {};
  if (text.trim()) {
    try { args = JSON.parse(text); } catch (e) { toast("невалидный JSON"); return; }
  }
  const out = $("mcpOut");
  if (out) out.textContent = "…";
  try {
    const a = await localPost("/api/local/mcp/call", { server, tool, arguments: args });
    // The whole answer, whatever its status; a plain-text refusal (loopback only) as its text.
    if (out) out.textContent = a.json !== null ? JSON.stringify(a.json, null, 2) : a.ok ? a.text : "Ошибка: " + answerError(a);
  } catch (e) {
    if (out) out.textContent = "Ошибка: " + errText(e);
  }
}

async function mcpOauth(name) {
  try {
    const a = await localPost("/api/local/mcp/oauth/start", { name });
    if (!a.ok) throw new Error(answerError(a));
    const url = String((a.json && a.json.url) || "");
    if (!/^https?:\/\//i.test(url)) throw new Error("нет адреса входа");
    window.open(url, "_blank", "noopener");
    toast("OAuth: завершите вход в браузере");
    setTimeout(() => { if (paneShown("mcp")) loadMcp(); }, 5000);
  } catch (e) {
    toast("OAuth: " + errText(e));
  }
}

async function mcpSwitch(name, on) {
  try {
    const a = await localPost("/api/local/mcp/enable", { name, enabled: on });
    if (!a.ok) throw new Error(answerError(a));
  } catch (e) {
    toast("MCP " + name + ": " + errText(e));
    return;
  }
  toast((on ? "Включён: " : "Выключен: ") + name);
  loadMcp();
}
async function mcpDelete(name) {
  try {
    const a = await localPost("/api/local/mcp/delete", { name });
    if (!a.ok) toast("Ошибка: " + answerError(a));
  } catch (e) {
    toast("Ошибка: " + errText(e));
  }
  loadMcp();
}

const OAUTH_KEYS = ["oauth_token_url", "oauth_client_id", "oauth_client_secret", "oauth_scope", "oauth_auth_url", "oauth_redirect_uri"];
const texts = (v) => (v === undefined || v === null ? "" : String(v));

// One pasted entry as the client's server record; nothing unless it names a command or a URL.
function mcpEntry(name, e) {
  if (!isObj(e) || (!texts(e.command).trim() && !texts(e.url).trim())) return null;
  const rec = {
    name: name !== undefined ? String(name) : texts(e.name),
    command: texts(e.command),
    args: Array.isArray(e.args) ? e.args.map(texts) : [],
    env: isObj(e.env) ? Object.assign({}, e.env) : {},
    url: texts(e.url),
    transport: texts(e.transport),
    headers: isObj(e.headers) ? Object.assign({}, e.headers) : {},
  };
  for (const k of OAUTH_KEYS) rec[k] = texts(e[k]);
  return rec;
}
// Words split at white space; single or double quotes group text and are dropped (no escapes).
function splitCommandLine(s) {
  const words = [];
  let cur = "";
  let quote = null;
  let has = false;
  for (const ch of s) {
    if (quote) {
      if (ch === quote) quote = null;
      else cur += ch;
    } else if (ch === '"' || ch === "'") {
      quote = ch;
      has = true;
    } else if (/\s/.test(ch)) {
      if (has) words.push(cur);
      cur = "";
      has = false;
    } else {
      cur += ch;
      has = true;
    }
  }
  if (has) words.push(cur);
  return words;
}
function parseMcpSnippet(text) {
  const t = String(text ?? "").trim();
  if (!t) return [];
  let j;
  let isJson = false;
  try { j = JSON.parse(t); isJson = true; } catch (e) { isJson = false; }
  if (isJson && j && typeof j === "object") {
    let found = [];
    if (isObj(j) && isObj(j.mcpServers)) found = Object.entries(j.mcpServers).map(([k, v]) => mcpEntry(k, v));
    else if (Array.isArray(j)) found = j.map((v) => mcpEntry(undefined, v));
    else found = [mcpEntry(undefined, j)];
    found = found.filter(Boolean);
    if (found.length) return found;
  }
  const words = splitCommandLine(t);
  if (!words.length) return [];
  return [mcpEntry("", { command: words[0], args: words.slice(1) })];
}

async function mcpImport() {
  const paste = $("mcpPaste");
  const text = paste ? paste.value : "";
  if (!text.trim()) { toast("Вставьте конфиг или команду"); return; }
  setText("mcpPasteInfo", "…");
  try {
    const entries = parseMcpSnippet(text);
    if (!entries.length) throw new Error("не распознал конфиг");
    const names = [];
    for (const rec of entries) {
      const a = await localPost("/api/local/mcp", rec);
      if (!a.ok) throw new Error(answerError(a));
      names.push(texts(a.json && a.json.name) || rec.name);
    }
    setText("mcpPasteInfo", "добавлено: " + names.join(", "));
    if (paste) paste.value = "";
  } catch (e) {
    setText("mcpPasteInfo", "Ошибка: " + errText(e));
  }
  loadMcp();
}

const MCP_FORM = ["mcpName", "mcpCmd", "mcpArgs", "mcpUrl", "mcpHeaders", "mcpOauthUrl", "mcpOauthClient", "mcpOauthSecret", "mcpOauthScope", "mcpOauthAuthUrl", "mcpOauthRedirect"];
const OAUTH_FIELDS = { oauth_token_url: "mcpOauthUrl", oauth_client_id: "mcpOauthClient", oauth_client_secret: "mcpOauthSecret", oauth_scope: "mcpOauthScope", oauth_auth_url: "mcpOauthAuthUrl", oauth_redirect_uri: "mcpOauthRedirect" };
const field = (id) => { const n = $(id); return n ? String(n.value || "").trim() : ""; };

async function mcpAdd() {
  const name = field("mcpName");
  const command = field("mcpCmd");
  const url = field("mcpUrl");
  if (!name || (!command && !url)) { toast("нужны name и command/URL"); return; }
  const args = field("mcpArgs").split(/\s+/).filter(Boolean);
  let headers = {};
  const ht = field("mcpHeaders");
  if (ht) {
    try {
      headers = JSON.parse(ht);
      if (!isObj(headers)) throw new Error("ожидается JSON-объект");
    } catch (e) {
      toast("headers: " + errText(e));
      return;
    }
  }
  const rec = { name, command, args, url, headers };
  for (const [k, id] of Object.entries(OAUTH_FIELDS)) rec[k] = field(id);
  const out = $("mcpOut");
  try {
    const a = await localPost("/api/local/mcp", rec);
    if (!a.ok) throw new Error(a.text || "HTTP " + a.status);
  } catch (e) {
    if (out) out.textContent = "Ошибка: " + errText(e);
    return;
  }
  for (const id of MCP_FORM) { const n = $(id); if (n) n.value = ""; }
  if (out) out.textContent = "";
  loadMcp();
}

// The names whose values are credentials, by the client's own rule (the same words, with "_",
// "-" and blanks left out, in any case).
const CREDENTIAL_WORDS = ["password", "passwd", "token", "secret", "authorization", "cookie", "apikey", "invite", "devicecode"];
function credentialName(k) {
  const n = String(k).replace(/[_\- ]/g, "").toLowerCase();
  return CREDENTIAL_WORDS.some((w) => n.includes(w));
}
// Stored credentials never come back in the clear: they show masked, as in the list, and a
// mask saved untouched tells the client to keep what it has. Other values show as they are.
function maskValues(obj) {
  const m = {};
  for (const [k, v] of Object.entries(isObj(obj) ? obj : {})) m[k] = v === "" || v === null || v === undefined || !credentialName(k) ? v : MCP_MASK;
  return m;
}
let mcpEditing = "";
function openMcpEdit(s) {
  const srv = isObj(s) ? s : {};
  mcpEditing = String(srv.name ?? "");
  setText("mcpEditTitle", "MCP: " + mcpEditing);
  $("mcpEditCmd").value = texts(srv.command);
  $("mcpEditArgs").value = JSON.stringify(Array.isArray(srv.args) ? srv.args : []);
  $("mcpEditEnv").value = JSON.stringify(maskValues(srv.env));
  setText("mcpEditInfo", "");
  $("mcpEditModal").classList.remove("hidden");
}
async function saveMcpEdit() {
  let args;
  let env;
  try {
    const at = $("mcpEditArgs").value.trim();
    const et = $("mcpEditEnv").value.trim();
    args = at ? JSON.parse(at) : [];
    env = et ? JSON.parse(et) : {};
    if (!Array.isArray(args)) throw new Error("args — ожидается массив");
    if (!isObj(env)) throw new Error("env — ожидается объект");
  } catch (e) {
    setText("mcpEditInfo", "JSON: " + errText(e));
    return;
  }
  const name = mcpEditing;
  try {
    const a = await localPost("/api/local/mcp", { name, command: $("mcpEditCmd").value.trim(), args, env });
    if (!a.ok) throw new Error(answerError(a));
  } catch (e) {
    setText("mcpEditInfo", "Ошибка: " + errText(e));
    return;
  }
  $("mcpEditModal").classList.add("hidden");
  toast("Сохранено: " + name);
  loadMcp();
}

// ---------------------------------------------------------------- plugins
let pluginActive = [];

// A switched-on plugin: its box is the open chat's choice (without a chat it shows the
// server-wide one and waits for a chat); switching it off and removing it are the plugin's own.
function pluginRow(chatId, p) {
  const id = String(p.id ?? "");
  const row = el("div", "ext-row plugin-row");
  row.dataset.id = id;
  const pick = el("label", "ext-body plugin-pick");
  const box = el("input");
  box.type = "checkbox";
  box.checked = chatId ? pluginActive.includes(id) : p.active === true;
  box.dataset.id = id;
  box.disabled = !chatId;
  if (!chatId) box.title = "Выбор плагинов чата — откройте чат";
  box.addEventListener("change", async () => {
    const want = box.checked;
    const next = want ? pluginActive.concat(pluginActive.includes(id) ? [] : [id]) : pluginActive.filter((x) => x !== id);
    try {
      await post(chatPath(chatId, "/plugins"), { active: next });
      pluginActive = next;
      toast((want ? "Включён: " : "Выключен: ") + id);
    } catch (e) {
      box.checked = !want;
      toast("Ошибка: " + errText(e));
    }
  });
  const body = el("div", "ext-body");
  body.appendChild(el("b", "", p.name || id));
  const tools = Array.isArray(p.tools) ? p.tools.length : 0;
  body.appendChild(el("div", "hint", String(p.version ?? "") + " · tools: " + tools));
  pick.append(box, body);
  row.appendChild(pick);
  const off = button("Выключить", "ghost small plugin-switch-off");
  off.addEventListener("click", async () => {
    off.disabled = true;
    try {
      await post("/api/plugins/enable", { id, enabled: false });
      toast("Плагин выключен: " + id);
      loadPlugins();
    } catch (e) {
      off.disabled = false;
      toast("Ошибка: " + errText(e));
    }
  });
  row.append(off, removeButton(id));
  return row;
}

// Removal asks first; the answer says what the client kept of the plugin, if anything.
function removeButton(id) {
  const rm = button("Удалить", "ghost small plugin-remove");
  rm.addEventListener("click", async () => {
    if (!confirm("Удалить плагин " + id + "?")) return;
    rm.disabled = true;
    try {
      const d = await post("/api/plugins/remove", { id });
      toast("Удалён: " + id + (d && d.left ? " · " + String(d.left) : ""));
      loadPlugins();
    } catch (e) {
      rm.disabled = false;
      toast("Ошибка: " + errText(e));
    }
  });
  return rm;
}

// What a switch-on could not set up (an MCP server or the local tools the client refused or
// never got), as one line; empty when all went through.
function setUpFailures(d) {
  const bad = (o) => (isObj(o) && "Err" in o ? String(o.Err) : isObj(o) && isObj(o.Ok) && o.Ok.error ? String(o.Ok.error) : "");
  const out = [];
  for (const m of Array.isArray(d && d.mcp) ? d.mcp : []) { const t = bad(isObj(m) ? m.result : null); if (t) out.push("MCP " + String(m.name ?? "") + ": " + t); }
  for (const l of Array.isArray(d && d.local_tools) ? d.local_tools : []) { const t = bad(l); if (t) out.push("локальные инструменты: " + t); }
  return out.join("; ");
}
// The user switches on an installed plugin that waits switched off: the server sets up what its
// install left undone.
async function switchPluginOn(id) {
  const d = await post("/api/plugins/enable", { id, enabled: true });
  const failed = setUpFailures(d);
  toast("Включён: " + id + (failed ? " · не установлено: " + failed : ""));
  return d;
}

const INSTALLED_BY = { model: "установила модель", user: "установил пользователь" };
// A plugin stored switched off (above all one the model installed): said so, with its switch-on
// and its removal.
function offPluginRow(p) {
  const id = String(p.id ?? "");
  const row = el("div", "ext-row plugin-row plugin-off");
  row.dataset.id = id;
  const body = el("div", "ext-body");
  body.appendChild(el("b", "", p.name || id));
  const tools = (Array.isArray(p.tools) ? p.tools.length : 0) + (Array.isArray(p.local_tools) ? p.local_tools.length : 0);
  const said = ["выключен"];
  if (INSTALLED_BY[p.installed_by]) said.push(INSTALLED_BY[p.installed_by]);
  said.push(String(p.version ?? "") + " · tools: " + tools);
  if (Array.isArray(p.mcp) && p.mcp.length) said.push("MCP: " + p.mcp.map(String).join(", "));
  if (p.linked === true) said.push("связан с папкой: включается в её plugin.json");
  body.appendChild(el("div", "hint", said.join(" · ")));
  row.appendChild(body);
  if (p.linked !== true) {
    const sw = button("Включить", "primary small plugin-on");
    sw.addEventListener("click", async () => {
      sw.disabled = true;
      try {
        await switchPluginOn(id);
        loadPlugins();
      } catch (e) {
        sw.disabled = false;
        toast("Ошибка: " + errText(e));
      }
    });
    row.appendChild(sw);
  }
  row.appendChild(removeButton(id));
  return row;
}

function catalogRow(item, installed) {
  const id = String(item.id ?? "");
  const row = el("div", "ext-row catalog-row");
  const body = el("div", "ext-body");
  const title = el("div", "");
  title.appendChild(el("b", "", item.name || id));
  if (item.version) title.appendChild(el("span", "hint", " " + String(item.version)));
  body.appendChild(title);
  if (item.description) body.appendChild(el("div", "hint", String(item.description)));
  const b = button(installed ? "установлен" : "установить");
  b.dataset.id = id;
  b.disabled = installed;
  b.addEventListener("click", async () => {
    // A catalogue link without a digest or a signature is unchecked code, as a typed link is.
    const body = { id };
    const field = (k) => String(item[k] ?? "").trim();
    if (field("url") && !field("sha256") && !field("signature")) {
      if (!confirm("Плагин без подписи и без sha256 — установить непроверенный код?")) return;
      body.allow_unsigned = true;
    }
    b.disabled = true;
    b.textContent = "…";
    try {
      const d = await post("/api/plugins/install_registry", body);
      toast("Установлен: " + ((d && d.id) || id));
      loadPlugins();
    } catch (e) {
      b.disabled = false;
      b.textContent = "установить";
      toast("Каталог: " + errText(e));
    }
  });
  row.append(body, b);
  return row;
}

async function loadPlugins() {
  const list = $("pluginList");
  const cat = $("pluginCatalog");
  if (!list || !cat) return;
  list.textContent = "…";
  clear(cat);
  // The installed plugins and their switches are the server's; only the boxes are a chat's.
  const chatId = curId();
  const installed = new Set();
  try {
    let d;
    if (chatId) {
      d = (await api(chatPath(chatId, "/plugins"))) || {};
    } else {
      const [on, off] = await Promise.all([api("/api/plugins"), api("/api/plugins/switched_off")]);
      d = { installed: on && on.plugins, switched_off: off && off.switched_off };
    }
    pluginActive = Array.isArray(d.active) ? d.active.map(String) : [];
    const items = (Array.isArray(d.installed) ? d.installed : []).filter(isObj);
    const off = (Array.isArray(d.switched_off) ? d.switched_off : []).filter(isObj);
    clear(list);
    if (!items.length && !off.length) list.textContent = "Плагинов пока нет. Укажите путь к bundle и нажмите «Установить».";
    else if (!chatId && items.length) list.appendChild(el("div", "hint plugin-chat-note", "Какие плагины работают в чате, выбирается в открытом чате."));
    for (const p of items) {
      installed.add(String(p.id ?? ""));
      list.appendChild(pluginRow(chatId, p));
    }
    for (const p of off) {
      installed.add(String(p.id ?? ""));
      list.appendChild(offPluginRow(p));
    }
  } catch (e) {
    list.textContent = "Ошибка: " + errText(e);
  }
  cat.textContent = "…";
  try {
    const d = (await api("/api/plugins/registry")) || {};
    const items = (Array.isArray(d.items) ? d.items : []).filter(isObj);
    clear(cat);
    if (!items.length) cat.textContent = "Каталог пуст (registry.json не найден).";
    for (const it of items) cat.appendChild(catalogRow(it, installed.has(String(it.id ?? ""))));
  } catch (e) {
    cat.textContent = "Каталог недоступен: " + errText(e);
  }
}

// A folder of the server's machine, or a zip address (http:// or https://, as the server takes
// them); unverified code (neither sha256 nor signature) is installed only on the user's word,
// whichever way it comes: the digest or the signature is what vouches for it.
async function installPlugin() {
  const dir = field("pluginPath");
  const url = field("pluginUrl");
  const sha256 = field("pluginSha");
  const signature = field("pluginSignature");
  const target = url || dir;
  if (!target) { toast("Укажите путь или URL"); return; }
  const body = { target, link: !url && !!($("pluginLink") && $("pluginLink").checked), sha256, signature };
  if (url) {
    let web = false;
    try { web = ["http:", "https:"].includes(new URL(url).protocol); } catch (e) { web = false; }
    if (!web) { toast("Ошибка установки: zip ставится по адресу http:// или https://"); return; }
    if (!sha256 && !signature) {
      if (!confirm("Плагин без подписи и без sha256 — установить непроверенный код?")) return;
      body.allow_unsigned = true;
    }
  }
  try {
    const d = await post("/api/plugins/install", body);
    for (const id of ["pluginPath", "pluginUrl", "pluginSha", "pluginSignature"]) { const n = $(id); if (n) n.value = ""; }
    toast("Установлен: " + ((d && d.id) || ""));
    loadPlugins();
  } catch (e) {
    toast("Ошибка установки: " + errText(e));
  }
}

// ---------------------------------------------------------------- skills
const SKILL_CATEGORIES = [
  ["project", "PROJECT · проекты"],
  ["cad", "CAD/BIM · чертежи и модели"],
  ["office", "OFFICE · документы"],
  ["web", "WEB"],
  ["general", "GENERAL"],
];
const skillTemplate = (name) => ["---", "name: " + name, "description: >", "  Когда использовать этот скилл", "short: Коротко о скилле", "---", "", "# " + name, ""].join("\n");
let skillSel = null;
// The skills the list showed last: a new skill's name is one none of them has in its scope.
let skillsListed = [];
function freshSkillName(scope) {
  const taken = new Set(skillsListed.filter((s) => s.scope === scope).map((s) => String(s.name)));
  let name = "new-skill";
  for (let i = 2; taken.has(name); i++) name = "new-skill-" + i;
  return name;
}
let skillReadSeq = 0;
const skillProject = () => openProject();

function skillRow(s) {
  const scope = String(s.scope ?? "");
  const row = el("div", "ext-row skill-row");
  const body = el("div", "ext-body");
  body.appendChild(el("b", "", s.name));
  body.appendChild(el("div", "skill-short", String(s.short || s.description || "").slice(0, 180)));
  const related = Array.isArray(s.related) ? s.related.map(String) : [];
  body.appendChild(el("div", "hint", String(s.path ?? "") + " · " + (s.body_chars ?? 0) + " симв" + (related.length ? " · → " + related.join(", ") : "")));
  row.append(body, el("span", "skill-badge " + scope, scope));
  row.addEventListener("click", () => openSkill(s));
  return row;
}

async function loadSkills() {
  const list = $("skillList");
  if (!list) return;
  list.textContent = "…";
  const project = skillProject();
  let d;
  try {
    d = (await api("/api/skills?project=" + enc(project))) || {};
  } catch (e) {
    list.textContent = "Ошибка: " + errText(e);
    return;
  }
  const roots = isObj(d.roots) ? d.roots : {};
  setText("skillRoots", "system: " + (roots.system || "?") + " · user: " + (roots.user || "?") +
    (project ? " · project: " + (roots.project || "?") : " · project не выбран"));
  const all = (Array.isArray(d.skills) ? d.skills : []).filter(isObj);
  skillsListed = all;
  const filter = $("skillFilter") ? $("skillFilter").value : "";
  const kept = all.filter((s) => !filter || s.scope === filter);
  setText("skillInfo", kept.length + " / " + all.length + " · индекс " + String(d.index ?? "").length + " симв");
  clear(list);
  if (!kept.length) { list.textContent = "Скиллов нет — создайте user/project скилл."; return; }
  for (const [cat, heading] of SKILL_CATEGORIES) {
    const mine = kept.filter((s) => (s.category || "general") === cat);
    if (!mine.length) continue;
    list.appendChild(el("div", "skill-cat", heading));
    for (const s of mine) list.appendChild(skillRow(s));
  }
}

function showSkillEditor(opts) {
  const ed = $("skillEditor");
  ed.classList.remove("hidden");
  if (ed.scrollIntoView) ed.scrollIntoView({ block: "nearest" });
  const name = $("skillName");
  name.value = opts.name;
  name.readOnly = opts.locked;
  const scope = $("skillEditScope");
  scope.value = opts.scope;
  scope.disabled = opts.locked;
  $("skillSave").disabled = !opts.save;
  $("skillDelete").disabled = !opts.del;
  $("skillClone").disabled = !opts.clone;
  setText("skillEdInfo", opts.info);
}
async function openSkill(s) {
  const scope = String(s.scope ?? "");
  const name = String(s.name ?? "");
  skillSel = { scope, name };
  const sys = scope === "system";
  showSkillEditor({ name, scope, locked: true, save: !sys, del: !sys, clone: sys, info: scope + " · " + String(s.path ?? "") });
  const content = $("skillContent");
  content.value = "…";
  const seq = ++skillReadSeq;
  try {
    const d = (await api("/api/skills/get?scope=" + enc(scope) + "&name=" + enc(name) + "&project=" + enc(skillProject()))) || {};
    if (seq === skillReadSeq) content.value = String(d.content ?? "");
  } catch (e) {
    if (seq !== skillReadSeq) return;
    content.value = "";
    setText("skillEdInfo", "Не удалось прочитать: " + errText(e));
  }
}
function newSkill() {
  skillSel = null;
  skillReadSeq++;
  const project = skillProject();
  const scope = project ? "project" : "user";
  const name = freshSkillName(scope);
  showSkillEditor({ name, scope, locked: false, save: true, del: false, clone: false,
    info: project ? "project: " + project : "user-global" });
  const content = $("skillContent");
  content.value = skillTemplate(name);
  content.focus();
}
async function saveSkill() {
  const name = field("skillName");
  const scope = $("skillEditScope").value;
  if (!name) { toast("Укажите имя скилла"); return; }
  if (scope === "system") { toast("system read-only — клонируйте в user"); return; }
  // Only the skill opened for editing is written over; any other save makes a new skill, which
  // the server refuses under a name the scope already holds.
  const editing = !!skillSel && skillSel.scope === scope && skillSel.name === name;
  let d;
  try {
    d = (await post("/api/skills/save", { scope, name, content: $("skillContent").value, project: skillProject(), create: !editing })) || {};
  } catch (e) {
    toast("Ошибка сохранения: " + errText(e));
    return;
  }
  // From here on the editor edits the skill it made.
  const saved = { scope: String(d.scope || scope), name: String(d.name || name) };
  skillSel = saved;
  showSkillEditor({ name: saved.name, scope: saved.scope, locked: true, save: true, del: true, clone: false, info: saved.scope + " · " + saved.name });
  toast("Скилл сохранён: " + saved.scope + "/" + saved.name);
  loadSkills();
}
async function deleteSkill() {
  const s = skillSel;
  if (!s || s.scope === "system") return;
  if (!confirm("Удалить скилл " + s.scope + "/" + s.name + "?")) return;
  try {
    await post("/api/skills/delete", { scope: s.scope, name: s.name, project: skillProject() });
  } catch (e) {
    toast("Ошибка: " + errText(e));
    return;
  }
  toast("Удалён");
  skillSel = null;
  $("skillEditor").classList.add("hidden");
  loadSkills();
}
async function cloneSkillToUser() {
  const s = skillSel;
  if (!s || s.scope !== "system") return;
  try {
    await post("/api/skills/copy", { name: s.name, from: "system", to: "user" });
  } catch (e) {
    toast("Ошибка: " + errText(e));
    return;
  }
  toast("Скопирован в user — теперь можно править");
  loadSkills();
}

// ---------------------------------------------------------------- services

function svcCard(cls, title, kind, lines, action) {
  const card = el("div", "svc-card " + cls);
  const head = el("div", "svc-head");
  head.append(el("span", "svc-dot"), el("b", "", title), el("span", "svc-kind", kind));
  card.appendChild(head);
  for (const [c, t] of lines) if (t) card.appendChild(el("div", c, t));
  if (action) card.appendChild(action);
  return card;
}
function restartButton(name) {
  const b = button("Перезапустить");
  b.addEventListener("click", async () => {
    b.disabled = true;
    b.textContent = "…";
    try {
      const d = (await post("/api/services/restart", { name })) || {};
      toast(d.ok === true ? "Перезапущено: " + name : "Ошибка: " + texts(d.error));
    } catch (e) {
      toast("Ошибка: " + errText(e));
    } finally {
      b.disabled = false;
      b.textContent = "Перезапустить";
    }
    setTimeout(() => { if (paneShown("services")) loadServices(); }, 1500);
  });
  return b;
}
function localTime(t) {
  const d = t ? new Date(t) : null;
  return d && !Number.isNaN(d.getTime()) ? d.toLocaleString() : "—";
}

async function loadServices() {
  const list = $("svcList");
  if (!list) return;
  let d;
  try {
    d = (await api("/api/services/status")) || {};
  } catch (e) {
    list.textContent = "Ошибка мониторинга: " + errText(e);
    return;
  }
  const frag = document.createDocumentFragment();
  for (const s of (Array.isArray(d.services) ? d.services : []).filter(isObj)) {
    const name = texts(s.name);
    frag.appendChild(svcCard(s.ok ? "ok" : "down", s.label || name, texts(s.kind), [
      ["svc-url", texts(s.url)],
      ["svc-line", (s.ok ? "OK" : "DOWN") + " · " + (s.latency_ms ?? "—") + " ms" + (s.action ? " · " + texts(s.action) : "")],
      ["svc-err", texts(s.error)],
    ], restartButton(name)));
  }
  const ix = isObj(d.indexer) ? d.indexer : {};
  const changed = Array.isArray(ix.changed) ? ix.changed.map(String) : [];
  const repos = Array.isArray(ix.repos) ? ix.repos.length : Number(ix.repos) || 0;
  const down = !!ix.error || ix.state === "error";
  frag.appendChild(svcCard("indexer " + (down ? "down" : "ok"), "SCIP / Sourcegraph индексы", "worker", [
    ["svc-line", (ix.state || "idle") + " · repos " + repos + (changed.length ? " · changed: " + changed.slice(0, 6).join(", ") : "")],
    ["svc-url", texts(ix.last)],
    ["svc-err", texts(ix.error)],
  ]));
  clear(list);
  list.appendChild(frag);
  setText("svcInfo", d.updated_at ? "обновлено: " + localTime(d.updated_at) : "—");
}
async function svcIndexAll() {
  try {
    const d = (await post("/api/services/index", { all: true })) || {};
    // Says what runs: the index script over every repository, its progress on the indexer card.
    toast(d.ok === true
      ? "Запущена индексация всех репозиториев для Sourcegraph (SCIP): ход и итог — на карточке «SCIP / Sourcegraph индексы»"
      : "Индексация не запущена: " + (texts(d.error) === "index script not found"
        ? "не найден скрипт индексации (QYX_SG_INDEX_SCRIPT)" : texts(d.error)));
  } catch (e) {
    toast("Ошибка: " + errText(e));
  }
  setTimeout(() => { if (paneShown("services")) loadServices(); }, 1200);
}

// ---------------------------------------------------------------- archive
async function loadArchive() {
  const list = $("archiveList");
  if (!list) return;
  list.textContent = "…";
  let chats;
  try {
    const d = (await api("/api/chats/archived")) || {};
    chats = (Array.isArray(d.chats) ? d.chats : []).filter(isObj);
  } catch (e) {
    list.textContent = "Ошибка: " + errText(e);
    return;
  }
  clear(list);
  if (!chats.length) list.textContent = "Архив пуст";
  for (const c of chats) {
    const row = el("label", "ext-row archive-row");
    const box = el("input");
    box.type = "checkbox";
    box.dataset.id = String(c.id ?? "");
    box.dataset.title = String(c.title || c.id || "");
    const body = el("div", "ext-body");
    body.appendChild(el("b", "", c.title || c.id));
    body.appendChild(el("div", "hint", window.fmtCount(c.msg_count ?? 0, "сообщение", "сообщения", "сообщений") + " · " + String(c.updated_at ?? "").replace("T", " ").slice(0, 19)));
    row.append(box, body);
    list.appendChild(row);
  }
  setText("archiveInfo", chats.length + " в архиве");
}
// Each chosen chat in turn; the report counts what came back and names what did not.
async function restoreArchive() {
  const boxes = [...document.querySelectorAll("#archiveList input[type=checkbox]:checked")];
  if (!boxes.length) { toast("Выберите чаты"); return; }
  const btn = $("archiveRestore");
  if (btn) btn.disabled = true;
  let restored = 0;
  const failed = [];
  try {
    for (const b of boxes) {
      try {
        await post(chatPath(b.dataset.id, "/restore"), {});
        restored++;
      } catch (e) {
        failed.push(b.dataset.title || b.dataset.id);
      }
    }
  } finally {
    if (btn) btn.disabled = false;
  }
  toast("Восстановлено: " + restored + (failed.length ? " · не удалось: " + failed.join(", ") : ""));
  loadArchive();
  if (typeof W.loadChats === "function") W.loadChats(true);
}

// ---------------------------------------------------------------- wiring
on("mcpImport", "click", mcpImport);
on("mcpAdd", "click", mcpAdd);
on("mcpEditSave", "click", saveMcpEdit);
on("mcpEditClose", "click", () => $("mcpEditModal").classList.add("hidden"));
on("toolClose", "click", () => $("toolModal").classList.add("hidden"));
closeOnBackdrop("mcpEditModal");
closeOnBackdrop("toolModal");
on("pluginInstall", "click", installPlugin);
on("skillFilter", "change", loadSkills);
on("skillRefresh", "click", loadSkills);
on("skillNew", "click", newSkill);
on("skillSave", "click", saveSkill);
on("skillDelete", "click", deleteSkill);
on("skillClone", "click", cloneSkillToUser);
on("svcRefresh", "click", loadServices);
on("svcIndex", "click", svcIndexAll);
on("archiveRefresh", "click", loadArchive);
on("archiveRestore", "click", restoreArchive);

panes.mcp = { load() { renderPresets(); loadMcp(); }, leave() { clearTimeout(mcpReload); mcpReload = null; } };
panes.plugins = { load: loadPlugins };
panes.skills = { load: loadSkills };
// The window's tab switch runs the 5 s refresh of this pane (only while it is shown).
panes.services = { load: loadServices };
panes.archive = { load: loadArchive };

Object.assign(W, {
  loadMcp, renderPresets, parseMcpSnippet, mcpImport, mcpAdd, openMcpEdit, saveMcpEdit, mcpTools, markMcp, mcpCall,
  showToolSchema, loadPlugins, installPlugin, loadSkills, openSkill, newSkill, saveSkill, deleteSkill, cloneSkillToUser,
  skillProject, loadServices, svcIndexAll, loadArchive, restoreArchive,
});
