// Mermaid diagrams with their pan-and-zoom viewer, the image viewer and the HTML runner cards.
import { currentTheme, $ } from "./core.js";

// ---------------------------------------------------------------- diagrams
let mermaidPromise = null;
let mermaidSeq = 0;
function ensureMermaid() {
  if (window.mermaid) return Promise.resolve(window.mermaid);
  if (mermaidPromise) return mermaidPromise;
  mermaidPromise = new Promise((resolve, reject) => {
    const s = document.createElement("script");
    s.src = "/vendor/mermaid/mermaid.min.js";
    s.onload = () => (window.mermaid ? resolve(window.mermaid) : reject(new Error("mermaid не загрузился")));
    s.onerror = () => {
      mermaidPromise = null;
      s.remove();
      reject(new Error("mermaid не загрузился"));
    };
    document.head.appendChild(s);
  });
  return mermaidPromise;
}

async function renderMermaid(el) {
  if (!el) return;
  const blocks = Array.from(el.querySelectorAll("pre.mermaid"));
  if (!blocks.length) return;
  let lib;
  try { lib = await ensureMermaid(); } catch (e) {
    blocks.forEach((b) => b.classList.add("mermaid-error"));
    return;
  }
  lib.initialize({
    startOnLoad: false,
    securityLevel: "strict",
    suppressErrorRendering: true,
    theme: currentTheme() === "light" ? "default" : "dark",
  });
  for (const pre of blocks) {
    if (pre._mmSrc === undefined) pre._mmSrc = pre.textContent;
    const src = pre._mmSrc;
    if (!src.trim()) continue;
    try {
      await lib.parse(src);
      const out = await lib.render("qyxmm" + ++mermaidSeq, src);
      pre.classList.remove("mermaid-error");
      pre.innerHTML = out.svg;
      addDiagramViewer(pre);
    } catch (e) {
      pre.classList.add("mermaid-error");
      pre.textContent = src;
      const line = document.createElement("div");
      line.className = "mermaid-error-line";
      line.textContent = "⚠ mermaid: " + ((String((e && e.message) || "").split("\n")[0]) || "syntax error");
      const next = pre.nextElementSibling;
      if (next && next.classList.contains("mermaid-error-line")) next.replaceWith(line);
      else pre.after(line);
    }
  }
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// Pan and zoom of one element inside a stage; zoom keeps the point under the pointer fixed.
function panZoom(stage, target, opts) {
  const v = { scale: 1, x: 0, y: 0, min: opts.min, max: opts.max };
  const apply = () => { target.style.transform = "translate(" + v.x + "px," + v.y + "px) scale(" + v.scale + ")"; };
  target.style.transformOrigin = "0 0";
  v.zoomAt = (factor, px, py) => {
    const r = stage.getBoundingClientRect();
    const cx = px === undefined ? r.width / 2 : px;
    const cy = py === undefined ? r.height / 2 : py;
    const next = clamp(v.scale * factor, v.min, v.max);
    v.x = cx - (cx - v.x) * (next / v.scale);
    v.y = cy - (cy - v.y) * (next / v.scale);
    v.scale = next;
    apply();
  };
  v.fit = () => {
    const f = opts.fit();
    v.scale = f.scale;
    v.x = f.x;
    v.y = f.y;
    apply();
  };
  let drag = null;
  v.dragged = false;
  stage.addEventListener("wheel", (e) => {
    e.preventDefault();
    const r = stage.getBoundingClientRect();
    v.zoomAt(e.deltaY < 0 ? opts.wheelIn : opts.wheelOut, e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });
  stage.addEventListener("pointerdown", (e) => {
    drag = { sx: e.clientX, sy: e.clientY, x: v.x, y: v.y };
    v.dragged = false;
  });
  window.addEventListener("pointermove", (e) => {
    if (!drag) return;
    const dx = e.clientX - drag.sx;
    const dy = e.clientY - drag.sy;
    if (Math.abs(dx) > 3 || Math.abs(dy) > 3) v.dragged = true;
    if (!v.dragged) return;
    v.x = drag.x + dx;
    v.y = drag.y + dy;
    apply();
  });
  window.addEventListener("pointerup", () => { drag = null; });
  stage.addEventListener("dblclick", () => v.fit());
  apply();
  return v;
}

function diagramSize(svg) {
  const vb = svg && svg.viewBox && svg.viewBox.baseVal;
  const w = vb && vb.width ? vb.width : 600;
  const h = vb && vb.height ? vb.height : 300;
  return { w: w, h: h };
}
function diagramFit(stage, svg) {
  const r = stage.getBoundingClientRect();
  const cw = r.width || 600;
  const ch = r.height || 320;
  const d = diagramSize(svg);
  let scale = Math.min(1, (cw - 24) / d.w, (ch - 24) / d.h);
  if (!(scale > 0.05)) scale = 0.5;
  return { scale: scale, x: (cw - d.w * scale) / 2, y: (ch - d.h * scale) / 2 };
}

function addDiagramViewer(pre) {
  const svg = pre.querySelector("svg");
  if (!svg) return;
  const d = diagramSize(svg);
  svg.setAttribute("width", String(d.w));
  svg.setAttribute("height", String(d.h));
  svg.style.maxWidth = "none";
  const canvas = document.createElement("div");
  canvas.className = "mm-canvas";
  const layer = document.createElement("div");
  layer.className = "mm-layer";
  layer.appendChild(svg);
  canvas.appendChild(layer);
  const tools = document.createElement("div");
  tools.className = "mm-tools";
  const btn = (text, title, fn) => {
    const b = document.createElement("button");
    b.className = "ghost";
    b.textContent = text;
    b.title = title;
    b.addEventListener("click", (e) => { e.stopPropagation(); fn(); });
    tools.appendChild(b);
  };
  pre.textContent = "";
  pre.classList.add("mermaid-ready");
  pre.appendChild(tools);
  pre.appendChild(canvas);
  const view = panZoom(canvas, layer, { min: 0.15, max: 8, wheelIn: 1.12, wheelOut: 0.9, fit: () => diagramFit(canvas, svg) });
  pre._mmView = view;
  btn("＋", "Приблизить", () => view.zoomAt(1.25));
  btn("−", "Отдалить", () => view.zoomAt(0.8));
  btn("⟲", "Вписать", () => view.fit());
  btn("⛶", "На весь экран", () => openDiagramModal(svg));
  canvas.addEventListener("click", () => { if (!view.dragged) openDiagramModal(svg); });
  requestAnimationFrame(() => view.fit());
}

let mmView = null;
function openDiagramModal(svg) {
  const modal = $("mmModal");
  const stage = $("mmStage");
  if (!modal || !stage) return;
  stage.textContent = "";
  const layer = document.createElement("div");
  layer.className = "mm-layer";
  const copy = svg.cloneNode(true);
  layer.appendChild(copy);
  stage.appendChild(layer);
  modal.classList.remove("hidden");
  mmView = panZoom(stage, layer, { min: 0.15, max: 8, wheelIn: 1.12, wheelOut: 0.9, fit: () => diagramFit(stage, copy) });
  window.__qyxMmView = mmView;
  requestAnimationFrame(() => mmView.fit());
}

// ---------------------------------------------------------------- image viewer
let imgView = null;
function imageFit() {
  const stage = $("imgStage");
  const img = $("imgViewer");
  // The laid-out size, not the drawn one: while the window's opening animation scales the sheet
  // the drawn box is smaller, and a fit taken from it would stay too small.
  const cs = getComputedStyle(stage);
  const r = { width: parseFloat(cs.width) || stage.clientWidth, height: parseFloat(cs.height) || stage.clientHeight };
  const nw = img.naturalWidth || 1000;
  const nh = img.naturalHeight || 700;
  const scale = Math.min((r.width - 40) / nw, (r.height - 40) / nh, 1);
  return { scale: scale, x: (r.width - nw * scale) / 2, y: (r.height - nh * scale) / 2 };
}
function openImageViewer(src, alt) {
  const modal = $("imgModal");
  const img = $("imgViewer");
  if (!modal || !img) return;
  img.onload = () => imgView && imgView.fit();
  img.alt = alt || "image";
  img.src = src;
  modal.classList.remove("hidden");
  if (img.complete && img.naturalWidth) requestAnimationFrame(() => imgView.fit());
}
function closeImageViewer() {
  const modal = $("imgModal");
  if (modal) modal.classList.add("hidden");
}
function bindImageViewer() {
  const stage = $("imgStage");
  const img = $("imgViewer");
  if (!stage || !img || imgView) return;
  imgView = panZoom(stage, img, { min: 0.05, max: 12, wheelIn: 1.18, wheelOut: 1 / 1.18, fit: imageFit });
  window.__qyxImgView = imgView;
  const on = (id, fn) => { const b = $(id); if (b) b.addEventListener("click", fn); };
  on("imgIn", () => imgView.zoomAt(1.25));
  on("imgOut", () => imgView.zoomAt(0.8));
  on("imgFit", () => imgView.fit());
  on("imgOpenTab", () => { if (img.src) window.open(img.src, "_blank", "noopener"); });
  on("imgClose", closeImageViewer);
  $("imgModal").addEventListener("click", (e) => {
    if ((e.target === e.currentTarget || e.target === stage) && !imgView.dragged) closeImageViewer();
  });
}

// ---------------------------------------------------------------- HTML runner
// The frame runs with an opaque origin: its script cannot reach the page, its storage or the
// local API with the page's credentials.
function runHtmlCard(card) {
  if (!card) return;
  const raw = window.__qyxHtmlRuns[card.dataset.run];
  if (raw === undefined) return;
  closeHtmlCard(card);
  const url = URL.createObjectURL(new Blob([raw], { type: "text/html;charset=utf-8" }));
  card._runUrl = url;
  const frame = document.createElement("iframe");
  frame.className = "html-runner-frame";
  frame.setAttribute("sandbox", "allow-scripts allow-modals allow-popups allow-forms");
  frame.setAttribute("allow", "clipboard-write; fullscreen");
  frame.src = url;
  card.querySelector(".html-runner-cover").classList.add("hidden");
  card.querySelector(".html-runner-preview").classList.add("hidden");
  card.querySelector(".html-runner-bar").classList.remove("hidden");
  card.classList.add("running");
  card.appendChild(frame);
}
function closeHtmlCard(card) {
  if (!card) return;
  const frame = card.querySelector(".html-runner-frame");
  if (frame) frame.remove();
  if (card._runUrl) {
    URL.revokeObjectURL(card._runUrl);
    card._runUrl = null;
  }
  card.querySelector(".html-runner-cover").classList.remove("hidden");
  card.querySelector(".html-runner-preview").classList.remove("hidden");
  card.querySelector(".html-runner-bar").classList.add("hidden");
  card.classList.remove("running");
}
window.__qyxRunHtmlCard = runHtmlCard;
window.__qyxCloseHtmlCard = closeHtmlCard;

export { ensureMermaid, renderMermaid, mmView, openImageViewer, bindImageViewer };
