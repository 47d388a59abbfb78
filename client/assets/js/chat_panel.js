// The chat panel's bindings and start-up: the composer's controls, drops and pastes, the names
// published for the other panels and tests, and the timers of the statistics.
import { $, state, curId, toast, W } from "./kit.js";
import { openChanged, openStats, refreshSubagents, addChangedFromSummary, addChanged, resetChanged,
  scheduleStatsLoad, loadStats, renderStatPills, renderStatsModal, refreshPricing,
  refreshEmbeddingStatus, syncChatMeta, chatCost, fmtUsd, diffCommand } from "./stats.js";
import { inputEl, setupMdInput, toggleSuper, addFiles, openLogs, setCmdSel, renderCmdList,
  cmdMatches, cmdSel, runCmd, setInputValue, openCmd, insertMdText, renderMdInput, saveDraft,
  scheduleDraft, restoreDraft, renderAttach, pdfToMarkdown, docxToMarkdown, loadSkillSuggestions,
  toggleChatSkill, runSlash, refreshSendButton, cycleSendMode, toggleYolo, COMMANDS } from "./composer.js";
import { openQueue, drainQueue, queueSave, renderQueue, enqueueItem, queueLoad, renderQueueList,
  queuePreviewSync, sendQueuedNow, queueKickAfterFinal, queueReadyNotice } from "./queue.js";
import { onSendClick, pauseGeneration, resumeTurn, decideApproval, streamOf, send, parseSSE,
  readSSE, scheduleAutoResume, scheduleAutoResumeRetry, watchActiveChat, clearResumeUi,
  autoResumeEnabled, currentStream, forceStopGeneration, syncStreamUI, showApproval, setGenSpeed,
  startGenSpeed, stopGenSpeed, showChatSpeed } from "./turns.js";

