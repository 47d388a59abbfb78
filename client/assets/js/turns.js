// Chat turns: the event stream, generation speed, turn runs, send and resume, the opening of a
// chat with a turn running, stopping and approvals.
import { $, curId, state, W, el, toast, lsSet, lsGet, lsDel, chatPath, failureText, errText, api,
  post, enc, provide } from "./kit.js";
import { applyStats, scheduleStatsLoad, changedFromCall, syncChatMeta, resetChanged,
  renderStatPills } from "./stats.js";
import { refreshSendButton, setInputValue, renderAttach, saveDraft, inputValue, runSlash, draftKey,
  restoreDraft, renderSkillChips, loadSkillSuggestions, cycleSendMode, mainMode } from "./composer.js";
import { onQueueForced, enqueueItem, queueKickAfterFinal, queueReadyNotice, placeQueueDock,
  queueLoad } from "./queue.js";

// ------------------------------------------------------------------ server-sent events
// One block of the event stream: "event:" names it, "data:" lines join into one JSON value.
function parseSSE(block, cb) {
  let name = "message";
  const data = [];
  for (const line of String(block).split("\n")) {
    if (line.startsWith("event:")) name = line.slice(6).trim() || "message";
    else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^[ \t]+/, ""));
  }
  if (!data.length) return;
  const text = data.join("\n");
  let v;
  try { v = JSON.parse(text); } catch (e) { v = { raw: text }; }
  cb(name, v);
}
// Reads a streamed body, handing every complete block to `cb`, until the body ends or `cb`
// returns true (a closing event: nothing may follow it, so a body left open is not waited on).
async function readSSE(body, cb) {
  const reader = body.getReader();
  const dec = new TextDecoder("utf-8");
  let buf = "";
  let stop = false;
  const each = (n, v) => { if (cb(n, v) === true) stop = true; };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf = (buf + dec.decode(value, { stream: true })).replace(/\r\n/g, "\n");
    let i;
    while (!stop && (i = buf.indexOf("\n\n")) >= 0) {
      const block = buf.slice(0, i);
      buf = buf.slice(i + 2);
      parseSSE(block, each);
    }
    if (stop) { reader.cancel().catch(() => {}); return; }
  }
  buf = (buf + dec.decode()).replace(/\r\n/g, "\n");
  if (buf.trim()) parseSSE(buf, each);
}

// ------------------------------------------------------------------ generation speed
function paintSpeed(tps, live) {
  const g = $("genSpeed");
  if (!g) return;
  g.classList.remove("hidden");
  g.classList.toggle("live", !!live);
  g.classList.toggle("idle", !live);
  const v = Number(tps) || 0;
  g.textContent = v > 0 ? v.toFixed(1) + " tok/s" : live ? "… tok/s" : "0 tok/s";
}
function setGenSpeed(tps, active, chatId) {
  const id = chatId || curId();
  if (!id) return;
  const prev = state.chatSpeeds[id] || {};
  const v = Number(tps) > 0 ? Number(tps) : 0;
  state.chatSpeeds[id] = { tps: v, active: active === undefined ? !!prev.active : !!active, ts: Date.now() };
  if (id === curId()) paintSpeed(v, state.chatSpeeds[id].active);
}
function startGenSpeed(chatId) {
  const prev = state.chatSpeeds[chatId] || {};
  state.chatSpeeds[chatId] = { tps: 0, active: true, ts: Date.now(), last: prev.tps || 0 };
  state.genSpeed = { chatId: chatId, active: true };
  if (chatId === curId()) paintSpeed(0, true);
}
function stopGenSpeed(finalTps, chatId) {
  const id = chatId || (state.genSpeed && state.genSpeed.chatId);
  if (!id) return;
  const prev = state.chatSpeeds[id] || {};
  const v = Number(finalTps) > 0 ? Number(finalTps) : prev.tps || 0;
  state.chatSpeeds[id] = { tps: v, active: false, ts: Date.now() };
  if (state.genSpeed && state.genSpeed.chatId === id) state.genSpeed = null;
  if (id === curId()) paintSpeed(v, false);
}
// The turn's own rate from the token counts its events carry. A rate over one gap between two
// events (two tokens a millisecond apart make 2000 tok/s) says nothing: the window is the last
// second of streaming at least, or the turn's whole time while it has streamed for less.
const SPEED_WINDOW_MS = 1000;
function newSpeedMeter() { return { t0: Date.now(), last: 0, total: 0, samples: [] }; }
// `n` is the current request's output so far; a smaller count is the next request's.
function meterTokens(sp, n, requestDone) {
  const v = Number(n);
  if (!Number.isFinite(v) || v < 0) return;
  sp.total += v >= sp.last ? v - sp.last : v;
  sp.last = requestDone ? 0 : v;
  sp.samples.push({ t: Date.now(), total: sp.total });
}
function meterRate(sp) {
  const s = sp.samples;
  if (!s.length || sp.total <= 0) return 0;
  const end = s[s.length - 1];
  if (end.t - s[0].t >= SPEED_WINDOW_MS) {
    let from = s[0];
    for (const x of s) { if (end.t - x.t >= SPEED_WINDOW_MS) from = x; else break; }
    return (end.total - from.total) * 1000 / (end.t - from.t);
  }
  return sp.total * 1000 / Math.max(1, end.t - sp.t0);
}
function showChatSpeed(chatId) {
  const s = state.chatSpeeds[chatId];
  const live = !!(s && s.active && (state.streams[chatId] || (state.genSpeed && state.genSpeed.chatId === chatId)));
  paintSpeed(s ? s.tps : 0, live);
}

