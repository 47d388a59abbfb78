// Tool rows with their inputs and output views, the edits card and the sub-chat dialog.
import { state, esc, fmtCount, el, parseTime, fmtTs, copyText, lsGet, fmtDur, $, httpHref, api,
  toast, errText } from "./core.js";
import { highlight, fillMarkdown } from "./markdown.js";
import { flash, ensureThread } from "./thread.js";
import { localDo } from "./local_api.js";

function liveCard() {
  return state.work && state.work.card.isConnected ? state.work : null;
}
// ---------------------------------------------------------------- tool rows
const CHIP_KEYS = ["path", "file", "cmd", "command", "pattern", "query", "url", "name", "title", "symbol", "line", "col"];
function parseObj(text) {
  if (text && typeof text === "object") return text;
  try {
    const v = JSON.parse(String(text ?? ""));
    return v && typeof v === "object" && !Array.isArray(v) ? v : null;
  } catch (e) { return null; }
}
function chipVal(v) { return (typeof v === "string" ? v : JSON.stringify(v)).replace(/\s+/g, " "); }
function argsSummary(args) {
  const o = parseObj(args);
  if (!o) return [String(args ?? "").slice(0, 140)].filter(Boolean).map((v) => ({ key: "", value: v }));
  const present = CHIP_KEYS.filter((k) => o[k] !== undefined && o[k] !== null && o[k] !== "");
  if (present.length) return present.slice(0, 3).map((k) => ({ key: k, value: chipVal(o[k]).slice(0, 70) }));
  return Object.keys(o).slice(0, 2).map((k) => ({ key: k, value: chipVal(o[k]).slice(0, 60) }));
}
const EXT_LANG = { py: "python", pyw: "python", rs: "rust", js: "js", mjs: "js", cjs: "js", ts: "ts", tsx: "ts", ps1: "powershell",
  psm1: "powershell", sh: "bash", bash: "bash", zsh: "bash", cs: "csharp", sql: "sql", json: "json", md: "text", txt: "text" };
