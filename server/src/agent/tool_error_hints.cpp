#include "agent/tool_error_hints.hpp"

#include <array>
#include <initializer_list>

#include "common/core/unicode.hpp"

namespace qyx::agent {

namespace {

// Up to three fragments; unused places stay empty.
using Fragments = std::array<std::string_view, 3>;

bool has_any(std::string_view low, std::initializer_list<std::string_view> fragments) {
  for (std::string_view f : fragments)
    if (low.find(f) != std::string_view::npos) return true;
  return false;
}

bool has_fragment(std::string_view low, const Fragments& fragments) {
  for (std::string_view f : fragments)
    if (!f.empty() && low.find(f) != std::string_view::npos) return true;
  return false;
}

bool has(std::string_view low, std::string_view f) { return low.find(f) != std::string_view::npos; }

struct ClassRow {
  Fragments fragments;
  std::string_view name;
};

// First row with a fragment in the lower-cased text wins.
constexpr ClassRow kClasses[] = {
    {{"таймаут", "timeout", "timed out"}, "timeout"},
    {{"клиент отключ", "нет подключ", "client"}, "client_disconnected"},
    {{"не найден", "not found"}, "not_found"},
    {{"unknown tool"}, "not_found"},
    {{"sandbox", "вне проекта"}, "sandbox"},
    {{"mcp"}, "mcp"},
    {{"win32com", "autocad"}, "com"},
    {{"403", "forbidden"}, "http_403"},
};

constexpr Fragments kTimeout = {"таймаут", "timeout", "timed out"};

bool is_exec_tool(std::string_view tool) {
  return tool == "run_python" || tool == "local_exec" || tool == "run_command";
}

}  // namespace

std::string classify_tool_error(std::string_view text) {
  const std::string low = core::unicode_lower(text);
  for (const ClassRow& row : kClasses)
    if (has_fragment(low, row.fragments)) return std::string(row.name);
  return "error";
}

std::string tool_error_hint(std::string_view tool, std::string_view text) {
  const std::string low = core::unicode_lower(text);
  if (has_fragment(low, kTimeout)) {
    if (is_exec_tool(tool))
      return "Долгая команда: используй job_start(local_exec, args={kind,cmd,cwd,timeout_ms}) и забирай результат "
             "через job_output, либо разбей на короткие шаги.";
    return "Сократи область поиска (path/glob/limit) или используй точечный инструмент вместо полного обхода.";
  }
  if (has_any(low, {"old text not found", "old не найден", "old is empty"}))
    return "Перечитай файл через read_file и возьми точный уникальный фрагмент (с отступами), либо используй "
           "write_file.";
  if (has(low, "unknown local tool") || (has(low, "tool '") && has(low, "not found")) || has(low, "tool not found"))
    return "Вызывай встроенный tool напрямую по имени; local_tool — только для установленных local_tools/плагинов.";
  if (has_any(low, {"клиент", "client", "нет подключ"}))
    return "Локальный клиент не подключён: запусти qyx-client на рабочей машине и проверь сервер; без него "
           "команды/файлы недоступны.";
  if (has_any(low, {"action budget", "search budget", "tool budget"}))
    return "Сработал лимит хода: заверши текущую ветку или подними QYX_ACTION_BUDGET/QYX_SEARCH_BUDGET; не "
           "повторяй тот же вызов.";
  if (has(low, "json") && has_any(low, {"check_failed", "expected", "eof"}))
    return "Контент не прошёл проверку кода/JSON: исправь синтаксис и повтори write_file; пустой/частичный JSON "
           "не записывай.";
  return "";
}

}  // namespace qyx::agent
