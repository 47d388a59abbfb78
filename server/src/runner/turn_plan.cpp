/*
 * Turns the prompt, the settings and the environment into the text, tool packs and token numbers a
 * send turn starts from. The served address is the only state that changes here: it is written
 * when the listener is bound, read under the same mutex, and picked up by base_system_prompt at
 * each call. Packs take two steps, heuristic_plan proposing them and merge_turn_packs completing
 * the list. The budgets are unsigned arithmetic, so each subtraction is guarded against wrapping
 * below zero, and the QYX_HISTORY_TOKENS override wins in both history budgets.
 */
#include "runner/turn_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "catalog/tool_catalog.hpp"
#include "common/core/env.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "llm/profile_store.hpp"

namespace qyx::runner {

using nlohmann::json;

namespace {

// One array entry is one line of the prompt. Neighbouring literals with no comma between them join
// into a single entry, so adding or dropping a comma moves a line break in what the model reads.
constexpr const char* kBasePromptLines[] = {
    "Ты — Vandrel, работаешь на Linux. Отвечай по-русски, кратко и по делу.",
    "",
    "ОКРУЖЕНИЕ: Linux; /bin/sh.",
    "ЧТЕНИЕ ФАЙЛОВ: read_file(path, offset, limit) — листай фрагментами, не читай огромные файлы целиком.",
    "ПОИСК: для исследования кода сначала repo_map(структура) → semantic_search(смысл) → find_symbol(имя) / "
    "aoci_query(слои и связи) / aoci_graph(зависимости); только потом grep/glob/read. Не начинай анализ с grep.",
    "PYTHON: run_python(code) (или local_exec kind=python с чистым кодом, БЕЗ префикса 'python -c'). run_python сам "
    "доустанавливает отсутствующие pip-пакеты и повторяет запуск; не сообщай пользователю «модуль не установлен», "
    "пока автоустановка не провалилась.",
    "SHELL: run_command(cmd, kind=cmd|ps1) — команда без обёрток. PowerShell-пайплайны/командлеты (Select-Object, "
    "Get-*, $_, $env:) выполняй с kind=ps1 или через powershell -Command, не через cmd. Если в результате есть 'is "
    "not recognized as an internal or external command' и в команде был PowerShell-синтаксис — не повторяй ту же "
    "команду, исправь оболочку и сообщи причину.",
    "ПРОЕКТ: project_path — корень проекта. README.md/AGENTS.md/INDEX.md ищи в корне project_path; sandbox — только "
    "место для изменений, не источник документации проекта.",
    "ГРАНИЦЫ (контекст, не жёсткий блок): не расширяй задачу и не создавай файлы вне project/output без "
    "необходимости; /tmp и посторонние папки — только если это явно нужно и согласовано. Следуй domain-профилю "
    "и скиллу из brief; для office-задач — office-docs, для sysadmin/port/sftp — ops-профиль, для Tekla — read-only "
    "сначала.",
    "КОД: для понимания проекта сначала semantic_search/find_symbol/repo_map/aoci_query; после правок используй graph "
    "deps/dependents из enrich.",
    "СТАТИСТИКА: для контекста/токенов/стоимости используй dcp_stats, trace_stats, cost_track; не делай http_request "
    "для этих данных. AOCI/субагенты/spec/скриншоты — не более 3 вызовов за ход без реальной необходимости.",
    "ПЛАГИНЫ: для установки bundle используй plugin_manager action=install_bundle target=<путь>; tools появляются в "
    "следующем раунде, перезапуск не нужен.",
    "ДИФФЫ/ПРАВКИ: edit_file/smart_edit/batch_replace возвращают edits (+/−), проверяй их. write_file и fuzzy "
    "edit_file применяются сразу, без дополнительного подтверждения; не жди «ок» на обычную запись. Для "
    "многострочных правок используй patch_file(start_line,end_line,content) — он меняет ровно диапазон строк и "
    "проверяет синтаксис. Для переименований/шаблонных AST-правок используй structural_edit (сначала preview, затем "
    "apply=true), а не глобальный write_file.",
    "СКРЫТЫЕ TOOLS: если нужного инструмента нет в schema — tool_search(query=...), затем local_tool(name=..., "
    "arguments={...}). MCP: mcp_list + local_tool.",
    "Если команда не сработала из-за Linux — не повторяй её, выбери инструмент/синтаксис Linux.",
    "ПРОСТЫЕ ВОПРОСЫ (арифметика, определения, короткий факт) — отвечай сразу, БЕЗ инструментов.",
    "ОБЪЯСНЕНИЯ: на вопрос «почему/что случилось/объясни» отвечай текстом без инструментов и без todo_write, если не "
    "просят проверить или исправить.",
    "БЮДЖЕТ: жёсткого лимита tool-вызовов нет. Не делай бессмысленных повторов; todo_write — только при реальном "
    "изменении плана.",
    "НЕ повторяй предыдущие ответы и не копируй старые блоки — отвечай только на новое сообщение.",
};


// Guards g_served_url, which one thread may replace while turns on other threads build their
// prompts.
std::mutex g_served_mu;
std::string g_served_url = "http://127.0.0.1:47801";

// A tool pack and the words that switch it on. The words are searched for in the lower-cased
// prompt, so they must be lower case themselves, and they match anywhere in the text, so a stem
// covers its inflected endings.
struct PackGroup {
  const char* pack;
  std::vector<std::string_view> words;
};

// Table order is the order of the packs in the plan. A word may stand in several groups: "search"
// switches on both "code" and "web". The static is built once, on first use.
const std::vector<PackGroup>& pack_groups() {
  static const std::vector<PackGroup> groups = {
      {"code", {"код", "code", "функц", "баг", "тест", "рефактор", "cargo", "python", "rust", "js", "sql", "lsp", "diff",
                "символ", "поиск", "найди", "найти", "где", "search"}},
      {"git", {"git", "commit", "ветк", "branch", "merge", "diff", "pr "}},
      {"web", {"поиск", "search", "http", "url", "сайт", "web"}},
      {"docs", {"докум", "docs", "adr", "readme", "api"}},
      {"data", {"json", "csv", "xml", "таблиц"}},
      {"ui", {"скрин", "ui", "интерфейс", "дизайн", "палитр"}},
      {"fem", {"расчёт", "мкэ", "fem", "конечн"}},
      {"ops", {"сервис", "лог", "процесс", "метрик", "ops", "system"}},
  };
  return groups;
}

bool has(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& s : list)
    if (s == name) return true;
  return false;
}

}  // namespace