function pathLang(p) {
  const m = /\.([A-Za-z0-9]+)$/.exec(String(p ?? ""));
  return m ? EXT_LANG[m[1].toLowerCase()] || "" : "";
}
function guessLang(name, p, code) {
  const pl = pathLang(p);
  if (pl) return pl;
  const n = String(name ?? "").toLowerCase();
  if (n.includes("python")) return "python";
  if (n.includes("rust")) return "rust";
  if (n.includes("typescript") || n.includes("javascript")) return "ts";
  if (n.includes("csharp") || n.includes("dotnet")) return "csharp";
  const lines = String(code ?? "").split("\n").map((l) => l.trim());
  const any = (re) => lines.some((l) => re.test(l));
  if (any(/^(def |class )/)) return "python";
  if (any(/^(fn |use |impl |pub struct)/)) return "rust";
  if (any(/^(using System|namespace |public class )/)) return "csharp";
  if (any(/^(function |Write-Host|\$[A-Za-z_][\w]*\s*=)/)) return "powershell";
  if (any(/^(const |let |function |import )/)) return "js";
  return "text";
}
function commandLayout(code) {
  let out = "";
  let q = "";
  const s = String(code);
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (q) {
      out += c;
      if (c === "\\" && i + 1 < s.length) { out += s[++i]; continue; }
      if (c === q) q = "";
      continue;
    }
    if (c === '"' || c === "'") { q = c; out += c; continue; }
    if (c === "|" && s[i + 1] !== "|" && s[i - 1] !== "|") { out = out.replace(/[ \t]+$/, "") + "\n  | "; while (s[i + 1] === " ") i++; continue; }
    if (c === ";") { out += ";\n"; while (s[i + 1] === " ") i++; continue; }
    if (c === "&" && s[i + 1] === "&") { out = out.replace(/[ \t]+$/, "") + " &&\n"; i++; while (s[i + 1] === " ") i++; continue; }
    out += c;
  }
  return out.replace(/\n{3,}/g, "\n\n").trim();
}
function jsonHtml(v) {
  const text = typeof v === "string" ? v : JSON.stringify(v, null, 2);
  return esc(text).replace(/(&quot;(?:[^&]|&(?!quot;))*?&quot;)(\s*:)?|\b(true|false|null)\b|(-?\b\d+(?:\.\d+)?(?:[eE][+-]?\d+)?\b)/g,
    (m, str, colon, lit, num) => {
      if (str) return '<span class="' + (colon ? "j-key" : "j-str") + '">' + str + "</span>" + (colon || "");
      if (lit) return '<span class="j-bool">' + lit + "</span>";
      return '<span class="j-num">' + num + "</span>";
    });
}
function toolInputHtml(name, args) {
  const o = parseObj(args);
  if (!o) {
    let v;
    try { v = JSON.parse(String(args ?? "")); } catch (e) { v = null; }
    if (v === null) return '<pre class="tool-json">' + esc(String(args ?? "")) + "</pre>";
    return '<pre class="tool-json">' + jsonHtml(v) + "</pre>";
  }
  const p = ["path", "file", "file_path", "filename"].map((k) => o[k]).find((v) => typeof v === "string" && v);
  let key = ["code", "cmd", "command"].find((k) => typeof o[k] === "string");
  if (!key && typeof o.content === "string" && pathLang(p)) key = "content";
  if (!key) return '<pre class="tool-json">' + jsonHtml(o) + "</pre>";
  const lang = key === "cmd" || key === "command" ? pathLang(p) || "bash" : guessLang(name, p, o[key]);
  let code = o[key];
  if (["powershell", "bash", "cmd", "ps1"].includes(lang)) code = commandLayout(code);
  const n = code.split("\n").length;
  const rest = Object.assign({}, o);
  delete rest[key];
  return '<div class="tool-code-head">' + esc(lang) + (n > 1 ? " · " + fmtCount(n, "строка", "строки", "строк") : "") + "</div>" +
    '<pre class="code"><code class="lang-' + esc(lang) + '">' + highlight(code, lang) + "</code></pre>" +
    (Object.keys(rest).length ? '<pre class="tool-json">' + jsonHtml(rest) + "</pre>" : "");
}
function makeToolRow(name, args, ts) {
  const row = el("div", "toolrow");
  const nm = name || "tool";
  row.dataset.name = nm;
  if (ts) row.dataset.ts = ts;
  row._in = typeof args === "string" ? args : JSON.stringify(args ?? "");
  row._out = "";
  const t0 = parseTime(ts);
  row._t0 = t0 ? t0.getTime() : Date.now();
  const head = el("div", "tr-head");
  head.appendChild(el("span", "tr-icon", "🔧"));
  head.appendChild(el("b", "tr-name", nm));
  const chips = el("span", "tr-chips");
  for (const c of argsSummary(args)) {
    const chip = el("span", "tr-chip");
    if (c.key) chip.appendChild(el("b", "", c.key));
    chip.appendChild(document.createTextNode((c.key ? " " : "") + c.value));
    chips.appendChild(chip);
  }
  head.appendChild(chips);
  head.appendChild(el("span", "tr-ts", ts ? fmtTs(ts) : ""));
  const dur = el("span", "tr-dur");
  head.appendChild(dur);
  head.appendChild(el("span", "tr-status", "running…"));
  head.appendChild(el("span", "tr-toggle", "⌄"));
  const body = el("div", "tr-body");
  const tabs = el("div", "tr-tabs");
  const tIn = el("button", "tab active tr-tab-in", "Вход");
  const tOut = el("button", "tab tr-tab-out", "Выход");
  tOut.disabled = true;
  const meta = el("span", "tr-meta");
  const cIn = el("button", "ghost tr-copy-in", "⧉");
  const cOut = el("button", "ghost tr-copy-out", "⧉");
  cOut.disabled = true;
  [tIn, tOut, meta, cIn, cOut].forEach((n) => tabs.appendChild(n));
  const paneIn = el("div", "tr-in");
  paneIn.innerHTML = toolInputHtml(nm, args);
  if (typeof window.linkifyPaths === "function") window.linkifyPaths(paneIn);
  const paneOut = el("pre", "tr-out hidden");
  body.appendChild(tabs);
  body.appendChild(paneIn);
  body.appendChild(paneOut);
  row.appendChild(head);
  row.appendChild(body);
  const show = (out) => {
    tIn.classList.toggle("active", !out);
    tOut.classList.toggle("active", out);
    paneIn.classList.toggle("hidden", out);
    paneOut.classList.toggle("hidden", !out);
  };
  row._show = show;
  tIn.addEventListener("click", (e) => { e.stopPropagation(); show(false); });
  tOut.addEventListener("click", (e) => { e.stopPropagation(); if (!tOut.disabled) show(true); });
  cIn.addEventListener("click", async (e) => { e.stopPropagation(); flash(cIn, await copyText(row._in)); });
  cOut.addEventListener("click", async (e) => { e.stopPropagation(); flash(cOut, await copyText(row._out)); });
  head.addEventListener("click", (e) => {
    e.stopPropagation();
    row.classList.add("compact");
    row.classList.toggle("open");
  });
  if (lsGet("qyx.toolCompact") === "1") row.classList.add("compact");
  row._timer = setInterval(() => {
    if (row.dataset.done || !row.isConnected) { if (row.dataset.done) clearInterval(row._timer); return; }
    dur.textContent = "⏱ " + fmtDur(Date.now() - row._t0);
  }, 1000);
  return row;
}
function applyToolResult(row, ok, preview, elapsedMs, ts, diff, spill) {
  row.dataset.done = "1";
  clearInterval(row._timer);
  if (ts) row.dataset.endTs = ts;
  row.classList.remove("ok", "err", "open");
  row.classList.add(ok ? "ok" : "err", "compact");
  const name = row.dataset.name;
  const raw = preview !== undefined && preview !== null && preview !== "" ? String(preview) : ok ? "готово" : "ошибка";
  row._out = raw;
  const obj = parseObj(raw) || resultWithText(raw);
  const status = row.querySelector(".tr-status");
  status.textContent = (ok ? "✓" : "✗") + (obj && obj.code !== undefined ? " exit " + obj.code : ok ? " done" : " error");
  const dur = row.querySelector(".tr-dur");
  const a = parseTime(row.dataset.ts);
  const b = parseTime(ts);
  dur.textContent = Number(elapsedMs) > 0 ? "⏱ " + fmtDur(elapsedMs) : a && b ? "⏱ " + fmtDur(b - a) : "";
  const pre = row.querySelector(".tr-out");
  if (Array.isArray(diff) && diff.length) {
    pre.textContent = "";
    for (const d of diff) {
      const line = el("div", "diff-line" + (d.t === "+" ? " diff-add" : d.t === "-" ? " diff-del" : ""));
      line.appendChild(el("span", "diff-sign", d.t === "+" || d.t === "-" ? d.t : " "));
      line.appendChild(el("span", "diff-text", d.n ?? ""));
      pre.appendChild(line);
    }
  } else {
    renderToolOutput(pre, raw, name, row._in);
    if (spill && spill.url) loadSpillPreview(row, pre, spill);
  }
  const body = row.querySelector(".tr-body");
  body.querySelectorAll(".tool-assist, .enrich-badge, .spill-link, .subchat-open").forEach((n) => n.remove());
  if (obj) {
    if (name === "aoci_graph" && typeof window.addGraphMermaid === "function") window.addGraphMermaid(row, obj);
    if (obj.enrich) {
      row.classList.add("has-enrich");
      const badge = el("span", "enrich-badge", "✦ инсайды");
      badge.title = String(obj.enrich).slice(0, 1200);
      row.querySelector(".tr-head").appendChild(badge);
    }
    if (obj.needs_confirmation || obj.enrich || obj.hint || obj.suggestions) {
      const box = el("div", "tool-assist");
      if (obj.needs_confirmation) {
        box.appendChild(el("div", "ta-warn", "⚠ Требуется подтверждение: " + (obj.reason || "изменяющая операция")));
        for (const word of ["ок", "отмена"]) {
          const btn = el("button", "chip ta-" + (word === "ок" ? "ok" : "cancel"), word);
          btn.addEventListener("click", (e) => {
            e.stopPropagation();
            const input = $("input");
            if (!input) return;
            input.value = word;
            input.focus();
            input.dispatchEvent(new Event("input", { bubbles: true }));
          });
          box.appendChild(btn);
        }
      }
      if (obj.hint) box.appendChild(el("div", "ta-hint", obj.hint));
      if (Array.isArray(obj.suggestions) && obj.suggestions.length) box.appendChild(el("div", "ta-sugg", "Похожие пути: " + obj.suggestions.slice(0, 6).join(", ")));
      if (obj.enrich) {
        const m = el("div", "md ta-enrich");
        fillMarkdown(m, cleanEnrich(String(obj.enrich)));
        box.appendChild(m);
      }
      body.appendChild(box);
    }
    // What the model added waits switched off: the card says so, and an MCP server is switched on
    // here by the user.
    if (obj.enabled === false && obj.user_action) {
      const box = el("div", "tool-assist user-switch");
      box.appendChild(el("div", "ta-warn", "⚠ " + String(obj.user_action)));
      if (name === "mcp_add" && obj.name) {
        const on = el("button", "chip ta-ok", "Включить " + String(obj.name));
        on.addEventListener("click", async (e) => {
          e.stopPropagation();
          on.disabled = true;
          try {
            await localDo("/api/local/mcp/enable", { name: String(obj.name), enabled: true });
            on.textContent = "Включён: " + String(obj.name);
          } catch (err) {
            on.disabled = false;
            on.textContent = "Ошибка: " + String((err && err.message) || err);
          }
        });
        box.appendChild(on);
      }
      // A plugin the model installed: switched on here by the user, the server then sets up its
      // MCP servers, local tools and daemon.
      if (name === "plugin_manager" && obj.id) {
        const id = String(obj.id);
        const on = el("button", "chip ta-ok", "Включить " + id);
        on.addEventListener("click", async (e) => {
          e.stopPropagation();
          on.disabled = true;
          try {
            await api("/api/plugins/enable", { method: "POST", body: JSON.stringify({ id, enabled: true }) });
            on.textContent = "Включён: " + id;
          } catch (err) {
            on.disabled = false;
            on.textContent = "Ошибка: " + errText(err);
          }
        });
        box.appendChild(on);
      }
      body.appendChild(box);
    }
    if (name === "spawn_subtask" && obj.child_chat_id) {
      const b2 = el("button", "chip subchat-open", "Суб-чат ↗");
      b2.title = "Открыть суб-чат";
      b2.addEventListener("click", (e) => { e.stopPropagation(); openSubchat(String(obj.child_chat_id)); });
      body.appendChild(b2);
    }
  }
  if (spill && spill.url) {
    const a2 = el("a", "spill-link", "⤓ Открыть полный вывод · " + (spill.size || (spill.bytes ?? 0) + " B"));
    const full = state.server + String(spill.url);
    a2.href = String(spill.url).startsWith("/") ? httpHref(full) : "#";
    a2.target = "_blank";
    a2.rel = "noopener noreferrer";
    a2.title = "Полный вывод: " + (spill.path || spill.url);
    body.appendChild(a2);
  }
  const tOut = row.querySelector(".tr-tab-out");
  tOut.disabled = false;
  row.querySelector(".tr-copy-out").disabled = false;
  row._show(true);
  if (typeof window.linkifyPaths === "function") window.linkifyPaths(pre);
  row.querySelector(".tr-meta").textContent = shownLines(pre) + " стр · " + raw.length + " симв";
}
// Lines of the output as its view draws them. The block is collapsed here, where innerText
// gives no line breaks: the line views count their rows, other views their text's lines, each
// block element starting a line of its own as it does on screen.
const LINE_BLOCKS = new Set(["DIV", "P", "PRE", "LI", "TR", "H1", "H2", "H3", "H4", "H5", "H6", "BLOCKQUOTE", "TABLE", "UL", "OL"]);
function shownLines(pre) {
  const rows = pre.querySelectorAll(".ln, .diff-line").length;
  if (rows) return rows;
  let text = "";
  const walk = (n) => {
    for (const c of n.childNodes) {
      if (c.nodeType === Node.TEXT_NODE) { text += c.data; continue; }
      if (c.nodeType !== Node.ELEMENT_NODE) continue;
      if (c.tagName === "BR") { text += "\n"; continue; }
      const block = LINE_BLOCKS.has(c.tagName);
      if (block && text && !text.endsWith("\n")) text += "\n";
      walk(c);
      if (block && text && !text.endsWith("\n")) text += "\n";
    }
  };
  walk(pre);
  return Math.max(1, text.replace(/\n+$/, "").split("\n").length);
}
async function loadSpillPreview(row, pre, spill) {
  if (row._spillLoaded) return;
  row._spillLoaded = true;
  try {
    const r = await fetch(state.server + spill.url, { cache: "no-store" });
    if (!r.ok) return;
    const j = JSON.parse(await r.text());
    if (!j || typeof j !== "object" || Array.isArray(j)) return;
    pre.textContent = "";
    const box = el("div", "spill-box");
    box.appendChild(el("div", "spill-head", "📦 preview из spill · " + (spill.size || spill.chars || "") + " · " + row.dataset.name));
    const inner = el("pre", "spill-body");
    renderOutput(inner, JSON.stringify(j));
    box.appendChild(inner);
    pre.appendChild(box);
  } catch (e) { /* the block stays as it was */ }
}

