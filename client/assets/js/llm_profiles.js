// The settings pane of LLM profiles, and the bindings of the parameters window and the pane.
import { state, W, api, toast, errText, $, el, post, panes } from "./kit.js";
import { refreshLlmChip, fieldText, KEY_KEPT, call, refusal, QWEN_MODEL, QWEN_BASE, openParams,
  closeParams, switchParamsTab, onProfileChange, newLocalProfile, loadCustomIntoParams, quickQwen,
  paramsLocal, paramsProbe, saveParams, loadCacheStats, renderLlmChip, applyProfileMode,
  updateParamsLlmInfo, normalizeApiBase, loadParamsCache, chatCacheStats, renderChatCacheBars,
  loadClientSettings, saveClientSettings } from "./chat_params.js";

// ================================================================ LLM profiles pane
state.llmProfiles = state.llmProfiles || [];
state.llmActive = state.llmActive || "";
state.llmEdit = state.llmEdit || "";
const LP_FIELDS = { lpName: "name", lpBase: "apiBase", lpModel: "model", lpTemp: "temperature", lpMax: "maxTokens", lpTopP: "topP", lpRatio: "compactRatio" };

function afterProfileChange() {
  if (typeof W.loadConfig === "function") W.loadConfig();
  if (typeof W.loadHealth === "function") W.loadHealth();
  refreshLlmChip();
}

// Where the endpoint in use comes from, as the server resolves it: the environment first, then the
// active profile, then config.json, else the echo stand-in.
function sourceText(src) {
  if (src === "env") return "из переменных окружения (QYX_LLM_API_BASE, QYX_LLM_MODEL, QYX_LLM_API_KEY)";
  if (src === "config") return "из config.json в папке данных сервера";
  if (src === "echo") return "ничего не настроено — сервер отвечает эхом; создайте профиль или задайте QYX_LLM_API_BASE";
  return "из активного профиля «" + src + "»";
}
function renderInUse() {
  const box = $("llmInUse");
  if (!box) return;
  box.textContent = "";
  const c = state.llmInUse;
  if (!c) { box.appendChild(el("div", "hint", "сервер не ответил")); return; }
  box.appendChild(el("div", "llm-in-use-main", String(c.api_base || "—") + " · " + String(c.model || "—") +
    (c.context_size ? " · ctx " + c.context_size : "")));
  box.appendChild(el("div", "llm-in-use-src", sourceText(String(c.provider ?? ""))));
}

async function loadLlm(keepEdit) {
  try { state.llmInUse = await api("/api/config"); } catch (e) { state.llmInUse = null; }
  renderInUse();
  let a;
  try { a = await api("/api/llm/profiles"); } catch (e) { toast("LLM: " + errText(e)); return; }
  state.llmProfiles = a && Array.isArray(a.profiles) ? a.profiles.filter((p) => p && typeof p === "object") : [];
  state.llmActive = (a && a.active) || "";
  renderLlmProfiles();
  const byName = (n) => state.llmProfiles.find((p) => p.name === n);
  const shown = (keepEdit && byName(state.llmEdit)) || byName(state.llmActive) || state.llmProfiles[0];
  if (shown) editLlm(shown);
  else $("llmEditor").classList.add("hidden");
}

function renderLlmProfiles() {
  const box = $("llmProfiles");
  box.textContent = "";
  if (!state.llmProfiles.length) {
    box.appendChild(el("div", "hint", "Профилей нет: ходы идут через эндпоинт выше. «＋ Профиль» сохранит его как профиль."));
    return;
  }
  for (const p of state.llmProfiles) {
    const active = p.name === state.llmActive;
    const row = el("div", "llm-row" + (active ? " active" : ""));
    row.dataset.name = String(p.name ?? "");
    const text = el("div", "llm-row-text");
    text.appendChild(el("div", "llm-row-name", (active ? "● " : "○ ") + (p.name ?? "")));
    text.appendChild(el("div", "hint", (p.apiBase ?? "") + " · " + (p.model ?? "") + " · ctx " + (p.runtimeContext ?? p.maxContextTokens ?? "") +
      " · T " + (p.temperature ?? "") + (p.temperatureLocked ? " 🔒" : "")));
    const btn = el("button", "ghost small llm-activate", active ? "активен" : "активировать");
    btn.addEventListener("click", (e) => { e.stopPropagation(); setLlmActive(p.name); });
    row.append(text, btn);
    row.addEventListener("click", () => editLlm(p));
    box.appendChild(row);
  }
}