// ------------------------------------------------------------------ turn runs
const streamOf = (id) => (id ? state.streams[id] || null : null);
function currentStream() { return streamOf(curId()); }
function chatBusy(id) {
  const c = state.current && state.current.id === id ? state.current : null;
  return !!(streamOf(id) || (state.streaming && id === curId()) || (c && c.active));
}
// Painting happens only for a run whose chat is on screen and that was not detached.
const painting = (run) => run.attached && run.chatId === curId();

function stopThinking(run) {
  if (run.thinkTimer) { clearInterval(run.thinkTimer); run.thinkTimer = null; }
  if (run.thinking && run.bubble) { run.bubble.textContent = ""; run.bubble._mdRaw = ""; }
  run.thinking = false;
}
function startThinking(run) {
  const b = run.bubble;
  run.thinking = true;
  b.textContent = "⏳ модель думает…";
  const t0 = Date.now();
  run.thinkTimer = setInterval(() => {
    if (!run.thinking || !b.isConnected) return;
    b.textContent = "⏳ модель думает… " + Math.floor((Date.now() - t0) / 1000) + " с";
  }, 1000);
}
function schedulePaint(run) {
  if (run.paintTimer || !painting(run)) return;
  run.paintTimer = setTimeout(() => {
    run.paintTimer = null;
    if (!painting(run) || !run.acc) return;
    const p = W.ensureStreamPreview();
    W.fillMarkdown(p._body, run.acc, { streaming: true });
    p._body.appendChild(el("span", "caret"));
    W.scrollDown();
  }, 150);
}
function stopPaint(run) {
  if (run.paintTimer) { clearTimeout(run.paintTimer); run.paintTimer = null; }
}
// Text before a tool call is narrative: it moves into the work card as a note.
function moveNarrative(run) {
  if (!painting(run)) return;
  const t = run.acc;
  stopPaint(run);
  if (String(t).trim()) W.addNote(t);
  W.dropStreamPreview();
  run.acc = "";
  if (run.rec) run.rec.acc = "";
  if (run.bubble) {
    run.bubble.textContent = "";
    run.bubble._mdRaw = "";
    run.bubble.classList.add("provisional-empty");
  }
}
function addTimestamp(run) {
  const row = run.bubble && run.bubble.closest(".msg");
  if (!row) return;
  const acts = row.querySelector(".msg-actions");
  if (acts && !acts.querySelector(".msg-ts")) acts.appendChild(el("span", "msg-ts", W.fmtTs(new Date().toISOString())));
}
function stopCardText(reason, code, extra) {
  const lines = ["⏹ **Ход завершён**", "", "Причина: `" + reason + "` · код: `" + code + "`"];
  return lines.concat(extra || []).join("\n");
}
function markPaused(id, reason) { state.pausedChats[id] = reason; }