// ---------------------------------------------------------------- output views
function cleanEnrich(text) {
  return String(text ?? "").split("\n")
    .filter((l) => !/^\s*[-─━═]{2,}\s*ENRICH\s*[-─━═]{2,}\s*$/.test(l))
    .map((l) => (/^\s*ENRICH\s*\([^)]*\)\s*:\s*$/.test(l) ? "Инсайды:" : l))
    .join("\n").replace(/Инсайды:\s*$/, "").trim();
}
function decodeDeep(v, depth) {
  if (depth <= 0) return v;
  if (typeof v === "string") {
    const t = v.trim();
    if ((t.startsWith("{") && t.endsWith("}")) || (t.startsWith("[") && t.endsWith("]"))) {
      try { return decodeDeep(JSON.parse(t), depth - 1); } catch (e) { return v; }
    }
    return v;
  }
  if (Array.isArray(v)) return v.map((x) => decodeDeep(x, depth));
  if (v && typeof v === "object") {
    const o = {};
    for (const [k, x] of Object.entries(v)) o[k] = decodeDeep(x, depth);
    return o;
  }
  return v;
}
function lineClass(l, diff) {
  if (diff) {
    if (l.startsWith("@@")) return "diff-hunk";
    if (l.startsWith("+") && !l.startsWith("+++")) return "diff-add";
    if (l.startsWith("-") && !l.startsWith("---")) return "diff-del";
    return "";
  }
  if (/ERROR|FAILED|Error|error:|✗|Traceback/.test(l)) return "ln-err";
  if (/WARN|WARNING|warning:/.test(l)) return "ln-warn";
  if (/^(ok|OK|✓|PASS|RESULT: PASS)/.test(l.trim())) return "ln-ok";
  return "";
}
// The lines of a text: a line break at its end ends the last line, it does not start one.
function textLines(text) {
  const t = String(text);
  if (!t) return [];
  return (t.endsWith("\n") ? t.slice(0, -1) : t).split("\n");
}
function lineView(pre, text) {
  const lines = textLines(text);
  if (!lines.length) lines.push("");
  const diff = lines.some((l) => l.startsWith("@@")) || (lines.some((l) => l.startsWith("+++")) && lines.some((l) => l.startsWith("---")));
  const box = el("div", "lines" + (diff ? " diff-view" : ""));
  lines.forEach((l, i) => {
    const row = el("div", "ln " + lineClass(l, diff));
    row.appendChild(el("span", "ln-no", i + 1));
    row.appendChild(el("span", "ln-text", l));
    box.appendChild(row);
  });
  pre.appendChild(box);
}
function bodyText(o) {
  if (typeof o.stdout === "string" || typeof o.stderr === "string") return [o.stdout, o.stderr].filter((x) => typeof x === "string").join("\n");
  for (const k of ["content", "text", "output", "result", "error"]) if (typeof o[k] === "string") return o[k];
  if (Array.isArray(o.matches)) return o.matches.map((m) => (m.file || m.path || "") + (m.line !== undefined ? ":" + m.line : "") + "  " + (m.text ?? "")).join("\n");
  if (Array.isArray(o.files)) return o.files.map((f) => (typeof f === "string" ? f : f.path || JSON.stringify(f))).join("\n");
  return null;
}
function treeText(v, ind) {
  const pad = "  ".repeat(ind);
  const scalar = (x) => (x === null ? "null" : typeof x === "string" ? x.replace(/\n/g, "\n" + pad + "  ") : String(x));
  if (Array.isArray(v)) {
    if (!v.length) return pad + "[]";
    return v.map((x) => (x && typeof x === "object" ? pad + "-\n" + treeText(x, ind + 1) : pad + "- " + scalar(x))).join("\n");
  }
  if (v && typeof v === "object") {
    return Object.entries(v).map(([k, x]) => {
      if (Array.isArray(x) && !x.length) return pad + k + ": []";
      return x && typeof x === "object" ? pad + k + ":\n" + treeText(x, ind + 1) : pad + k + ": " + scalar(x);
    }).join("\n");
  }
  return pad + scalar(v);
}
function head(pre, text) { pre.appendChild(el("div", "ov-head", text)); }
function commandView(pre, o) {
  const code = o.code !== undefined ? o.code : o.ok === false ? 1 : 0;
  const ok = o.ok !== false && Number(code) === 0;
  const streams = ["stdout", "stderr"].filter((k) => typeof o[k] === "string" && o[k] !== "");
  head(pre, (ok ? "✓" : "✗") + " exit " + code + streams.map((k) => " · " + k + " " + textLines(o[k]).length + " стр").join(""));
  if (!streams.length) { pre.appendChild(el("div", "hint", "(пустой вывод)")); return; }
  for (const k of streams) { pre.appendChild(el("div", "ov-sub", k)); lineView(pre, o[k]); }
}
function symbolView(pre, o) {
  const syms = o.symbols;
  const byFile = new Map();
  for (const s of syms) {
    const f = (s && (s.file || s.path)) || "(без файла)";
    if (!byFile.has(f)) byFile.set(f, []);
    byFile.get(f).push(s);
  }
  head(pre, "🔎 " + fmtCount(syms.length, "символ", "символа", "символов") + " · " + fmtCount(byFile.size, "файл", "файла", "файлов") + (o.count !== undefined ? " · count: " + o.count : ""));
  if (o.enrich) { const m = el("div", "md"); fillMarkdown(m, cleanEnrich(o.enrich)); pre.appendChild(m); }
  if (!syms.length) { pre.appendChild(el("div", "hint", "Символы не найдены." + (o.error ? " " + o.error : ""))); return; }
  for (const [f, list] of byFile) {
    const g = el("div", "sym-file");
    g.appendChild(el("b", "", f));
    for (const s of list.slice(0, 200)) {
      g.appendChild(el("div", "sym", (s.kind || s.type || "sym") + " " + (s.name || s.symbol || "?") + (s.line !== undefined ? " :" + s.line : "") +
        (s.signature ? " " + String(s.signature).replace(/\s+/g, " ").slice(0, 160) : "")));
    }
    if (list.length > 200) g.appendChild(el("div", "hint", "показаны первые 200 из " + list.length));
    pre.appendChild(g);
  }
}
function graphView(pre, o) {
  head(pre, "🕸 AOCI graph · " + fmtCount(o.nodes.length, "узел", "узла", "узлов") + " · " + fmtCount(o.edges.length, "ребро", "ребра", "рёбер") +
    (o.expanded ? " · expanded: " + (o.expanded_direction || "yes") : "") + (o.edges_count !== undefined ? " · edges_count: " + o.edges_count : ""));
  if (!o.nodes.length) { pre.appendChild(el("div", "hint", "Граф пуст. " + (o.error || ""))); return; }
  for (const n of o.nodes.slice(0, 80)) {
    pre.appendChild(el("div", "g-node", (n.path || n.id || "") + (n.layer !== undefined ? " · layer " + n.layer : "") +
      " · deps " + (n.deps ?? n.deps_count ?? 0) + " · dependents " + (n.dependents ?? n.dependents_count ?? 0)));
  }
  pre.appendChild(el("div", "ov-sub", "Рёбра"));
  for (const e of o.edges.slice(0, 120)) pre.appendChild(el("div", "g-edge", (e.from ?? "") + " → " + (e.to ?? "") + (e.kind ? " " + e.kind : "")));
}
function healthView(pre, o) {
  head(pre, (o.ok === false ? "⚠️" : "✅") + " AOCI health");
  const grid = el("div", "health-grid");
  const cell = (k, v) => {
    if (v === undefined || v === null || v === "") return;
    grid.appendChild(el("span", "hk", k));
    grid.appendChild(el("span", "hv", typeof v === "object" ? JSON.stringify(v) : v));
  };
  cell("index_root", o.index_root ?? o.project ?? o.path);
  cell("indexed_at", o.indexed_at);
  if (o.age_secs !== undefined) cell("age", Math.round(Number(o.age_secs) / 60) + " мин");
  cell("files", o.files);
  cell("chunks", o.chunks);
  if (o.layers !== undefined) cell("layers", Array.isArray(o.layers) ? o.layers.length : o.layers && typeof o.layers === "object" ? Object.keys(o.layers).length : o.layers);
  cell("stale", o.stale);
  cell("qyx", o.qyx);
  if (o.health !== undefined) cell("health", (o.health && typeof o.health === "object" ? o.health.ok : o.health) + " ok");
  cell("hint", o.hint);
  pre.appendChild(grid);
  if (o.error) pre.appendChild(el("div", "ln-err", o.error));
}
function planView(pre, o) {
  head(pre, "📋 План · " + o.todos.length);
  for (const t of o.todos) {
    const mark = t.status === "completed" ? "✓" : t.status === "in_progress" ? "◐" : "○";
    const item = el("div", "plan-item");
    item.appendChild(el("span", "plan-mark", mark));
    item.appendChild(el("span", "plan-text", " " + (t.content || t.title || "")));
    item.appendChild(el("span", "plan-status", " " + (t.status ?? "")));
    if (t.note) item.appendChild(el("div", "plan-note", String(t.note).slice(0, 500)));
    pre.appendChild(item);
  }
}
function sourceView(pre, o) {
  const r = o.results;
  head(pre, "🧠 " + fmtCount(r.length, "источник", "источника", "источников") + (o.chunks !== undefined ? " · чанков: " + o.chunks : "") + (o.layers !== undefined ? " · слоёв: " + (Array.isArray(o.layers) ? o.layers.length : o.layers) : ""));
  if (!r.length) {
    pre.appendChild(el("div", "hint", "Нет результатов: " + (Number(o.chunks) === 0 ? "чанки по этому пути не найдены" : "релевантных файлов не найдено") + "."));
    if (o.signature) pre.appendChild(el("div", "hint", "index: " + o.signature));
    return;
  }
  for (const h of r) {
    const item = el("div", "src-hit");
    item.appendChild(el("b", "src-file", (h.file || h.path || "(без пути)") + (h.line !== undefined ? ":" + h.line : "")));
    if (h.score !== undefined) item.appendChild(el("span", "src-score", " " + Number(h.score).toFixed(2)));
    item.appendChild(el("div", "src-text", h.text ?? h.doc ?? h.snippet ?? ""));
    pre.appendChild(item);
  }
}
function webView(pre, o) {
  head(pre, "🌐 " + fmtCount(o.results.length, "источник", "источника", "источников"));
  for (const h of o.results) {
    const item = el("div", "web-hit");
    const a = el("a", "web-link", h.title || h.url || "");
    a.href = httpHref(h.url);
    a.target = "_blank";
    a.rel = "noopener noreferrer";
    item.appendChild(a);
    let host = "";
    try { host = new URL(h.url).hostname.replace(/^www\./, ""); } catch (e) { host = ""; }
    item.appendChild(el("span", "web-host", " " + host));
    item.appendChild(el("div", "web-snippet", h.snippet ?? ""));
    pre.appendChild(item);
  }
}
function renderOutput(pre, text) {
  pre.textContent = "";
  const t = cleanEnrich(text);
  if (!t) { pre.textContent = "(пусто)"; return; }
  let v;
  let parsed = false;
  let after = "";
  if (t.startsWith("{") || t.startsWith("[")) {
    try { v = JSON.parse(t); parsed = true; } catch (e) { parsed = false; }
    if (!parsed) {
      // A result with a text after it (the hint a failed call gets) keeps its own view; the
      // text goes below it.
      const lead = leadingJson(t);
      if (lead) { v = lead.value; after = lead.rest; parsed = true; }
    }
  } else if (t.startsWith('"')) {
    // A JSON string that holds JSON (a result encoded twice) is drawn as the inner value.
    try {
      const inner = JSON.parse(t);
      const u = typeof inner === "string" ? inner.trim() : "";
      if (u.startsWith("{") || u.startsWith("[")) { v = JSON.parse(u); parsed = true; }
    } catch (e) { parsed = false; }
  }
  if (!parsed) { lineView(pre, t); return; }
  drawValue(pre, v);
  if (after) pre.appendChild(el("div", "hint ov-after", after));
}
// The first JSON object or array of `t` and the text after it, when that text is not blank;
// null when `t` does not start with a whole one.
function leadingJson(t) {
  let depth = 0;
  let quoted = false;
  for (let i = 0; i < t.length; i++) {
    const c = t[i];
    if (quoted) {
      if (c === "\\") i++;
      else if (c === '"') quoted = false;
      continue;
    }
    if (c === '"') quoted = true;
    else if (c === "{" || c === "[") depth++;
    else if (c === "}" || c === "]") {
      if (--depth > 0) continue;
      const rest = t.slice(i + 1).trim();
      if (!rest) return null;
      try { return { value: JSON.parse(t.slice(0, i + 1)), rest }; } catch (e) { return null; }
    }
  }
  return null;
}
// The object of a result that has a text after it (a failed call's hint), else null.
function resultWithText(raw) {
  const t = String(raw).trim();
  const lead = t.startsWith("{") ? leadingJson(t) : null;
  return lead && lead.value && typeof lead.value === "object" && !Array.isArray(lead.value) ? lead.value : null;
}
function drawValue(pre, v) {
  if (typeof v === "string") { try { v = JSON.parse(v); } catch (e) { /* stays a string */ } }
  v = decodeDeep(v, 6);
  const o = v && typeof v === "object" && !Array.isArray(v) ? v : null;
  if (o && Array.isArray(o.symbols)) return symbolView(pre, o);
  if (o && Array.isArray(o.nodes) && Array.isArray(o.edges)) return graphView(pre, o);
  if (o && Array.isArray(o.todos)) return planView(pre, o);
  if (o && (o.index_root !== undefined || o.indexed_at !== undefined || o.qyx !== undefined ||
    (o.age_secs !== undefined && (o.chunks !== undefined || o.health !== undefined)))) return healthView(pre, o);
  if (o && Array.isArray(o.results)) {
    const src = o.chunks !== undefined || o.layers !== undefined || o.results.some((h) => h && (h.file || h.path) && !h.url);
    return src ? sourceView(pre, o) : webView(pre, o);
  }
  if (o && (typeof o.stdout === "string" || typeof o.stderr === "string")) return commandView(pre, o);
  const body = o ? bodyText(o) : null;
  if (body !== null && body !== undefined) return lineView(pre, body);
  const tree = treeText(v, 0);
  if (tree.trim()) { pre.appendChild(el("div", "tree", tree)); return; }
  const j = el("div", "tool-json");
  j.innerHTML = jsonHtml(v);
  pre.appendChild(j);
}
function renderToolOutput(pre, text, name, args) {
  const n = String(name ?? "");
  if (/read_file|read_text|cat_file|file_read|read_binary/.test(n)) {
    const o = parseObj(args) || {};
    const p = o.path || o.file || o.file_path || o.filename;
    const lang = guessLang(n, p, text);
    if (lang !== "text" && lang !== "json" && !String(text).startsWith("{")) {
      pre.innerHTML = '<code class="lang-' + esc(lang) + '">' + highlight(String(text), lang) + "</code>";
      return;
    }
  }
  renderOutput(pre, text);
}
// Results for rows the page no longer knows by id (after a reload) finish the newest open row.
function routeToolResult(d) {
  const w = liveCard();
  const open = (list) => list.filter((r) => r.classList && r.classList.contains("toolrow") && !r.dataset.done).reverse();
  let row = null;
  if (w) {
    const rows = open(w.steps);
    row = (d.id && rows.find((r) => r.dataset.id === d.id)) || rows.find((r) => r.dataset.name === (d.name || "tool"));
  }
  if (!row) row = open([...document.querySelectorAll(".toolrow")]).find((r) => r.dataset.name === (d.name || "tool"));
  if (row) applyToolResult(row, d.ok !== false, d.preview, d.elapsed_ms, d.ts, d.diff, d.spill);
  if (Array.isArray(d.edits) && d.edits.length) addEditsCard(d.edits);
  return row;
}
function addEditsCard(files) {
  let card = state.editCard && state.editCard.el.isConnected ? state.editCard : null;
  if (!card) {
    card = { el: el("div", "edits-card"), files: new Map() };
    state.editCard = card;
    ensureThread().appendChild(card.el);
  }
  for (const f of files || []) {
    if (!f || !f.path) continue;
    const c = card.files.get(f.path) || { added: 0, removed: 0 };
    c.added += Number(f.added) || 0;
    c.removed += Number(f.removed) || 0;
    card.files.set(f.path, c);
  }
  let add = 0;
  let del = 0;
  for (const c of card.files.values()) { add += c.added; del += c.removed; }
  card.el.textContent = "";
  card.el.appendChild(el("div", "edits-head", "✎ Изменено " + fmtCount(card.files.size, "файл", "файла", "файлов") + " +" + add + " −" + del));
  for (const [p, c] of card.files) card.el.appendChild(el("div", "edits-line", p + " +" + c.added + " −" + c.removed));
  return card;
}