function editLlm(p) {
  state.llmEdit = String(p.name ?? "");
  $("llmEditor").classList.remove("hidden");
  for (const [id, key] of Object.entries(LP_FIELDS)) $(id).value = fieldText(p[key]);
  $("lpCtx").value = fieldText(p.runtimeContext ?? p.maxContextTokens);
  // The server never gives a stored key back: the field stays empty and says whether one is kept.
  $("lpKey").value = "";
  $("lpKey").placeholder = p.hasKey ? KEY_KEPT : "apiKey";
  $("lpTempLock").checked = !!p.temperatureLocked;
  $("lpRatioLock").checked = !!p.compactRatioLocked;
  $("lpAllowModel").checked = !!p.allowModelChoice;
  $("lpInfo").textContent = "";
}

function fillEditor(preset) {
  $("llmEditor").classList.remove("hidden");
  $("lpName").value = preset.name;
  $("lpBase").value = preset.apiBase;
  $("lpModel").value = preset.model;
  $("lpKey").value = "";
  $("lpKey").placeholder = "apiKey";
  $("lpCtx").value = String(preset.context);
  $("lpTemp").value = "1";
  $("lpMax").value = "100000";
  $("lpTopP").value = "1";
  $("lpRatio").value = "0.8";
  $("lpTempLock").checked = false;
  $("lpRatioLock").checked = false;
  $("lpAllowModel").checked = false;
  $("lpInfo").textContent = "";
}

function editorNumber(id, def, bound) {
  const t = $(id).value.trim().replace(",", ".");
  const n = Number(t);
  if (!t || !Number.isFinite(n)) return def;
  return bound ? Math.max(bound, Math.round(n)) : n;
}

async function saveLlmProfile() {
  const name = $("lpName").value.trim();
  if (!name) { toast("Укажите имя профиля"); return; }
  const body = {
    name,
    apiBase: $("lpBase").value.trim(),
    model: $("lpModel").value.trim(),
    apiKey: $("lpKey").value,
    maxContextTokens: editorNumber("lpCtx", 131072, 1024),
    temperature: editorNumber("lpTemp", 0.6),
    maxTokens: editorNumber("lpMax", 4096, 1),
    topP: editorNumber("lpTopP", 1),
    compactRatio: editorNumber("lpRatio", 0.6),
    temperatureLocked: $("lpTempLock").checked,
    compactRatioLocked: $("lpRatioLock").checked,
    allowModelChoice: $("lpAllowModel").checked,
  };
  let r;
  try { r = await call("POST", "/api/llm/profiles", body); } catch (e) { $("lpInfo").textContent = "Ошибка: " + errText(e); return; }
  if (!r.ok) { $("lpInfo").textContent = "Ошибка: " + refusal(r); return; }
  $("lpKey").value = "";
  toast("Профиль сохранён: " + name);
  state.llmEdit = name;
  await loadLlm(true);
  if (typeof W.syncChatMeta === "function") Promise.resolve(W.syncChatMeta()).catch(() => {});
  afterProfileChange();
}

async function deleteLlmProfile() {
  const name = state.llmEdit;
  if (!name || !name.trim()) return;
  if (!confirm("Удалить профиль " + name + "?")) return;
  let r;
  try { r = await call("DELETE", "/api/llm/profiles/" + encodeURIComponent(name)); } catch (e) { toast("Удаление: " + errText(e)); return; }
  if (!r.ok) { toast("Удаление: " + refusal(r)); return; }
  toast("Удалён: " + name);
  await loadLlm();
  afterProfileChange();
}

async function setLlmActive(name) {
  let r;
  try { r = await call("POST", "/api/llm/active", { name }); } catch (e) { toast("Профиль: " + errText(e)); return; }
  if (!r.ok) { toast("Профиль: " + refusal(r)); return; }
  toast("Активный профиль: " + name);
  await loadLlm(true);
  afterProfileChange();
}

async function testLlm() {
  const name = $("lpName").value.trim();
  const line = $("llmLocalInfo");
  try {
    const a = (await post("/api/llm/test", { name: name || null })) || {};
    const models = Array.isArray(a.models) ? a.models.map(String) : [];
    line.textContent = a.ok ? "OK: " + (models.slice(0, 3).join(", ") || "модели получены") : "Не отвечает: " + (a.error || "?");
  } catch (e) { line.textContent = "Проверка: " + errText(e); }
}

