// The message box: scrolling that sticks to the bottom, the thread element and the copy flash.
import { $, el } from "./core.js";

// ---------------------------------------------------------------- scrolling
const scrollState = { stick: true, userUntil: 0, intent: 0 };
window.__qyxScroll = scrollState;
function msgBox() { return $("messages"); }
function scrollDown(force) {
  const box = msgBox();
  if (!box) return;
  if (force) scrollState.stick = true;
  if (scrollState.stick) box.scrollTop = box.scrollHeight;
}
function scrollSmooth() {
  const box = msgBox();
  if (box) box.scrollTo({ top: box.scrollHeight, behavior: "smooth" });
}
function settleBottom() {
  for (const t of [0, 60, 180, 400]) setTimeout(() => { if (scrollState.stick) scrollDown(); }, t);
}

function threadEl() {
  return document.querySelector("#messages .messages-inner");
}
function flash(btn, ok) {
  const old = btn.textContent;
  btn.textContent = ok ? "✓" : "✕";
  setTimeout(() => { btn.textContent = old; }, 1200);
}
function ensureThread() {
  const box = msgBox();
  let t = threadEl();
  if (!t) {
    t = el("div", "messages-inner");
    t.id = "thread";
    box.appendChild(t);
  }
  return t;
}

export { scrollState, msgBox, scrollDown, scrollSmooth, settleBottom, threadEl, flash, ensureThread };