// ---------------------------------------------------------------- sub-chat dialog
async function openSubchat(id) {
  const modal = $("subchatModal");
  if (!modal) return;
  try {
    const chat = await api("/api/chats/" + encodeURIComponent(id));
    const sheet = modal.querySelector(".sheet");
    sheet.querySelectorAll(".subchat-body, #subchatTitle").forEach((n) => n.remove());
    const head = sheet.querySelector(".sheet-head span");
    if (head) { head.id = "subchatTitle"; head.textContent = chat.title || "Суб-чат"; }
    const body = el("div", "subchat-body");
    for (const m of chat.messages || []) {
      if (m.role === "reasoning") {
        const d = el("details", "reasoning-block");
        d.appendChild(el("summary", "", "🧠 Размышление"));
        d.appendChild(el("div", "reasoning md-plain", m.content));
        body.appendChild(d);
      } else {
        const row = el("div", "msg " + (m.role === "user" ? "user" : m.role === "error" ? "error" : "assistant"));
        const b = el("div", "bubble md");
        fillMarkdown(b, m.content);
        row.appendChild(b);
        body.appendChild(row);
      }
    }
    const rows = [];
    for (const ev of chat.tool_events || []) {
      if (ev.kind === "call") {
        const r = makeToolRow(ev.name, ev.arguments, ev.ts);
        if (ev.id) r.dataset.id = ev.id;
        rows.push(r);
        body.appendChild(r);
      } else if (ev.kind === "result") {
        const r = [...rows].reverse().find((x) => !x.dataset.done && x.dataset.name === (ev.name || "tool"));
        if (r) applyToolResult(r, ev.ok !== false, ev.preview, ev.elapsed_ms, ev.ts, ev.diff, ev.spill);
      }
    }
    sheet.appendChild(body);
    modal.classList.remove("hidden");
  } catch (e) { toast("Суб-чат: " + errText(e)); }
}

export { liveCard, argsSummary, toolInputHtml, makeToolRow, applyToolResult, renderToolOutput,
  openSubchat, renderOutput, commandView, routeToolResult, addEditsCard };