function handleEvent(run, name, d) {
  d = d && typeof d === "object" ? d : {};
  if (!run.gotEvent) run.firstEventAt = Date.now();
  run.gotEvent = true;
  const id = run.chatId;
  const rec = run.rec;
  const onScreen = painting(run);
  // A command waiting for the user's decision makes the chat's row say so; any later event of
  // the turn means it was decided (or the wait ended).
  if (name === "approval") markApprovalWait(id, true);
  else if (state.approvalWait[id] && name !== "speed" && name !== "stats" && name !== "usage") markApprovalWait(id, false);
  // Statistics are kept whether or not the run paints.
  if (name === "speed") {
    // A peer that gives no token count leaves only its own rate to show.
    if (d.completion_tokens === undefined) { if (Number(d.tps) > 0) setGenSpeed(d.tps, true, id); return; }
    meterTokens(run.speed, d.completion_tokens, false);
    setGenSpeed(meterRate(run.speed), true, id);
    return;
  }
  if (name === "turn_stats") { state.turnStats = d; if (onScreen && W.__qyxState.work) { state.work.turnStats = d; W.applyWorkStats(state.work, d, Date.now() - state.work.t0); } return; }
  if (name === "stats") {
    state.lastStats = d;
    meterTokens(run.speed, d.completion_tokens, true);
    if (meterRate(run.speed) > 0) setGenSpeed(meterRate(run.speed), true, id);
    if (onScreen || run.resume) { applyStats(d); scheduleStatsLoad(); }
    return;
  }
  if (name === "usage") { state.lastUsage = d.usage || d; if (onScreen || run.resume) scheduleStatsLoad(); return; }
  if (!onScreen) {
    if (name === "text") { run.acc += String(d.content ?? ""); if (rec) rec.acc = run.acc; }
    else if ((name === "done" || name === "terminal") && rec && id === curId()) rec.needReload = true;
    else if (name === "done" || name === "terminal") { if (rec) rec.closed = true; }
    else if (name === "approval" && rec) rec.approval = d;
    return;
  }
  const firstish = (name === "text" || name === "reasoning" || name === "tool_call") && (name === "tool_call" || String(d.content ?? "") !== "");
  if (firstish || name === "done" || name === "terminal") stopThinking(run);
  switch (name) {
    case "text":
      if (run.resume && !run.tookOver) { run.tookOver = true; dropAnswerRows(run); }
      run.acc += String(d.content ?? "");
      if (rec) rec.acc = run.acc;
      schedulePaint(run);
      break;
    case "reasoning": {
      const s = W.ensureReasoningStep();
      W.appendMarkdown(s._body, String(d.content ?? ""));
      W.followReasoning(s._body);
      W.scrollDown();
      break;
    }
    case "note": W.addNote(String(d.content ?? "")); break;
    case "blackbox_summary": W.addBlackboxSummary(d); break;
    case "tool_call":
      moveNarrative(run);
      W.addLiveToolCall(d);
      changedFromCall(d);
      break;
    case "tool_result": W.routeToolResult(d); break;
    case "chat_image": addTurnImage(d); break;
    case "queue_forced": onQueueForced(d); break;
    case "config": W.addConfigCard(d); break;
    case "approval": showApproval(d); break;
    case "done": onDone(run); break;
    case "terminal": onTerminal(run, d); break;
    default: break; // overflow_recovery and names this page does not know
  }
}

// A resumed turn's text is the whole answer (a cut answer comes back with what it had): the rows
// after the last user message that showed its earlier part or its stop go, leaving one answer.
function dropAnswerRows(run) {
  const own = run.bubble && run.bubble.closest(".msg");
  const rows = [...document.querySelectorAll("#messages .msg.user, #messages .msg.assistant")];
  for (let i = rows.length - 1; i >= 0 && !rows[i].classList.contains("user"); i--) if (rows[i] !== own) rows[i].remove();
}

function addTurnImage(d) {
  const src = d.url ? (String(d.url).startsWith("/api/") ? state.server + d.url : String(d.url)) : String(d.uri || "");
  if (!src) return;
  const w = W.ensureWorkCard(state.streamBubble);
  let box = w.card.querySelector(".turn-images");
  if (!box) { box = el("div", "turn-images"); W.addWorkStep(box, "images"); }
  const img = document.createElement("img");
  img.src = src;
  img.alt = String(d.name || "image");
  box.appendChild(img);
}

function onDone(run) {
  stopPaint(run);
  W.dropStreamPreview();
  if (state.work && state.turnStats) state.work.turnStats = state.turnStats;
  W.finalizeWork();
  if (!run.resume) syncChatMeta();
  const parsed = W.parseTextToolCalls(run.acc);
  const text = parsed.text || run.acc;
  const b = run.bubble;
  if (b) {
    b.classList.remove("provisional-empty");
    if (text.trim()) W.fillMarkdown(b, text);
    else { b.textContent = ""; b.classList.add("provisional-empty"); }
    addTimestamp(run);
  }
  run.completed = true;
  if (!run.resume) {
    W.scrollSmooth();
    // The list's answer marks the chat seen when it is still on screen.
    W.loadChats(true);
  }
  clearResumeUi();
}