void set_served_api_address(std::string_view bind, std::uint16_t port) {
  std::string host(bind);
  // A wildcard address says where to listen, not where to connect, so the loopback address takes
  // its place. A bare IPv6 host gets brackets, since its colons would otherwise run into the
  // port's.
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") host = "127.0.0.1";
  else if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  // The host is settled before the lock is taken, so the lock covers just the replacement of the
  // string.
  std::lock_guard lk(g_served_mu);
  g_served_url = "http://" + host + ":" + std::to_string(port);
}

std::string served_api_url() {
  std::lock_guard lk(g_served_mu);
  // Returns a copy made while the lock is held; a reference could be read during a later
  // replacement.
  return g_served_url;
}

std::string base_system_prompt() {
  std::string out;
  for (std::size_t i = 0; i < std::size(kBasePromptLines); ++i) {
    // The separator goes before each line but the first, so the text has no trailing newline and
    // the API note brings its own.
    if (i > 0) out += '\n';
    out += kBasePromptLines[i];
  }
  // Looked up at each call, so a prompt built after the listener is bound names the real port.
  const std::string api = core::env_get("QYX_API_URL").value_or(served_api_url());
  out += "\nСЕРВЕРНЫЙ API: " + api + ". Не угадывай порты и не сканируй localhost; используй этот адрес и специализированные tools.";
  return out;
}

std::uint64_t budget_of(std::uint64_t context, double ratio) {
  const double v = std::floor(static_cast<double>(context) * ratio);
  // The literal is 2^64. Converting a double of that size or more to a 64-bit integer is
  // undefined, so the test must come before the cast. A zero or negative product gives 0, and 1001
  // × 0.5 = 500.5 gives 500.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return v <= 0 ? 0 : static_cast<std::uint64_t>(v);
}

bool is_local_qwen(const llm::LlmSettings& llm) {
  return llm::is_local_base(llm.api_base) && core::unicode_lower(llm.model).find("qwen") != std::string::npos;
}

// The singular "skill" is the first loaded one, or null when there is none, next to the full list.
// An unset thinking level is written as null, so the key stays present.
json config_event_data(const TurnPlan& plan) {
  return json{{"source", plan.source},
              {"skill", plan.skills.empty() ? json(nullptr) : json(plan.skills.front())},
              {"skills", plan.skills},
              {"thinking", core::value_or_null(plan.thinking)},
              {"temperature", core::finite_or_null(plan.temperature)},
              {"packs", plan.packs},
              {"mcp", plan.mcp},
              {"agent_mode", plan.project_manager ? "project_manager" : "simple"},
              {"reasoning_budget", plan.reasoning_budget}};
}

