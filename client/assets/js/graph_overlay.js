// The code graph overlay and the mermaid of a graph row, and the start of the links, the update
// chip and the overlay.
import { $, W } from "./kit.js";
import { str, clamp, jfetch, linkifyPaths, localPathFromHref, normalizeLocalPath, openLocalPath,
  openExternalUrl, isLocalApiBase, initChatLinks } from "./links.js";
import { updPaint, checkUpdate, applyUpdate, compareVersions } from "./update_chip.js";

// ---------------------------------------------------------------- code graph overlay
const KIND_COLOR = {
  file: "#5aa8ff", fn: "#8b9cff", function: "#8b9cff", class: "#ffd479", struct: "#ffd479", dataclass: "#ffd479",
  enum: "#ffd479", interface: "#ffd479", trait: "#ffd479", const: "#6ef0c8", variable: "#6ef0c8", var: "#6ef0c8",
  query: "#ff9eb5", semantic: "#ff8ee8",
};
const KIND_LABEL = {
  file: "файл", fn: "функция", function: "функция", class: "тип", struct: "тип", dataclass: "тип", enum: "тип",
  const: "переменная", variable: "переменная", var: "переменная", query: "AOCI query", semantic: "semantic",
};
const EDGE_COLOR = {
  defines: "rgba(100,155,255,.42)", imports: "rgba(150,110,255,.40)", query: "rgba(110,240,200,.35)",
  semantic: "rgba(255,142,232,.35)",
};
const EDGE_OTHER = "rgba(130,165,220,.24)";
const CLASS_KINDS = new Set(["class", "struct", "dataclass", "enum", "interface", "trait"]);
const LEGEND = [["файл", "#5aa8ff"], ["функция", "#8b9cff"], ["тип", "#ffd479"], ["переменная", "#6ef0c8"], ["semantic", "#ff8ee8"]];
const LABEL_FONT = "'Segoe UI', system-ui, sans-serif";
const MAP_KEEP_MS = 60000;
const lastPart = (p) => str(p).split(/[\\/]/).filter(Boolean).pop() || "";
const kindLabel = (k) => KIND_LABEL[k] || (k === "interface" || k === "trait" ? k : k || "узел");

function gNode(id, label, path, file, kind) {
  const k = str(kind).toLowerCase();
  return { id, label, path, file, kind, k, color: KIND_COLOR[k] || "#8b9cff", x: 0, y: 0, sx: 0, sy: 0, r: 0 };
}

// The graph of a tool result, or null when it has none.
function buildGraph(tool, res) {
  if (!res || typeof res !== "object") return null;
  const nodes = [];
  const edges = [];
  let title;
  if (tool === "aoci_graph") {
    const look = new Map();
    (Array.isArray(res.nodes) ? res.nodes : []).forEach((n, i) => {
      if (!n || typeof n !== "object") return;
      const id = str(n.id) || "n" + i;
      if (look.get(id) && look.get(id).id === id) return;
      const path = str(n.path) || str(n.file) || id;
      const kind = str(n.kind) || "node";
      const file = str(n.file) || (kind.toLowerCase() === "file" ? path : "");
      const node = gNode(id, str(n.label) || str(n.name) || lastPart(path) || path, path, file, kind);
      nodes.push(node);
      for (const key of [id, path, file]) if (key && !look.has(key)) look.set(key, node);
    });
    for (const e of Array.isArray(res.edges) ? res.edges : []) {
      if (!e || typeof e !== "object") continue;
      const a = look.get(str(e.from));
      const b = look.get(str(e.to));
      const from = a ? a.id : str(e.from);
      const to = b ? b.id : str(e.to);
      if (!from || !to || from === to) continue;
      edges.push({ from, to, kind: str(e.kind) || "link", a: a || null, b: b || null });
    }
    title = res.mode === "symbols" || res.mode === "auto" || res.target === "*" ? "AOCI MAP" : "AOCI GRAPH";
  } else if (tool === "aoci_query" || tool === "semantic_search") {
    const q = tool === "aoci_query";
    const kind = q ? "query" : "semantic";
    const hub = gNode("hub:" + kind, q ? "AOCI query" : "semantic search", "", "", kind);
    nodes.push(hub);
    const seen = new Set();
    for (const h of Array.isArray(res.results) ? res.results : []) {
      if (!h || typeof h !== "object") continue;
      const p = q ? str(h.path) || str(h.file) : str(h.file) || str(h.path);
      if (!p || seen.has(p)) continue;
      seen.add(p);
      const n = gNode("p:" + p, lastPart(p) || p, p, p, "file");
      nodes.push(n);
      edges.push({ from: hub.id, to: n.id, kind, a: hub, b: n });
    }
    if (nodes.length < 2) return null;
    title = q ? "AOCI SEARCH" : "SEMANTIC MAP";
  } else {
    return null;
  }
  if (!nodes.length) return null;
  return { nodes, edges, title, w: 1, h: 1, cx: 0, cy: 0 };
}