function onTerminal(run, d) {
  const reason = String(d.reason || "transport");
  const code = String(d.code || reason);
  // An answer received whole that the store refused stays in its bubble, the card under it.
  const unsaved = code === "save_failed" && painting(run) ? (W.parseTextToolCalls(run.acc).text || run.acc).trim() : "";
  if (!unsaved) moveNarrative(run);
  stopPaint(run);
  W.dropStreamPreview();
  if (state.work && state.turnStats) state.work.turnStats = state.turnStats;
  W.finalizeWork();
  const extra = [];
  if (d.last_step) extra.push("", "Последний шаг: **" + d.last_step + "**");
  if (d.last_tool && d.last_tool !== "none") {
    if (d.last_step) extra[extra.length - 1] += " · инструмент: `" + d.last_tool + "`";
    else extra.push("", " · инструмент: `" + d.last_tool + "`");
  }
  if (d.hint) extra.push("", String(d.hint));
  const b = run.bubble;
  if (b) {
    b.classList.remove("provisional-empty");
    W.fillMarkdown(b, (unsaved ? unsaved + "\n\n---\n\n" : "") + stopCardText(reason, code, extra));
    const row = b.closest(".msg");
    if (row && (reason === "timeout" || reason === "transport" || reason === "rate_limit" || reason === "auth" || reason === "context" || reason === "store")) row.classList.add("error");
    addTimestamp(run);
  }
  const c = state.current;
  if (c && c.id === run.chatId) {
    c.pending = "";
    c.can_resume = !run.forced && d.can_resume !== false;
  }
  if (run.paused) markUserPause(run.chatId);
  else markPaused(run.chatId, reason);
  toast("Ход завершён: " + reason + " / " + code);
  run.terminal = true;
  // A rate limit or a refused key is not an outage: asking again by itself only repeats the refusal.
  const refused = reason === "rate_limit" || reason === "auth";
  if (d.retryable === true && !refused && autoResumeEnabled() && !run.paused && !run.forced) {
    delete state.pausedChats[run.chatId];
    scheduleAutoResumeRetry(run.chatId);
  }
}
// The Continue chip: only for a chat the server can resume and no turn of this page runs for.
function canContinue(c) {
  if (!W.serverResumable(c) || streamOf(c.id) || runOf(c.id)) return false;
  return !(state.streaming && c.id === curId());
}
function refreshResumeChip() {
  const r = $("resume");
  if (r) r.classList.toggle("hidden", !canContinue(state.current));
}
// A pause is the user's: no automatic resume restarts the turn, in this page or after a reload,
// until the user continues it or starts another.
const pauseKey = (id) => "qyx.paused." + id;
function markUserPause(id) {
  state.pausedChats[id] = "ui";
  lsSet(pauseKey(id), "1");
  clearTimeout(state.autoResumeTimers[id]);
  delete state.autoResumeTimers[id];
}
function userPaused(id) { return state.pausedChats[id] === "ui" || lsGet(pauseKey(id)) === "1"; }
function clearPause(id) {
  delete state.pausedChats[id];
  lsDel(pauseKey(id));
}

// The turn request; tests may hand the page a body of their own through this seam.
function turnFetch(url, init) {
  return typeof W.__qyxTurnFetch === "function" ? W.__qyxTurnFetch(url, init) : fetch(url, init);
}

function newAssistantBubble() {
  // The message a turn now answers needs no "send again".
  document.querySelectorAll("#messages .msg.user .act.resend").forEach((b) => b.remove());
  const bubble = W.addMessage("assistant", "", null, true, () => undefined, null, false);
  const row = bubble.closest(".msg");
  // The fork button needs the index the server gave the answer: read it when asked.
  bubble._seq = null;
  if (row) row.classList.add("live");
  state.streamBubble = bubble;
  return bubble;
}

async function runTurn(run) {
  const id = run.chatId;
  const ctrl = new AbortController();
  run.ctrl = ctrl;
  state.ctrl = ctrl;
  if (run.rec) run.rec.ctrl = ctrl;
  startGenSpeed(id);
  run.speed = newSpeedMeter();
  state.streaming = true;
  refreshSendButton();
  refreshResumeChip();
  let failure = null;
  try {
    const r = await turnFetch(state.server + chatPath(id, run.resume ? "/resume" : "/send"), {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(run.body), signal: ctrl.signal,
    });
    run.answered = true;
    if (r.status < 200 || r.status > 299) {
      const e = new Error(await failureText(r));
      e.status = r.status;
      throw e;
    }
    await readSSE(r.body, (name, d) => {
      try { handleEvent(run, name, d); } catch (e) { W.reportClientError && W.reportClientError("event " + name + ": " + errText(e), "error"); }
      return name === "done" || name === "terminal";
    });
  } catch (e) {
    failure = e;
  }
  // Nothing answered the send: the server may still have taken it (the answer was lost on the
  // way), which its view of the chat tells; when it cannot be asked either, it has not.
  if (failure && !run.resume && !run.answered && !run.gotEvent && !ctrl.signal.aborted) run.taken = await sendWasTaken(run);
  if (failure) onFailure(run, failure);
  endTurn(run);
}
async function sendWasTaken(run) {
  try {
    const m = await api(chatPath(run.chatId, "/meta"));
    return !!m && (m.active === true || (!!run.body.message && m.pending === run.body.message));
  } catch (e) {
    return false;
  }
}

