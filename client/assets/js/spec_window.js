// The spec window over the project's spec folder.
import { state, enc, el, $, api, errText, toast, post, curId } from "./kit.js";

// ---------------------------------------------------------------- spec window
const CONSTITUTION_TEMPLATE = ["# Constitution", "", "## Core principles", "", "## Quality gates", ""].join("\n");
const SPEC_ASK = { feature: "Название фичи:", bug: "Название бага:", idea: "Идея:" };
state.spec = { items: [], slug: "", file: "", kind: "" };

const specProject = () => String((state.current && state.current.project_path) || "").trim();
const specQuery = (extra) => "project=" + enc(specProject()) + (extra || "");
// An answer with `ok` false is a failure with its `error`.
function okOrThrow(r, what) {
  if (!r || r.ok === false) throw new Error((r && r.error) || what);
  return r;
}

function specRow(it) {
  const row = el("div", "spec-item");
  const acc = it.acceptance || {};
  const tasks = it.tasks || {};
  const files = Array.isArray(it.files) ? it.files : [];
  row.appendChild(el("div", "spec-item-title", String(it.slug ?? "") + " · " + String(it.phase ?? "")));
  row.appendChild(el("div", "hint", "acceptance " + (acc.done ?? 0) + "/" + (acc.total ?? 0) + " · tasks " +
    (tasks.done ?? 0) + "/" + (tasks.total ?? 0) + (it.converged ? " · ✓ converged" : "")));
  const bar = el("div", "spec-files");
  for (const f of files) {
    const b = el("button", "ghost small spec-file", String(f).replace(".md", ""));
    b.addEventListener("click", (e) => { e.stopPropagation(); specLoadFile(it.slug, f); });
    bar.appendChild(b);
  }
  row.appendChild(bar);
  row.addEventListener("click", () => specLoadFile(it.slug, files[0] || "spec.md"));
  return row;
}

async function loadSpecStatus() {
  const list = $("specList");
  if (!list) return;
  list.textContent = "…";
  try {
    const r = okOrThrow(await api("/api/spec/status?" + specQuery()), "status");
    const items = Array.isArray(r.items) ? r.items : [];
    state.spec.items = items;
    $("specRoot").textContent = String(r.root || "");
    $("specInfo").textContent = window.fmtCount(items.length, "артефакт", "артефакта", "артефактов") + " · конституция: " + (r.constitution ? "есть" : "нет");
    list.textContent = "";
    if (!items.length) list.appendChild(el("div", "hint", "Пусто — создайте Feature/Bug/Idea."));
    for (const it of items) list.appendChild(specRow(it));
  } catch (e) {
    list.textContent = "Ошибка: " + errText(e);
  }
}

function showSpecEditor(kind, slug, file, title, info, content) {
  Object.assign(state.spec, { kind, slug, file });
  $("specFileTitle").textContent = title;
  $("specFileInfo").textContent = info;
  const ta = $("specContent");
  ta.value = content;
  $("specEditor").classList.remove("hidden");
  ta.focus();
}

async function specLoadFile(slug, file) {
  try {
    const r = okOrThrow(await api("/api/spec/read?" + specQuery("&slug=" + enc(slug) + "&file=" + enc(file))), "read");
    const content = String(r.content ?? "");
    showSpecEditor("file", slug, file, slug + " / " + file, content.length + " симв", content);
  } catch (e) {
    toast("Spec: " + errText(e));
  }
}

async function specConstitution() {
  try {
    const r = (await api("/api/spec/constitution?" + specQuery())) || {};
    showSpecEditor("constitution", "", "constitution.md", "constitution.md", "принципы проекта", String(r.content || "") || CONSTITUTION_TEMPLATE);
  } catch (e) {
    toast("Ошибка: " + errText(e));
  }
}

// A failed save keeps the editor's text as it stands.
async function specSave() {
  const s = state.spec;
  const content = $("specContent").value;
  try {
    if (s.kind === "constitution") {
      await post("/api/spec/constitution", { project: specProject(), content });
      toast("Конституция сохранена");
    } else {
      if (s.kind !== "file" || !s.slug || !s.file) return toast("Выберите spec-файл");
      await post("/api/spec/write", { project: specProject(), slug: s.slug, file: s.file, content });
      toast("Сохранено");
    }
  } catch (e) {
    return toast("Ошибка: " + errText(e));
  }
  loadSpecStatus();
}

async function specCreate(kind) {
  const project = specProject();
  if (!project) return toast("У чата не выбран project_path");
  const title = window.prompt(SPEC_ASK[kind] || SPEC_ASK.feature, "");
  if (title === null || !title.trim()) return;
  const description = window.prompt("Короткое описание (необязательно):", "") ?? "";
  let r;
  try {
    r = (await post("/api/spec/create", { project, kind, title, description })) || {};
  } catch (e) {
    return toast("Ошибка: " + errText(e));
  }
  toast("Создано: " + String(r.slug ?? ""));
  await loadSpecStatus();
  if (r.slug) await specLoadFile(r.slug, r.file || "spec.md");
}

async function specConverge() {
  const s = state.spec;
  const slug = (s.kind === "file" && s.slug) || (s.items[0] && s.items[0].slug) || "";
  if (!slug) return toast("Нет spec-артефакта");
  let r;
  try {
    r = (await post("/api/spec/converge", { project: specProject(), slug, commands: [] })) || {};
  } catch (e) {
    return toast("Ошибка: " + errText(e));
  }
  toast("Converge: " + String(r.verdict ?? ""));
  await loadSpecStatus();
  await specLoadFile(slug, "converge.md");
}

function openSpec() {
  if (!curId()) return toast("Откройте чат");
  if (!specProject()) return toast("У чата не выбран project_path");
  Object.assign(state.spec, { items: [], slug: "", file: "", kind: "" });
  $("specEditor").classList.add("hidden");
  $("specModal").classList.remove("hidden");
  loadSpecStatus();
}

export { specProject, specLoadFile, loadSpecStatus, specConstitution, specSave, specCreate,
  specConverge, openSpec };