// Files with their symbols around them, groups on a grid, largest first.
function layoutGraph(g) {
  const groups = new Map();
  for (const n of g.nodes) {
    const key = n.k === "file" ? "f:" + n.path : n.file ? "f:" + n.file : "k:" + n.k;
    let grp = groups.get(key);
    if (!grp) groups.set(key, (grp = { hub: null, members: [] }));
    if (n.k === "file" && !grp.hub) grp.hub = n;
    else grp.members.push(n);
  }
  const list = [...groups.values()].sort((a, b) => {
    if (b.members.length !== a.members.length) return b.members.length - a.members.length;
    const la = a.hub ? a.hub.label : "";
    const lb = b.hub ? b.hub.label : "";
    return la < lb ? -1 : la > lb ? 1 : 0;
  });
  const biggest = Math.max(1, ...list.map((x) => x.members.length + (x.hub ? 1 : 0)));
  const cell = Math.max(95, 45 + 18 * Math.sqrt(biggest));
  const cols = Math.max(1, Math.ceil(Math.sqrt(list.length)));
  list.forEach((grp, gi) => {
    const cx = (gi % cols) * cell + cell / 2;
    const cy = Math.floor(gi / cols) * cell + cell / 2;
    if (grp.hub) { grp.hub.x = cx; grp.hub.y = cy; }
    const n = grp.members.length;
    const R = Math.max(9, Math.min(0.42 * cell, 10 + 7 * Math.sqrt(Math.max(1, n))));
    grp.members.forEach((m, i) => {
      const ang = i * 2.399 + (grp.hub ? 0.4 : 0);
      const f = [0.775, 1.0, 1.225][i % 3];
      m.x = cx + Math.cos(ang) * R * f;
      m.y = cy + Math.sin(ang) * R * f;
    });
  });
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const n of g.nodes) {
    x0 = Math.min(x0, n.x); y0 = Math.min(y0, n.y); x1 = Math.max(x1, n.x); y1 = Math.max(y1, n.y);
  }
  g.w = Math.max(1, x1 - x0);
  g.h = Math.max(1, y1 - y0);
  g.cx = (x0 + x1) / 2;
  g.cy = (y0 + y1) / 2;
}