function onFailure(run, e) {
  if (run.dropped) return;
  const id = run.chatId;
  const aborted = run.ctrl && run.ctrl.signal.aborted;
  // A send the server did not take (it refused it before any event, or nothing answered at
  // all) started no turn: nothing to resume, and the prompt goes back to the user.
  if (!run.resume && !run.gotEvent && !aborted && ((!run.answered && !run.taken) || e.status >= 400)) return refusedSend(run, e);
  if (!run.resume && !painting(run)) return;
  const msg = aborted ? "" : errText(e);
  let reason = "transport";
  if (aborted) reason = "ui";
  else if (e.status === 408 || /timeout|timed out|deadline/i.test(msg)) reason = "timeout";
  const code = reason === "ui" ? "ui_stop" : reason;
  stopThinking(run);
  stopPaint(run);
  if (painting(run) || run.resume) {
    moveNarrative(run);
    W.dropStreamPreview();
    W.finalizeWork();
  }
  const extra = [];
  if (msg) extra.push("", msg);
  // A forced stop leaves nothing to continue: the card says what the user can do instead.
  if (run.forced) extra.push("", "Ход остановлен принудительно. Продолжить его нельзя — отправьте новое сообщение, чтобы продолжить работу.");
  else extra.push("", run.resume ? "Нажмите «Продолжить», когда сервер снова доступен." : "Нажмите «Продолжить», чтобы продолжить с этого места.");
  const b = run.bubble;
  if (b) {
    b.classList.remove("provisional-empty");
    W.fillMarkdown(b, stopCardText(reason, code, extra));
    const row = b.closest(".msg");
    if (row && reason !== "ui") row.classList.add("error");
    addTimestamp(run);
  }
  if (run.paused) markUserPause(id);
  else markPaused(id, reason);
  const c = state.current;
  if (c && c.id === id && !run.forced) c.can_resume = true;
}

// 409: the chat runs a turn already, so the prompt waits in its queue; other refusals and a send
// nothing answered give the prompt back to the composer, or to the queue when the user has typed
// something else meanwhile. Either way the user bubble says it was not sent.
function refusedSend(run, e) {
  stopThinking(run);
  const b = run.bubble;
  if (b) { const row = b.closest(".msg"); if (row) row.remove(); }
  const why = errText(e);
  if (run.userRow) {
    run.userRow.classList.add("not-sent");
    run.userRow.title = "Не отправлено: " + why;
    const acts = run.userRow.querySelector(".msg-actions");
    if (acts && !acts.querySelector(".not-sent-label")) acts.prepend(el("span", "not-sent-label", "не отправлено"));
  }
  if (state.work && !state.work.steps.length) W.finalizeWork();
  const text = run.body.message || "";
  const images = run.images || [];
  const shown = run.chatId === curId();
  if (e.status === 409 || (shown && inputValue().trim() && inputValue().trim() !== text.trim())) {
    if (shown) {
      enqueueItem(text, images);
      toast(e.status === 409 ? why + " — Чат занят — в очереди: " + state.queue.length
        : "Не отправлено: " + why + " — сообщение в очереди: " + state.queue.length);
    }
  } else {
    if (shown) {
      setInputValue(text);
      state.pendingImages = images.slice();
      renderAttach();
      saveDraft();
    } else {
      lsSet("qyx.draft." + run.chatId, text);
    }
    toast("Не отправлено: " + why + " — сообщение возвращено в поле ввода");
  }
  run.refused = true;
}

function endTurn(run) {
  const id = run.chatId;
  if (run.dropped) {
    stopPaint(run);
    stopThinking(run);
    stopGenSpeed(null, id);
    if (state.activeRun === run) state.activeRun = null;
    syncStreamUI();
    return;
  }
  stopPaint(run);
  stopThinking(run);
  stopGenSpeed(meterRate(run.speed) || null, id);
  if (run.rec && state.streams[id] === run.rec) delete state.streams[id];
  if (state.ctrl === run.ctrl) state.ctrl = null;
  if (state.activeRun === run) state.activeRun = null;
  markApprovalWait(id, false);
  if (follow.id === id) follow.adopt = true;
  const shown = run.attached && id === curId();
  if (shown || (run.resume && run.attached)) {
    if (state.work && !run.refused) W.finalizeWork();
    if (state.streamBubble === run.bubble) state.streamBubble = null;
    document.querySelectorAll("#messages .caret").forEach((c) => c.remove());
    if (run.bubble) { const row = run.bubble.closest(".msg"); if (row) row.classList.remove("live"); }
    if (state.current && state.current.id === id) state.current.active = false;
    if (run.resume) state.streaming = false;
    syncStreamUI();
    if (!run.refused) {
      if (run.completed) queueKickAfterFinal(id);
      else queueReadyNotice(!!(state.current && state.current.id === id && state.current.can_resume));
    }
    W.loadChats(true);
    if (run.resume && id === curId()) syncChatMeta();
  } else {
    if (run.rec && run.rec.needReload && id === curId()) W.openChat(id);
    W.loadChats(true);
    syncStreamUI();
  }
  refreshSendButton();
  refreshResumeChip();
}

function lastUserIndex() {
  return state.liveSeq;
}