async function localLlm() {
  const line = $("llmLocalInfo");
  try {
    const a = (await api("/api/llm/local")) || {};
    if (a.ok) {
      const models = Array.isArray(a.models) ? a.models.map(String) : [];
      const model = models[0] || QWEN_MODEL;
      fillEditor({ name: "Qwen (local)", apiBase: String(a.url ?? ""), model, context: a.context || 188416 });
      line.textContent = "локальная LLM: " + (a.url ?? "") + " · " + model;
      toast("Локальная Qwen доступна — профиль подставлен, нажмите «Сохранить»");
    } else {
      line.textContent = "локальная LLM недоступна: " + (a.error ?? "");
      toast("Локальная LLM не отвечает: " + (a.error || "?"));
    }
  } catch (e) { line.textContent = "Локальная LLM: " + errText(e); }
}

// A new profile starts from the endpoint in use (its key stays on the server and is not copied);
// the local Qwen preset only when the server has none to give.
function newLlmProfile() {
  const c = state.llmInUse;
  const usable = c && c.api_base && c.provider !== "echo";
  fillEditor(usable
    ? { name: "", apiBase: String(c.api_base), model: String(c.model ?? ""), context: Number(c.context_size) || 131072 }
    : { name: "", apiBase: QWEN_BASE, model: QWEN_MODEL, context: 188416 });
  $("lpName").focus();
}

async function detectLlm() {
  const line = $("llmLocalInfo");
  line.textContent = "ищу LLM…";
  try {
    const a = await api("/api/llm/autodetect");
    const c = a && Array.isArray(a.candidates) ? a.candidates[0] : null;
    if (!c) throw new Error("локальный/облачный LLM не найден");
    $("llmEditor").classList.remove("hidden");
    $("lpBase").value = fieldText(c.api_base);
    $("lpModel").value = fieldText(c.model);
    if (c.context) $("lpCtx").value = String(c.context);
    if (!$("lpName").value.trim()) $("lpName").value = c.source === "local" ? "Локальная" : "DeepSeek";
    line.textContent = "найдено: " + (c.api_base ?? "") + " · " + (c.model ?? "") + (c.context ? " · ctx " + c.context : "");
    toast("LLM: " + (c.model ?? ""));
  } catch (e) { line.textContent = "Ошибка: " + errText(e); }
}

// ---------------------------------------------------------------- bindings
function bindParams() {
  const on = (id, ev, fn) => { const n = $(id); if (n) n.addEventListener(ev, fn); };
  on("llmChip", "click", () => openParams());
  on("paramsClose", "click", closeParams);
  on("paramsModal", "click", (e) => { if (e.target === e.currentTarget) closeParams(); });
  document.querySelectorAll("#paramsModal .ptab").forEach((b) => b.addEventListener("click", () => switchParamsTab(b.dataset.ptab)));
  on("pLlm", "change", onProfileChange);
  on("pLlmNewLocal", "click", newLocalProfile);
  on("pLlmLoadCustom", "click", loadCustomIntoParams);
  on("pLlmQwenQuick", "click", quickQwen);
  on("pLlmLocal", "click", paramsLocal);
  on("pLlmDetect", "click", () => paramsProbe("detect"));
  on("pLlmTest", "click", () => paramsProbe("test"));
  on("pSave", "click", saveParams);
  on("llmNew", "click", newLlmProfile);
  on("llmLocalBtn", "click", localLlm);
  on("llmDetect", "click", detectLlm);
  on("llmTestBtn", "click", testLlm);
  on("lpSave", "click", saveLlmProfile);
  on("lpDelete", "click", deleteLlmProfile);
}
bindParams();
panes.llm = { load() { loadLlm(); loadCacheStats(); } };

// The chip follows every chat the page opens.
const openedBefore = W.__qyxOnChatOpened;
W.__qyxOnChatOpened = function (chat, switched) {
  if (typeof openedBefore === "function") openedBefore(chat, switched);
  renderLlmChip();
  refreshLlmChip();
};

Object.assign(W, {
  openParams, closeParams, saveParams, switchParamsTab, applyProfileMode, updateParamsLlmInfo, paramsProbe,
  paramsDetect: () => paramsProbe("detect"), paramsTest: () => paramsProbe("test"), paramsLocal, normalizeApiBase,
  loadParamsCache, chatCacheStats, renderChatCacheBars, loadClientSettings, saveClientSettings, renderLlmChip, refreshLlmChip,
  loadLlm, loadCacheStats, renderLlmProfiles, editLlm, saveLlmProfile, deleteLlmProfile, setLlmActive, testLlm, localLlm,
  newLlmProfile, detectLlm,
});
