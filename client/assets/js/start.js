// Start-up: the page's helpers published on window, the top bar's bindings, the first loads and
// their timers.
import { fmtTok, fmtCount, serverResumable, fmtDur, usdRate, fmtTs, $, THEMES, currentTheme,
  applyTheme, applyFont, applyFontFamily, normTheme, syncThemeCards, lsGet, FONT_SIZES,
  FONT_FAMILIES, navToggle, chooseProfile, addProfile, deleteProfile, inTextField, loadLocalLlms,
  state, dropSlash, registerClient, loadCustomLlmProfile, loadProfiles, loadConfig, loadHealth,
  navCollapseSet, query, __boot, esc, escHtml, api, copyText, setConn, reportClientError, diagLog,
  rememberServer, fmtUptime, CLIENT_ID, CLIENT_NAME, el, errText } from "./core.js";
import { mmView, openImageViewer, bindImageViewer, renderMermaid, ensureMermaid } from "./diagrams.js";
import { md, fillMarkdown, flushMarkdown, appendMarkdown, highlight, renderMath } from "./markdown.js";
import { loadChats, renderChats, chatGroups, scheduleSearch, setTagFilter, setTag, togglePin,
  renameChat, showChatMenu, importChatFile, newChat, markChatSeen, markChatSeenIfOpen, chatSeen,
  tagHue } from "./chat_list.js";
import { scrollDown, scrollSmooth, settleBottom } from "./thread.js";
import { openSubchat, routeToolResult, makeToolRow, applyToolResult, renderToolOutput, renderOutput,
  argsSummary, toolInputHtml, addEditsCard } from "./tool_rows.js";
import { makeWorkCard, ensureWorkCard, setWorkExpanded, renderWorkList, addWorkStep,
  ensureReasoningStep, ensureStreamPreview, dropStreamPreview, followReasoning, addConfigCard,
  applyWorkStats, renderWorkFoot, finalizeWork, buildStaticWork, workAppendCalls,
  pollSemanticProgress, addNote, addBlackboxSummary, addLiveToolCall, workStatsText } from "./work_cards.js";
import { openChat, renderMessages, addMessage, loadEarlierHistory, parseTextToolCalls } from "./chat_view.js";

Object.assign(window, {
  fmtTok: fmtTok, fmtCount: fmtCount, serverResumable: serverResumable, fmtDur: fmtDur, usdRate: usdRate, fmtTs: fmtTs, loadChats: loadChats, renderChats: renderChats,
  chatGroups: chatGroups, scheduleSearch: scheduleSearch, setTagFilter: setTagFilter, setTag: setTag, togglePin: togglePin,
  renameChat: renameChat, showChatMenu: showChatMenu, importChatFile: importChatFile, newChat: newChat,
  markChatSeen: markChatSeen, markChatSeenIfOpen: markChatSeenIfOpen, chatSeen: chatSeen, tagHue: tagHue,
  openChat: openChat, renderMessages: renderMessages, addMessage: addMessage, loadEarlierHistory: loadEarlierHistory,
  parseTextToolCalls: parseTextToolCalls, openSubchat: openSubchat, scrollDown: scrollDown, scrollSmooth: scrollSmooth,
  settleBottom: settleBottom, makeWorkCard: makeWorkCard, ensureWorkCard: ensureWorkCard, setWorkExpanded: setWorkExpanded,
  renderWorkList: renderWorkList, addWorkStep: addWorkStep, ensureReasoningStep: ensureReasoningStep,
  ensureStreamPreview: ensureStreamPreview, dropStreamPreview: dropStreamPreview, followReasoning: followReasoning,
  addConfigCard: addConfigCard, applyWorkStats: applyWorkStats, renderWorkFoot: renderWorkFoot, finalizeWork: finalizeWork,
  buildStaticWork: buildStaticWork, workAppendCalls: workAppendCalls, pollSemanticProgress: pollSemanticProgress,
  addNote: addNote, addBlackboxSummary: addBlackboxSummary, addLiveToolCall: addLiveToolCall, routeToolResult: routeToolResult,
  makeToolRow: makeToolRow, applyToolResult: applyToolResult, renderToolOutput: renderToolOutput, renderOutput: renderOutput,
  argsSummary: argsSummary, toolInputHtml: toolInputHtml, addEditsCard: addEditsCard, workStatsText: workStatsText,
});

// ---------------------------------------------------------------- stubs of later panels
// Named here so start-up can call them; each panel's own code replaces them.
if (typeof window.linkifyPaths !== "function") window.linkifyPaths = function () {};
if (typeof window.addGraphMermaid !== "function") window.addGraphMermaid = function () {};