// ------------------------------------------------------------------ send and resume
async function send(opts) {
  const o = opts || {};
  const regen = !!o.regen;
  const text = regen ? "" : o.text !== undefined && o.text !== null ? String(o.text) : inputValue().trim();
  if (!regen) {
    if (!text && !state.pendingImages.length) return;
    const slash = text.trim();
    if (slash === "/compact" || slash === "/clear") { setInputValue(""); return runSlash(slash.slice(1)); }
    if (slash === "/help") { setInputValue(""); toast("/compact — сжать историю · /clear — очистить историю"); return; }
    if (!text) return;
  }
  const cur = curId();
  if (cur && chatBusy(cur)) {
    if (regen) { toast("Дождитесь завершения генерации"); return; }
    enqueueItem(text, state.pendingImages.slice());
    state.pendingImages = [];
    renderAttach();
    setInputValue("");
    lsDel(draftKey());
    toast("Чат занят — в очереди: " + state.queue.length);
    return;
  }
  if (!cur) {
    await W.newChat();
    if (!curId()) return;
  }
  const id = curId();
  // A new turn supersedes a paused one: its own stops decide what follows.
  clearPause(id);
  lsSet("qyx.todoDone." + id, "0");
  const empty = $("empty");
  if (empty) empty.remove();
  W.__qyxEnsureThread && W.__qyxEnsureThread();
  const images = regen ? [] : state.pendingImages.slice();
  let userRow = null;
  if (!regen) {
    state.editCard = null;
    state.work = null;
    state.streamBubble = null;
    const box = $("messages");
    if (box && box.scrollHeight - box.scrollTop - box.clientHeight <= 80) W.__qyxScroll.stick = true;
    const seq = state.liveSeq++;
    const b = W.addMessage("user", text, images, false, seq, new Date().toISOString(), true);
    userRow = b.closest(".msg");
    state.pendingImages = [];
    renderAttach();
    setInputValue("");
    lsDel(draftKey());
  }
  const bubble = newAssistantBubble();
  const rec = { ctrl: null, attached: true, acc: "", needReload: false, approval: null };
  state.streams[id] = rec;
  const run = { chatId: id, rec: rec, bubble: bubble, userRow: userRow, acc: "", resume: false, attached: true, images: images,
    body: { message: text, images: images, regen: regen, skills: state.chatSkills.slice() } };
  rec.run = run;
  state.activeRun = run;
  startThinking(run);
  placeQueueDock();
  W.scrollDown();
  await runTurn(run);
}

async function resumeTurn() {
  const c = state.current;
  if (!c || streamOf(c.id) || state.streaming) return;
  if (!(c.pending || c.can_resume)) return;
  clearPause(c.id);
  clearTimeout(state.autoResumeTimers[c.id]);
  delete state.autoResumeTimers[c.id];
  const empty = $("empty");
  if (empty) empty.remove();
  state.work = null;
  const bubble = newAssistantBubble();
  const run = { chatId: c.id, rec: null, bubble: bubble, acc: "", resume: true, attached: true, body: {} };
  state.activeRun = run;
  startThinking(run);
  placeQueueDock();
  W.scrollDown();
  await runTurn(run);
}

function clearResumeUi() {
  const c = state.current;
  if (!c) return;
  c.pending = "";
  c.can_resume = false;
  c.resume_messages = [];
  c.active = false;
  clearPause(c.id);
  refreshResumeChip();
  refreshSendButton();
}
function autoResumeEnabled() { return lsGet("qyx.autoResume") !== "0"; }

// A chat the server holds for the user is never resumed by the page itself: a pause, a cancel
// and a deletion block its resume (`resume_blocked`) until the user continues or sends again.
// A chat whose last save failed belongs here too once the server marks it.
// A chat the user stopped, cut or deleted from, or whose last answer the store refused, waits
// for the user: it is never resumed by itself.
function heldForUser(c) {
  return !!(c && (c.resume_blocked === true || (c.unsaved_answer && typeof c.unsaved_answer === "object")));
}
function scheduleAutoResume(chat) {
  const c = chat;
  if (!c || !(c.pending || c.can_resume) || c.active || heldForUser(c)) return;
  if (state.pausedChats[c.id] || userPaused(c.id) || streamOf(c.id) || state.autoResumeTried[c.id]) return;
  state.autoResumeTried[c.id] = true;
  setTimeout(async () => {
    if (curId() !== c.id || streamOf(c.id) || state.streaming) return;
    let m;
    try { m = await api(chatPath(c.id, "/meta")); } catch (e) { return; }
    if (!m || m.active || !(m.pending || m.can_resume) || heldForUser(m) || curId() !== c.id || state.pausedChats[c.id] || userPaused(c.id)) return;
    Object.assign(state.current, m);
    toast("Обрыв клиента — продолжаю автоматически");
    resumeTurn();
  }, 1200);
}
const RETRY_WAITS = [3, 5, 10, 20, 30, 60, 120, 300];
function scheduleAutoResumeRetry(chatId) {
  const n = state.autoResumeRetries[chatId] || 0;
  if (n >= 100) return;
  const wait = RETRY_WAITS[Math.min(n, RETRY_WAITS.length - 1)];
  state.autoResumeRetries[chatId] = n + 1;
  toast("Связь с LLM потеряна — повтор через " + wait + " с");
  clearTimeout(state.autoResumeTimers[chatId]);
  state.autoResumeTimers[chatId] = setTimeout(async () => {
    delete state.autoResumeTimers[chatId];
    if (curId() !== chatId || state.streaming || userPaused(chatId)) return;
    let m;
    try { m = await api(chatPath(chatId, "/meta")); } catch (e) { return; }
    if (!m || m.active || !(m.pending || m.can_resume) || heldForUser(m) || curId() !== chatId || state.streaming || userPaused(chatId)) return;
    const c = state.current;
    c.active = !!m.active;
    c.pending = m.pending || "";
    c.can_resume = !!m.can_resume;
    delete state.pausedChats[chatId];
    delete state.autoResumeTried[chatId];
    toast("Продолжаю прерванный ход после обрыва");
    resumeTurn();
  }, wait * 1000);
}