const GraphFx = (() => {
  let g = null;
  let owner = null;
  let sel = null;
  let nbrs = new Set();
  const view = { scale: 1, ox: 0, oy: 0 };
  let cw = 1, ch = 1, dpr = 1;
  let raf = 0, t0 = 0, frames = 0, fpsAt = 0, fps = 0, drawSum = 0, drawMs = 0;
  let drag = null;
  let labelled = 0;
  let bound = false;
  const maps = new Map();
  const parts = () => ({ fx: $("graphFx"), canvas: $("gfxCanvas"), title: $("gfxTitle"), meta: $("gfxMeta") });
  const visible = () => { const fx = $("graphFx"); return !!fx && !fx.classList.contains("hidden"); };

  function ensureExtras() {
    const fx = $("graphFx");
    if (!fx) return;
    if (!$("gfxLegend")) {
      const lg = document.createElement("div");
      lg.id = "gfxLegend";
      lg.className = "gfx-legend";
      for (const [text, color] of LEGEND) {
        const item = document.createElement("span");
        const dot = document.createElement("i");
        dot.style.background = color;
        dot.style.color = color;
        item.appendChild(dot);
        item.appendChild(document.createTextNode(text));
        lg.appendChild(item);
      }
      fx.appendChild(lg);
    }
    if (!$("gfxCard")) {
      const card = document.createElement("div");
      card.id = "gfxCard";
      card.className = "gfx-card hidden";
      fx.appendChild(card);
    }
  }

  function toScreen(n) {
    n.sx = cw / 2 + (n.x - g.cx) * view.scale + view.ox;
    n.sy = ch / 2 + (n.y - g.cy) * view.scale + view.oy;
  }
  function fit() {
    if (!g) return;
    view.scale = Math.max(0.05, Math.min((cw - 70) / g.w, (ch - 70) / g.h, 3.2));
    view.ox = 0;
    view.oy = 0;
  }
  function zoomAt(factor, px, py) {
    if (!g) return;
    const next = clamp(view.scale * factor, 0.04, 8);
    const wx = (px - cw / 2 - view.ox) / view.scale;
    const wy = (py - ch / 2 - view.oy) / view.scale;
    view.ox = px - cw / 2 - wx * next;
    view.oy = py - ch / 2 - wy * next;
    view.scale = next;
  }
  function sizeCanvas() {
    const { fx, canvas } = parts();
    if (!fx || !canvas) return;
    cw = Math.max(1, fx.clientWidth);
    ch = Math.max(1, fx.clientHeight - 30);
    dpr = Math.min(2, W.devicePixelRatio || 1);
    canvas.width = Math.round(cw * dpr);
    canvas.height = Math.round(ch * dpr);
    canvas.style.width = cw + "px";
    canvas.style.height = ch + "px";
  }

  function hitNode(px, py) {
    if (!g) return null;
    const f = clamp(view.scale, 0.55, 1.6);
    for (let i = g.nodes.length - 1; i >= 0; i--) {
      const n = g.nodes[i];
      toScreen(n);
      const r = Math.max(5, (n.k === "file" ? 6 : 4) * f);
      const dx = n.sx - px;
      const dy = n.sy - py;
      if (dx * dx + dy * dy <= r * r) return n;
    }
    return null;
  }

  function select(n) {
    sel = n;
    nbrs = new Set();
    const card = $("gfxCard");
    if (!n) {
      if (card) card.classList.add("hidden");
      return;
    }
    for (const e of g.edges) {
      if (!e.a || !e.b) continue;
      if (e.a === n) nbrs.add(e.b);
      else if (e.b === n) nbrs.add(e.a);
    }
    if (!card) return;
    card.textContent = "";
    const b = document.createElement("b");
    b.textContent = n.label;
    card.appendChild(b);
    for (const line of [kindLabel(n.k), n.path]) {
      const d = document.createElement("div");
      d.textContent = line;
      card.appendChild(d);
    }
    const names = [...nbrs].map((x) => x.label);
    let links = "связей: " + names.length;
    if (names.length) links += " · " + names.slice(0, 8).join(", ") + (names.length > 8 ? " +" + (names.length - 8) : "");
    const d = document.createElement("div");
    d.className = "gfx-links";
    d.textContent = links;
    card.appendChild(d);
    card.classList.remove("hidden");
  }

  function draw(t) {
    const canvas = $("gfxCanvas");
    const c = canvas && canvas.getContext("2d");
    if (!c) return;
    c.setTransform(dpr, 0, 0, dpr, 0, 0);
    c.globalAlpha = 1;
    const bg = c.createLinearGradient(0, 0, cw, ch);
    bg.addColorStop(0, "#070d1c");
    bg.addColorStop(1, "#0b1224");
    c.fillStyle = bg;
    c.fillRect(0, 0, cw, ch);
    const step = 42 * clamp(view.scale, 0.5, 2);
    c.beginPath();
    for (let x = ((view.ox % step) + step) % step; x < cw; x += step) { c.moveTo(Math.floor(x) + 0.5, 0); c.lineTo(Math.floor(x) + 0.5, ch); }
    for (let y = ((view.oy % step) + step) % step; y < ch; y += step) { c.moveTo(0, Math.floor(y) + 0.5); c.lineTo(cw, Math.floor(y) + 0.5); }
    c.strokeStyle = "rgba(90,140,220,.055)";
    c.lineWidth = 1;
    c.stroke();

    for (const n of g.nodes) toScreen(n);
    // Edges, one path per colour; the selected node's edges on top, thicker.
    const byColor = new Map();
    const mine = [];
    for (const e of g.edges) {
      if (!e.a || !e.b) continue;
      if (sel && (e.a === sel || e.b === sel)) { mine.push(e); continue; }
      const col = EDGE_COLOR[e.kind] || EDGE_OTHER;
      let list = byColor.get(col);
      if (!list) byColor.set(col, (list = []));
      list.push(e);
    }
    c.lineWidth = 0.75;
    c.globalAlpha = sel ? 0.25 : 1;
    for (const [col, list] of byColor) {
      c.beginPath();
      for (const e of list) { c.moveTo(e.a.sx, e.a.sy); c.lineTo(e.b.sx, e.b.sy); }
      c.strokeStyle = col;
      c.stroke();
    }
    c.globalAlpha = 1;
    c.lineWidth = 1.6;
    for (const e of mine) {
      c.beginPath();
      c.moveTo(e.a.sx, e.a.sy);
      c.lineTo(e.b.sx, e.b.sy);
      c.strokeStyle = EDGE_COLOR[e.kind] || EDGE_OTHER;
      c.stroke();
    }
    // Pulses along the first 80 edges and the selected node's.
    c.beginPath();
    let i = 0;
    const pulse = (e) => {
      const f = (t * 0.00045 + i * 0.137) % 1;
      i++;
      const x = e.a.sx + (e.b.sx - e.a.sx) * f;
      const y = e.a.sy + (e.b.sy - e.a.sy) * f;
      c.moveTo(x + 1.15, y);
      c.arc(x, y, 1.15, 0, Math.PI * 2);
    };
    const first = g.edges.slice(0, 80);
    for (const e of first) if (e.a && e.b) pulse(e);
    for (const e of mine) if (!first.includes(e)) pulse(e);
    c.fillStyle = "rgba(160,225,255,.88)";
    c.fill();

    // Nodes: halo, glowing dot, label; one path per colour, glow and dimming, so that a
    // large graph costs a few fills rather than one per node.
    const f = clamp(view.scale, 0.55, 1.6);
    const allLabels = g.nodes.length < 120;
    labelled = 0;
    const fonts = [];
    const batches = new Map();
    for (const n of g.nodes) {
      let r = Math.max(2.2, (n.k === "file" ? 5.5 : CLASS_KINDS.has(n.k) ? 4.4 : 3.2) * f);
      if (n === sel) r *= 1.25;
      n.r = r;
      if (n.sx < -40 || n.sy < -40 || n.sx > cw + 40 || n.sy > ch + 40) continue;
      const lit = !sel || n === sel || nbrs.has(n);
      const glow = n === sel ? 18 : nbrs.has(n) ? 9 : 5;
      const key = n.color + "|" + glow + "|" + (lit ? 1 : 0);
      let b = batches.get(key);
      if (!b) batches.set(key, (b = { color: n.color, glow, lit, list: [] }));
      b.list.push(n);
      if (allLabels || n.k === "file" || CLASS_KINDS.has(n.k) || n === sel || nbrs.has(n)) fonts.push(n);
    }
    for (const b of batches.values()) {
      c.fillStyle = b.color;
      c.globalAlpha = b.lit ? 0.38 : 0.12;
      c.beginPath();
      for (const n of b.list) {
        const halo = 2.2 * n.r * (0.82 + 0.18 * Math.sin(t * 0.004 + n.label.length));
        c.moveTo(n.sx + halo, n.sy);
        c.arc(n.sx, n.sy, halo, 0, Math.PI * 2);
      }
      c.fill();
      c.globalAlpha = b.lit ? 1 : 0.16;
      c.shadowColor = b.color;
      c.shadowBlur = b.glow;
      c.beginPath();
      for (const n of b.list) {
        c.moveTo(n.sx + n.r, n.sy);
        c.arc(n.sx, n.sy, n.r, 0, Math.PI * 2);
      }
      c.fill();
      c.shadowBlur = 0;
    }
    c.fillStyle = "#dbe9ff";
    c.textBaseline = "alphabetic";
    let font = "";
    for (const n of fonts) {
      const want = (n.k === "file" ? "10px " : "9px ") + LABEL_FONT;
      if (want !== font) { c.font = want; font = want; }
      c.globalAlpha = !sel || n === sel || nbrs.has(n) ? 0.72 : 0.08;
      c.fillText(n.label.slice(0, 28), n.sx + n.r + 3, n.sy - 3);
      labelled++;
    }
    c.globalAlpha = 1;
  }

  function frame(now) {
    raf = 0;
    if (!g) return;
    if (owner !== W.__qyxChatViewToken) { hide(); return; }
    const d0 = W.performance.now();
    draw(now - t0);
    drawSum += W.performance.now() - d0;
    frames++;
    drawMs = drawSum / frames;
    if (frames % 24 === 0) {
      fps = fpsAt ? Math.round(24000 / Math.max(1, now - fpsAt)) : 0;
      fpsAt = now;
      const meta = $("gfxMeta");
      if (meta) meta.textContent = g.nodes.length + " nodes · " + g.edges.length + " edges · heartbeat live · " + fps + " fps";
    }
    raf = W.requestAnimationFrame(frame);
  }
  function stop() {
    if (raf) W.cancelAnimationFrame(raf);
    raf = 0;
    drag = null;
  }

  function bind() {
    if (bound) return;
    const { canvas } = parts();
    const close = $("gfxClose");
    if (!canvas) return;
    bound = true;
    if (close) {
      close.title = "Скрыть";
      close.addEventListener("click", () => hide());
    }
    const at = (e) => { const r = canvas.getBoundingClientRect(); return [e.clientX - r.left, e.clientY - r.top]; };
    canvas.addEventListener("wheel", (e) => {
      if (!g) return;
      e.preventDefault();
      const [x, y] = at(e);
      zoomAt(e.deltaY < 0 ? 1.16 : 1 / 1.16, x, y);
    }, { passive: false });
    canvas.addEventListener("mousedown", (e) => {
      if (!g) return;
      const [x, y] = at(e);
      const n = hitNode(x, y);
      if (n) select(n);
      else drag = { x: e.clientX, y: e.clientY, ox: view.ox, oy: view.oy };
    });
    canvas.addEventListener("mousemove", (e) => {
      if (!drag) return;
      view.ox = drag.ox + e.clientX - drag.x;
      view.oy = drag.oy + e.clientY - drag.y;
    });
    canvas.addEventListener("mouseup", () => { drag = null; });
    canvas.addEventListener("mouseleave", () => { drag = null; });
    // The overlay lies above everything: its Escape closes it and nothing else (no turn pause).
    document.addEventListener("keydown", (e) => {
      if (e.key !== "Escape" || !g || !visible()) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      hide();
    }, true);
    W.addEventListener("resize", () => { if (g && visible()) { sizeCanvas(); fit(); } });
  }

  function open(graph, token) {
    const { fx, title, meta } = parts();
    if (!fx) return;
    bind();
    ensureExtras();
    stop();
    g = graph;
    owner = token;
    select(null);
    layoutGraph(g);
    if (title) title.textContent = g.title;
    if (meta) meta.textContent = g.nodes.length + " nodes · " + g.edges.length + " edges · heartbeat live";
    fx.classList.remove("hidden");
    fx.setAttribute("aria-hidden", "false");
    sizeCanvas();
    fit();
    t0 = W.performance.now();
    frames = 0;
    fpsAt = 0;
    drawSum = 0;
    drawMs = 0;
    raf = W.requestAnimationFrame(frame);
  }

  function hide() {
    stop();
    g = null;
    owner = null;
    sel = null;
    nbrs = new Set();
    const fx = $("graphFx");
    if (fx) {
      fx.classList.add("hidden");
      fx.setAttribute("aria-hidden", "true");
    }
    const card = $("gfxCard");
    if (card) card.classList.add("hidden");
  }

  // The project's map in place of a small graph: kept per project for a minute, asked once.
  async function projectMap(token) {
    const project = str(W.__qyxCurrentProject).trim().replace(/^"+|"+$/g, "").trim();
    if (!project) return;
    let kept = maps.get(project);
    if (!kept || Date.now() - kept.at >= MAP_KEEP_MS) {
      const ask = jfetch("/api/aoci/graph", { method: "POST", body: JSON.stringify({ project, mode: "map", limit: 120 }) })
        .then((j) => (j && j.ok && Array.isArray(j.nodes) && j.nodes.length ? buildGraph("aoci_graph", j) : null))
        .catch(() => null);
      kept = { at: Date.now(), graph: ask };
      maps.set(project, kept);
    }
    const mg = await kept.graph;
    if (!mg) {
      if (maps.get(project) === kept) maps.delete(project);
      return;
    }
    if (g && owner === token && token === W.__qyxChatViewToken) open(mg, token);
  }

  // show(tool, result, token) for a tool's result; show(graph, token) for a graph already made
  // of the same nodes and edges (the auto-retrieval line).
  function show(tool, result, token) {
    if (tool && typeof tool === "object") {
      token = result;
      result = tool;
      tool = "aoci_graph";
    }
    const current = W.__qyxChatViewToken;
    const tk = token === undefined || token === null ? current : token;
    if (tk !== current) return false;
    let res = result;
    if (typeof res === "string") {
      try { res = JSON.parse(res); } catch (e) { return false; }
    }
    const graph = buildGraph(str(tool), res);
    if (!graph) return false;
    open(graph, tk);
    if (tool === "aoci_graph" && !res.mode && graph.nodes.length < 40) projectMap(tk);
    return true;
  }

  // What the overlay holds now, for checks from outside.
  function peek() {
    return {
      open: !!g && visible(),
      running: !!raf,
      frames,
      fps,
      drawMs,
      title: g ? g.title : "",
      nodes: g ? g.nodes.map((n) => ({ id: n.id, label: n.label, kind: n.kind, path: n.path, x: n.sx, y: n.sy })) : [],
      edges: g ? g.edges.map((e) => ({ from: e.from, to: e.to, kind: e.kind })) : [],
      scale: view.scale,
      selected: sel ? sel.id : null,
      labelled,
    };
  }
  return { show, hide, peek, zoomAt };
})();