// ---------------------------------------------------------------- bindings
function bindControls() {
  const on = (id, ev, fn) => { const el = $(id); if (el) el.addEventListener(ev, fn); };
  on("themeQuick", "click", () => {
    const i = THEMES.indexOf(currentTheme());
    applyTheme(THEMES[(i + 1) % THEMES.length]);
  });
  on("themeSel", "change", (e) => applyTheme(e.target.value));
  on("fontSel", "change", (e) => applyFont(e.target.value));
  on("fontFamilySel", "change", (e) => applyFontFamily(e.target.value));
  document.querySelectorAll(".theme-card").forEach((c) => c.addEventListener("click", () => {
    applyTheme(c.dataset.theme);
    const sel = $("themeSel");
    if (sel) sel.value = normTheme(c.dataset.theme);
    syncThemeCards();
  }));
  on("settings", "click", () => {
    if (typeof window.openSettings === "function") window.openSettings(lsGet("qyx.tab") || "server");
    else $("settingsModal").classList.remove("hidden");
    const t = $("themeSel");
    if (t) t.value = normTheme(lsGet("qyx.theme"));
    const ar = $("autoResume");
    if (ar) ar.checked = lsGet("qyx.autoResume") !== "0";
    const f = $("fontSel");
    if (f) f.value = FONT_SIZES.includes(lsGet("qyx.font")) ? lsGet("qyx.font") : "14";
    const ff = $("fontFamilySel");
    if (ff) ff.value = Object.prototype.hasOwnProperty.call(FONT_FAMILIES, lsGet("qyx.fontFamily")) ? lsGet("qyx.fontFamily") : "system";
  });
  document.querySelectorAll("[data-close]").forEach((b) => b.addEventListener("click", () => {
    const m = $(b.dataset.close);
    if (m) m.classList.add("hidden");
  }));
  on("navToggle", "click", (e) => {
    e.stopPropagation();
    navToggle();
  });
  on("srvProfile", "change", (e) => chooseProfile(Number(e.target.value)));
  on("srvAdd", "click", addProfile);
  on("srvDel", "click", deleteProfile);
  document.querySelectorAll("#empty [data-text]").forEach((c) => c.addEventListener("click", () => {
    const input = $("input");
    if (input) {
      input.value = c.dataset.text;
      input.focus();
    }
  }));
  const main = document.querySelector("main.main");
  if (main) main.addEventListener("click", () => document.querySelector(".app").classList.remove("nav-open"));
  on("mmIn", "click", () => mmView && mmView.zoomAt(1.25));
  on("mmOut", "click", () => mmView && mmView.zoomAt(0.8));
  on("mmFit", "click", () => mmView && mmView.fit());
  on("mmClose", "click", () => $("mmModal").classList.add("hidden"));
  on("mmModal", "click", (e) => { if (e.target === e.currentTarget) e.currentTarget.classList.add("hidden"); });

  document.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && (e.key === "b" || e.key === "B" || e.code === "KeyB")) {
      if (inTextField(document.activeElement)) return;
      e.preventDefault();
      navToggle();
    } else if (e.key === "Escape") {
      document.querySelectorAll(".modal:not(.hidden)").forEach((m) => m.classList.add("hidden"));
    }
  });

  // Images inside rendered answers; runner buttons and link clicks are the links body's.
  document.addEventListener("click", (e) => {
    const t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    const img = t.closest(".msg-images img, .turn-images img");
    if (img) openImageViewer(img.src, img.alt);
  });
}

// ---------------------------------------------------------------- start-up
loadLocalLlms();
bindControls();
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", bindImageViewer);
else bindImageViewer();

const storedServer = lsGet("qyx.server");
if (storedServer) {
  state.server = dropSlash(storedServer);
  window.__QYX_API_BASE = state.server;
}

registerClient();
setInterval(registerClient, 60000);
setTimeout(() => loadCustomLlmProfile(false), 1800);
loadProfiles();

loadConfig();
loadHealth();
setInterval(loadHealth, 30000);
setInterval(loadConfig, 15000);
if (lsGet("qyx.navCollapsed") === "1") navCollapseSet(true);

window.__qyxLoadChats();
const bootChat = query.get("chat") || __boot.chat;
// The list load may have opened it already, or be opening it: a second opening would rebuild
// the thread under what the user has begun. A chat the user asked for meanwhile (any opening
// but the list's own pick) keeps the view.
if (bootChat) setTimeout(() => {
  const asked = window.__qyxCurrentChatId;
  if (asked === bootChat) return;
  if (asked && asked !== window.__qyxAutoPicked) return;
  // A chat was open and has been closed since (archived, say): the user's view stays empty.
  if (!asked && window.__qyxChatViewToken) return;
  if (!state.current || state.current.id !== bootChat) window.__qyxOpenChat(bootChat);
}, 1200);

// Published for the page's other script body and for the panels built on this one.
Object.assign(window, {
  $: $, esc: esc, escHtml: escHtml, api: api, md: md, fillMarkdown: fillMarkdown, flushMarkdown: flushMarkdown,
  appendMarkdown: appendMarkdown, highlight: highlight, renderMath: renderMath, renderMermaid: renderMermaid,
  ensureMermaid: ensureMermaid, openImageViewer: openImageViewer, copyText: copyText, applyTheme: applyTheme,
  applyFont: applyFont, applyFontFamily: applyFontFamily, navCollapseSet: navCollapseSet, setConn: setConn,
  loadConfig: loadConfig, loadHealth: loadHealth, registerClient: registerClient, reportClientError: reportClientError,
  diagLog: diagLog, loadCustomLlmProfile: loadCustomLlmProfile, rememberServer: rememberServer, fmtUptime: fmtUptime,
  CLIENT_ID: CLIENT_ID, CLIENT_NAME: CLIENT_NAME, __qyxEl: el, __qyxErrText: errText,
});
window.__qyxBoot = __boot;