// The open chat may gain a turn this page did not start (another window, another client): the
// list's reload shows it running or its stored count moved, and the thread follows — a placeholder
// while it runs, the stored turn as soon as it ends.
const follow = { id: null, known: 0, adopt: false, watching: null, expect: null };
function ownRun(id) {
  return !!(runOf(id) || streamOf(id) || (state.activeRun && state.activeRun.chatId === id));
}
W.__qyxFollowOpenChat = function (row) {
  const id = curId();
  if (!row || row.id !== id || follow.id !== id || ownRun(id)) return;
  const n = Number(row.msg_count) || 0;
  if (row.active) {
    // Still the end of this page's own turn on the server's side.
    if (follow.adopt || follow.watching === id) return;
    follow.watching = id;
    if (state.current) state.current.active = true;
    const t = document.querySelector("#messages .messages-inner");
    if (t && !t.querySelector(".gen-placeholder")) {
      const ph = el("div", "msg assistant gen-placeholder");
      ph.appendChild(el("div", "bubble", "⏳ в этом чате идёт ход из другого окна…"));
      t.appendChild(ph);
    }
    refreshSendButton();
    watchActiveChat(id);
    return;
  }
  // This page's own turn just ended: its rows are on screen already, the stored count is theirs.
  if (follow.adopt) { follow.adopt = false; follow.known = n; return; }
  if (n !== follow.known) { follow.expect = n; W.openChat(id); }
};
function followOpened(chat) {
  const n = (chat.messages || []).length;
  follow.id = chat.id;
  // A reopening for a count the thread cannot reach (rows the chat view never lists) keeps that
  // count, so it is not reopened again and again.
  follow.known = follow.expect !== null ? follow.expect : n;
  follow.expect = null;
  follow.adopt = false;
  follow.watching = chat.active ? chat.id : null;
}

let watchToken = 0;
function watchActiveChat(id) {
  const my = ++watchToken;
  const tick = async () => {
    if (my !== watchToken || curId() !== id) return;
    try {
      const ans = await api("/api/chats");
      const row = ans && Array.isArray(ans.chats) ? ans.chats.find((c) => c.id === id) : null;
      if (my !== watchToken || curId() !== id) return;
      // The list shows the turn over too (its count, no running mark), not only the thread.
      if (row && !row.active) { watchToken++; W.openChat(id); W.loadChats(true); return; }
    } catch (e) { /* next tick */ }
    setTimeout(tick, 3500);
  };
  setTimeout(tick, 3000);
}

// ------------------------------------------------------------------ chat opening
function dropRun(run) {
  run.dropped = true;
  run.attached = false;
  if (run.rec) { run.rec.attached = false; if (state.streams[run.chatId] === run.rec) delete state.streams[run.chatId]; }
  if (run.ctrl) run.ctrl.abort();
  if (state.ctrl === run.ctrl) state.ctrl = null;
  if (state.streamBubble === run.bubble) state.streamBubble = null;
  state.streaming = false;
}
function detachRun(run) {
  run.attached = false;
  if (run.rec) run.rec.attached = false;
  stopPaint(run);
  stopThinking(run);
  if (state.streamBubble === run.bubble) state.streamBubble = null;
}
function runOf(id) {
  const rec = streamOf(id);
  if (rec && rec.run) return rec.run;
  const a = state.activeRun;
  return a && a.chatId === id && a.resume ? a : null;
}
W.__qyxOnChatOpened = function (chat, switched) {
  const id = chat.id;
  followOpened(chat);
  if (switched) watchToken++;
  resetChanged();
  // Each opening may try one automatic resume; the user's own pause or stop is kept.
  if (!chat.active && (chat.pending || chat.can_resume)) {
    if (userPaused(id)) state.pausedChats[id] = "ui";
    else delete state.pausedChats[id];
    delete state.autoResumeTried[id];
  } else if (!chat.active) {
    clearPause(id);
  }
  state.work = null;
  restoreDraft();
  queueLoad();
  renderSkillChips();
  showChatSpeed(id);
  const run = runOf(id);
  if (run && !run.dropped) {
    const rec = run.rec;
    if (rec && rec.approval) { showApproval(rec.approval); rec.approval = null; }
    if (!chat.active && run.gotEvent) {
      dropRun(run);
    } else {
      detachRun(run);
      const t = W.__qyxState && document.querySelector("#messages .messages-inner");
      const ph = el("div", "msg assistant gen-placeholder");
      ph.appendChild(el("div", "bubble", "⏳ генерация продолжается в этом чате…"));
      (t || $("messages")).appendChild(ph);
      placeQueueDock();
      watchActiveChat(id);
    }
  } else if (chat.active) {
    watchActiveChat(id);
  }
  syncStreamUI();
  renderStatPills();
  refreshResumeChip();
  if (!run) scheduleAutoResume(chat);
  loadSkillSuggestions(lastUserText(chat));
};
function lastUserText(chat) {
  const m = (chat.messages || []).filter((x) => x && x.role === "user").pop();
  return m ? String(m.content || "") : "";
}