// Example: "Search JSON" is lowered to "search json", which hits "code", "web" and "data", so the
// packs are core, code, web, data, mcp.
agent::PlannerChoice heuristic_plan(std::string_view prompt, const std::vector<std::string>& enabled_mcp) {
  const std::string low = core::unicode_lower(prompt);
  agent::PlannerChoice plan;
  plan.tool_packs = {"core"};
  for (const auto& g : pack_groups())
    for (auto w : g.words)
      if (core::contains(low, w)) {
        plan.tool_packs.emplace_back(g.pack);
        // One hit is enough; going on would add the same pack again for each further word.
        break;
      }
  for (const auto& name : enabled_mcp)
    if (core::contains(low, core::unicode_lower(name))) plan.mcp_servers.push_back(name);
  // An explicit marker replaces the empty list when no enabled server is named in the prompt.
  if (plan.mcp_servers.empty()) plan.mcp_servers = {"__none__"};
  plan.tool_packs.emplace_back("mcp");
  return plan;
}

bool is_known_pack(std::string_view name) { return catalog::is_tool_pack_name(name); }

// Works on its own copy of the plan's packs. A brief that is not an array adds nothing, and
// entries that are not strings or not known packs are passed over. The presence check runs against
// the growing list, so a name repeated in the brief is added once. Packs {"git"} with a null brief
// become core, git, mcp, web.
std::vector<std::string> merge_turn_packs(std::vector<std::string> packs, const json& brief_packs) {
  if (brief_packs.is_array())
    for (const auto& p : brief_packs)
      if (p.is_string() && is_known_pack(p.get_ref<const std::string&>()) && !has(packs, p.get_ref<const std::string&>()))
        packs.push_back(p.get<std::string>());
  if (!has(packs, "core")) packs.insert(packs.begin(), "core");
  if (!has(packs, "mcp")) packs.emplace_back("mcp");
  if (!has(packs, "web")) packs.emplace_back("web");
  return packs;
}

std::optional<std::string> plan_thinking(const std::optional<std::string>& thinking) {
  // Any other value counts as no choice at all, rather than being passed on.
  if (thinking && (*thinking == "medium" || *thinking == "high" || *thinking == "off" || *thinking == "low")) return thinking;
  return std::nullopt;
}

std::optional<std::uint64_t> history_tokens_override() {
  const auto v = core::env_get("QYX_HISTORY_TOKENS");
  if (!v) return std::nullopt;
  const auto n = core::parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max());
  if (!n) return std::nullopt;
  // The floor holds for tiny values too: "0" gives 50, not an empty budget.
  return std::max<std::uint64_t>(50, *n);
}

std::uint64_t history_token_budget(std::uint64_t context_size) {
  // Returned before the clamp, so an override may lie outside 2000..500000.
  if (auto v = history_tokens_override()) return *v;
  double r = 0.6;
  if (const auto profile = llm::active_llm_profile(); profile && profile->compactRatio > 0.05 && profile->compactRatio <= 1)
    r = profile->compactRatio;
  // With ratio 0.6 a context of 2000 gives 1200, raised to 2000, and one of 1000000 gives 600000,
  // cut to 500000.
  return std::clamp<std::uint64_t>(budget_of(context_size, r), 2000, 500000);
}

std::uint64_t output_reserve(std::optional<std::uint64_t> max_tokens, std::uint64_t context_size) {
  // The two branches meet without a jump: 512 and 513 would halve to 256 anyway, and 514 gives
  // 257. Smaller contexts keep 256 as the cap.
  const std::uint64_t half = context_size < 514 ? 256 : context_size / 2;
  return std::min<std::uint64_t>(max_tokens.value_or(4096), half);
}

// Example: threshold 20000 and tools 3000 leave 16500. Project manager mode keeps that; simple
// mode with a context of 32768 takes a quarter, 8192. A context of 4000 would give 1000 and is
// raised to 1500.
std::uint64_t send_history_budget(std::uint64_t threshold, std::uint64_t tool_tokens, bool project_manager,
                                  std::uint64_t context_size) {
  const std::uint64_t taken = tool_tokens + 500;
  std::uint64_t b = threshold > taken ? threshold - taken : 0;
  b = std::clamp<std::uint64_t>(b, 2000, 800000);
  if (!project_manager) b = std::max<std::uint64_t>(1500, std::min(b, context_size / 4));
  // Applied last, so neither the clamp nor the simple-mode cap touches the override.
  if (auto v = history_tokens_override()) b = *v;
  return b;
}

std::uint64_t window_history_room(std::uint64_t context_size, std::uint64_t out_reserve, std::uint64_t tool_tokens) {
  const std::uint64_t taken = out_reserve + tool_tokens + 500;
  // Example: context 8192, reserve 2048 and tools 1000 leave 8192 − 3548 = 4644.
  return context_size > taken ? context_size - taken : 0;
}

std::uint64_t budget_after_skills(std::uint64_t budget, std::uint64_t skill_tokens) {
  // Without skills the budget passes unchanged, even below 1000; the floor applies once something
  // is taken off. 6000 less 5500 leaves 500, raised to 1000.
  if (skill_tokens == 0) return budget;
  return std::max<std::uint64_t>(1000, budget > skill_tokens ? budget - skill_tokens : 0);
}

}  // namespace qyx::runner
