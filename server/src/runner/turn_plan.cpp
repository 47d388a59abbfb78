#include "runner/turn_plan.hpp"

#include <cmath>
#include <limits>

#include "common/core/env.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::runner {

using nlohmann::json;

namespace {

constexpr const char* kBasePromptLines[] = {
    "Ты — Vandrel, работаешь на Windows. Отвечай по-русски, кратко и по делу.",
    "",
    "ОКРУЖЕНИЕ: Windows; cmd/PowerShell. НЕТ sed/awk/heredoc (<<EOF), НЕТ bash-синтаксиса.",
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
    "необходимости; C:\\temp и посторонние папки — только если это явно нужно и согласовано. Следуй domain-профилю "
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
    "Если команда не сработала из-за Windows — не повторяй её, выбери инструмент/синтаксис Windows.",
    "ПРОСТЫЕ ВОПРОСЫ (арифметика, определения, короткий факт) — отвечай сразу, БЕЗ инструментов.",
    "ОБЪЯСНЕНИЯ: на вопрос «почему/что случилось/объясни» отвечай текстом без инструментов и без todo_write, если не "
    "просят проверить или исправить.",
    "БЮДЖЕТ: жёсткого лимита tool-вызовов нет. Не делай бессмысленных повторов; todo_write — только при реальном "
    "изменении плана.",
    "НЕ повторяй предыдущие ответы и не копируй старые блоки — отвечай только на новое сообщение.",
};

}  // namespace

std::string base_system_prompt() {
  std::string out;
  for (std::size_t i = 0; i < std::size(kBasePromptLines); ++i) {
    if (i > 0) out += '\n';
    out += kBasePromptLines[i];
  }
  const std::string api = core::env_get("QYX_API_URL").value_or("http://127.0.0.1:47806");
  out += "\nСЕРВЕРНЫЙ API: " + api + ". Не угадывай порты и не сканируй localhost; используй этот адрес и специализированные tools.";
  return out;
}

std::uint64_t budget_of(std::uint64_t context, double ratio) {
  const double v = std::floor(static_cast<double>(context) * ratio);
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return v <= 0 ? 0 : static_cast<std::uint64_t>(v);
}

bool is_local_qwen(const llm::LlmSettings& llm) {
  return llm::is_local_base(llm.api_base) && core::unicode_lower(llm.model).find("qwen") != std::string::npos;
}

TurnPlan simple_turn_plan(const llm::LlmSettings& llm) {
  TurnPlan p;
  p.packs = {"core", "mcp", "web"};
  p.mcp = {"__none__"};
  p.reasoning_budget = budget_of(llm.context_size, 0.12);
  p.local_qwen = is_local_qwen(llm);
  return p;
}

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

std::vector<agent::HistoryItem> history_from_anchor(const std::vector<store::Message>& messages, std::uint64_t anchor) {
  std::vector<agent::HistoryItem> out;
  for (std::size_t i = anchor < messages.size() ? anchor : 0; i < messages.size(); ++i)
    if (messages[i].role == "user" || messages[i].role == "assistant")
      out.push_back({messages[i].role, messages[i].content});
  return out;
}

}  // namespace qyx::runner