// ------------------------------------------------------------------ stopping
function abortOpen(id) {
  const rec = streamOf(id);
  const run = (rec && rec.run) || state.activeRun;
  if (rec && rec.ctrl) rec.ctrl.abort();
  else if (state.ctrl) state.ctrl.abort();
  return run;
}
async function pauseGeneration() {
  const id = curId();
  if (!id) return;
  const run = (streamOf(id) && streamOf(id).run) || state.activeRun;
  if (run && run.chatId === id) run.paused = true;
  markUserPause(id);
  // Said before the cancel is asked: the server may end the turn before it answers, and what the
  // turn's end says (a queue waiting for the user) must stay on screen, not be covered by this.
  toast("Пауза — можно продолжить кнопкой ⟳");
  try { await post(chatPath(id, "/cancel"), {}); } catch (e) { /* the local stream stops all the same */ }
  abortOpen(id);
  syncWhenSettled(id);
}
async function forceStopGeneration() {
  const id = curId();
  if (!id) return;
  const run = (streamOf(id) && streamOf(id).run) || state.activeRun;
  if (run) run.forced = true;
  toast("Чат остановлен принудительно");  // before the unlock, as the pause's word is
  try { await post(chatPath(id, "/unlock"), {}); } catch (e) { /* the local stream stops all the same */ }
  abortOpen(id);
  const c = state.current;
  if (c && c.id === id) { c.active = false; c.pending = ""; c.can_resume = false; c.resume_messages = []; }
  state.streaming = false;
  clearPause(id);
  refreshSendButton();
  refreshResumeChip();
  syncWhenSettled(id);
}
// After a pause or a stop the server ends its turn on its own time: its state is read again
// until it runs no turn, so the controls never stay on a turn that is over.
function syncWhenSettled(id, tries) {
  const left = tries === undefined ? 20 : tries;
  setTimeout(async () => {
    if (curId() !== id) return;
    const m = await syncChatMeta();
    if (m && m.active && left > 1 && !runOf(id)) syncWhenSettled(id, left - 1);
  }, 350);
}
function syncStreamUI() {
  state.streaming = !!currentStream() || !!(state.activeRun && state.activeRun.resume && state.activeRun.attached && state.activeRun.chatId === curId());
  const s = $("stop");
  if (s) s.classList.add("hidden");
  refreshSendButton();
}
function onSendClick(e) {
  if (e.ctrlKey || e.metaKey) { cycleSendMode(); return; }
  const m = mainMode();
  if (m === "stop") { if (e.shiftKey) pauseGeneration(); else forceStopGeneration(); return; }
  if (m === "resume") { resumeTurn(); return; }
  send();
}

// ------------------------------------------------------------------ approvals
state.approvalWait = state.approvalWait || {};
function markApprovalWait(id, on) {
  if (!id || !!state.approvalWait[id] === on) return;
  if (on) state.approvalWait[id] = true;
  else delete state.approvalWait[id];
  if (typeof W.renderChats === "function") W.renderChats();
}
let approvalToken = null;
function showApproval(d) {
  approvalToken = String(d.token ?? "");
  $("approvalText").textContent = "⚠ " + String(d.reason || "требуется подтверждение") + "\n\n" + String(d.command ?? "");
  $("approvalModal").classList.remove("hidden");
}
async function decideApproval(allow) {
  if (!approvalToken) return;
  const t = approvalToken;
  approvalToken = null;
  $("approvalModal").classList.add("hidden");
  try { await post("/api/approvals/" + enc(t), { allow: allow }); } catch (e) { toast("Approval: " + errText(e)); }
}

provide({ send, streamOf, canContinue, runOf, dropRun, refreshResumeChip });

export { parseSSE, readSSE, setGenSpeed, startGenSpeed, stopGenSpeed, showChatSpeed, streamOf,
  currentStream, showApproval, clearResumeUi, autoResumeEnabled, scheduleAutoResume,
  scheduleAutoResumeRetry, send, syncStreamUI, resumeTurn, watchActiveChat, pauseGeneration,
  forceStopGeneration, onSendClick, decideApproval };