// ---------------------------------------------------------------- mermaid of a graph row
function addGraphMermaid(row, res) {
  try {
    if (!row || row.dataset.graphMermaid === "1") return;
    if (row.dataset.name && row.dataset.name !== "aoci_graph") return;
    const nodes = res && Array.isArray(res.nodes) ? res.nodes : [];
    if (!nodes.length) return;
    const ids = new Map();
    const alias = new Map();
    const lines = ["graph LR"];
    const idOf = (key) => ids.get(key) || alias.get(key);
    for (const n of nodes) {
      if (!n || typeof n !== "object") continue;
      const key = str(n.path) || str(n.id) || "n" + ids.size;
      if (!ids.has(key)) {
        ids.set(key, "n" + ids.size);
        const text = key.replace(/["\r\n]/g, " ").slice(0, 42) || "?";
        lines.push("  " + ids.get(key) + '["' + text + '"]');
      }
      // An edge may name a node by its id while the key is its path.
      if (str(n.id) && !alias.has(str(n.id))) alias.set(str(n.id), ids.get(key));
    }
    for (const e of Array.isArray(res.edges) ? res.edges : []) {
      if (!e || typeof e !== "object") continue;
      const a = idOf(str(e.from));
      if (!a) continue;
      lines.push("  " + a + " --> " + (idOf(str(e.to)) || a));
    }
    const box = document.createElement("div");
    box.className = "graph-mermaid";
    const pre = document.createElement("pre");
    pre.className = "mermaid";
    pre.textContent = lines.join("\n");
    box.appendChild(pre);
    (row.querySelector(".tr-body") || row).appendChild(box);
    row.dataset.graphMermaid = "1";
    if (typeof W.renderMermaid === "function") Promise.resolve(W.renderMermaid(box)).catch(() => {});
  } catch (e) { /* the row stays as it is */ }
}

// ---------------------------------------------------------------- start
Object.assign(W, {
  linkifyPaths, localPathFromHref, normalizeLocalPath, openLocalPath, openExternalUrl, isLocalApiBase, jfetch,
  initChatLinks, updPaint, checkUpdate, applyUpdate, compareVersions, addGraphMermaid, __qyxGraphFx: GraphFx,
});
function start() {
  initChatLinks();
  const chip = $("updChip");
  if (chip) chip.addEventListener("click", applyUpdate);
  checkUpdate();
  setInterval(() => { if (document.visibilityState === "visible") checkUpdate(); }, 60000);
}
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