// ------------------------------------------------------------------ bindings and start-up
function bind() {
  const on = (id, ev, fn) => { const n = $(id); if (n) n.addEventListener(ev, fn); };
  const input = inputEl();
  setupMdInput(input);
  on("send", "click", onSendClick);
  on("stop", "click", () => pauseGeneration());
  on("superChip", "click", () => toggleSuper());
  on("resume", "click", () => resumeTurn());
  on("approvalAllow", "click", () => decideApproval(true));
  on("approvalDeny", "click", () => decideApproval(false));
  on("approvalClose", "click", () => decideApproval(false));
  on("changedChip", "click", openChanged);
  on("queueBadge", "click", openQueue);
  on("queueBarOpen", "click", openQueue);
  on("queueClose", "click", () => $("queueModal").classList.add("hidden"));
  on("queueSendAll", "click", () => {
    if (state.streaming || streamOf(curId())) { toast("Чат занят — очередь ждёт"); return; }
    drainQueue();
    if (!state.queue.length) $("queueModal").classList.add("hidden");
  });
  on("queueClear", "click", () => { state.queue = []; queueSave(); renderQueue(); });
  on("attachBtn", "click", () => $("fileInput").click());
  on("fileInput", "change", (e) => { const f = [...(e.target.files || [])]; e.target.value = ""; addFiles(f); });
  on("stTokens", "click", openStats);
  on("statsClose", "click", () => $("statsModal").classList.add("hidden"));
  on("statsModal", "click", (e) => { if (e.target === e.currentTarget) e.currentTarget.classList.add("hidden"); });
  on("subagentChip", "click", async () => { await refreshSubagents(); $("subagentModal").classList.remove("hidden"); });
  on("subagentClose", "click", () => $("subagentModal").classList.add("hidden"));
  on("logsBtn", "click", openLogs);
  on("cmdInput", "input", () => { setCmdSel(0); renderCmdList(); });
  on("cmdInput", "keydown", (e) => {
    const m = cmdMatches();
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (m.length) setCmdSel((cmdSel + (e.key === "ArrowDown" ? 1 : -1) + m.length) % m.length);
      renderCmdList();
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (m[cmdSel]) runCmd(m[cmdSel]);
    }
  });
  on("cmdModal", "click", (e) => { if (e.target === e.currentTarget) e.currentTarget.classList.add("hidden"); });
  // The empty screen's chips fill the composer.
  document.addEventListener("click", (e) => {
    const t = e.target instanceof Element ? e.target.closest("#empty .chip") : null;
    if (!t) return;
    setInputValue(t.dataset.text || t.textContent);
    input.focus();
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, true);
  // Escape pauses a painting turn before the page's own handler closes the dialogs.
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && state.streaming && !document.querySelector(".modal:not(.hidden)")) {
      e.preventDefault();
      e.stopImmediatePropagation();
      $("stop").click();
    } else if ((e.ctrlKey || e.metaKey) && e.shiftKey && (e.code === "KeyP" || e.key === "P" || e.key === "p")) {
      e.preventDefault();
      openCmd();
    }
  }, true);
  // Pasted images anywhere and files dropped on the page become attachments.
  document.addEventListener("paste", (e) => {
    if (e.target === input || (input && input.contains(e.target))) return;
    const files = [...((e.clipboardData && e.clipboardData.files) || [])].filter((f) => /^image\//.test(f.type));
    if (files.length) { e.preventDefault(); addFiles(files); }
  });
  document.addEventListener("dragover", (e) => { if (e.dataTransfer && [...e.dataTransfer.types].includes("Files")) e.preventDefault(); });
  document.addEventListener("drop", (e) => {
    if (!e.dataTransfer || !e.dataTransfer.files || !e.dataTransfer.files.length) return;
    e.preventDefault();
    addFiles([...e.dataTransfer.files]);
  });
  // The queue dock stays the thread's last child whatever is appended after it.
  const box = $("messages");
  if (box) {
    new MutationObserver(() => {
      const d = $("queueDock");
      if (d && d.parentNode && d.parentNode.lastElementChild !== d) d.parentNode.appendChild(d);
    }).observe(box, { childList: true, subtree: true });
  }
}
bind();
W.__qyxResume = resumeTurn;
// Only an answer after the last user message goes: a chat that ends in the user's message
// keeps every earlier answer on screen.
W.__qyxRegenerate = () => {
  const rows = [...document.querySelectorAll("#messages .msg.user, #messages .msg.assistant")];
  const last = rows[rows.length - 1];
  if (last && last.classList.contains("assistant")) last.remove();
  send({ regen: true });
};
W.__qyxAddChanged = addChangedFromSummary;
Object.assign(W, {
  parseSSE, readSSE, send, resumeTurn, scheduleAutoResume, scheduleAutoResumeRetry, watchActiveChat, clearResumeUi,
  autoResumeEnabled, currentStream, setupMdInput, insertMdText, renderMdInput, saveDraft, scheduleDraft, restoreDraft,
  addFiles, renderAttach, pdfToMarkdown, docxToMarkdown, loadSkillSuggestions, toggleChatSkill, runSlash, openCmd, openLogs,
  enqueueItem, queueLoad, queueSave, renderQueue, renderQueueList, queuePreviewSync, sendQueuedNow, drainQueue,
  queueKickAfterFinal, queueReadyNotice, refreshSendButton, cycleSendMode, toggleSuper, toggleYolo, pauseGeneration,
  forceStopGeneration, syncStreamUI, showApproval, decideApproval, addChanged, addChangedFromSummary, resetChanged,
  openChanged, setGenSpeed, startGenSpeed, stopGenSpeed, showChatSpeed, scheduleStatsLoad, loadStats, renderStatPills,
  renderStatsModal, openStats, refreshPricing, refreshSubagents, refreshEmbeddingStatus, syncChatMeta, chatCost, fmtUsd,
  diffCommand, COMMANDS,
});
refreshSendButton();
renderStatPills();
restoreDraft();
loadStats();
setInterval(loadStats, 30000);
refreshSubagents();
setInterval(refreshSubagents, 4000);
refreshEmbeddingStatus();
setInterval(refreshEmbeddingStatus, 1000);
setInterval(() => { if (state.current && document.visibilityState === "visible") syncChatMeta(); }, 3000);
