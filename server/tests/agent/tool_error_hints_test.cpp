#include <gtest/gtest.h>

#include <string>

#include "agent/tool_error_hints.hpp"

using namespace qyx::agent;

namespace {

const std::string kJobStart =
    "Долгая команда: используй job_start(local_exec, args={kind,cmd,cwd,timeout_ms}) и забирай результат через job_output, либо разбей на короткие шаги.";
const std::string kNarrow =
    "Сократи область поиска (path/glob/limit) или используй точечный инструмент вместо полного обхода.";
const std::string kOldText =
    "Перечитай файл через read_file и возьми точный уникальный фрагмент (с отступами), либо используй write_file.";
const std::string kLocalTool =
    "Вызывай встроенный tool напрямую по имени; local_tool — только для установленных local_tools/плагинов.";
const std::string kClient =
    "Локальный клиент не подключён: запусти qyx-client на рабочей машине и проверь сервер; без него команды/файлы недоступны.";
const std::string kBudget =
    "Сработал лимит хода: заверши текущую ветку или подними QYX_ACTION_BUDGET/QYX_SEARCH_BUDGET; не повторяй тот же вызов.";
const std::string kJson =
    "Контент не прошёл проверку кода/JSON: исправь синтаксис и повтори write_file; пустой/частичный JSON не записывай.";

struct Case {
  const char* tool;
  const char* text;
  const char* error_class;
  const std::string& hint;
};
const std::string kNone;

// Every fragment of both tables, in their order, plus the precedence between rows.
const Case kCases[] = {
    // class table
    {"grep", "Таймаут ожидания", "timeout", kNarrow},
    {"grep", "Request TIMEOUT", "timeout", kNarrow},
    {"grep", "connect timed out", "timeout", kNarrow},
    {"grep", "Клиент отключился", "client_disconnected", kClient},
    {"grep", "Нет подключения", "client_disconnected", kClient},
    {"grep", "no Client attached", "client_disconnected", kClient},
    {"grep", "Файл НЕ НАЙДЕН", "not_found", kNone},
    {"grep", "File Not Found", "not_found", kNone},
    {"grep", "Unknown tool: foo", "not_found", kNone},
    {"grep", "denied by Sandbox", "sandbox", kNone},
    {"grep", "путь ВНЕ ПРОЕКТА", "sandbox", kNone},
    {"grep", "MCP server died", "mcp", kNone},
    {"grep", "Win32COM failure", "com", kNone},
    {"grep", "AutoCAD is busy", "com", kNone},
    {"grep", "HTTP 403", "http_403", kNone},
    {"grep", "Forbidden", "http_403", kNone},
    {"grep", "boom", "error", kNone},
    {"grep", "", "error", kNone},
    {"grep", "timeout from client, 403", "timeout", kNarrow},
    {"grep", "client got 403", "client_disconnected", kClient},
    // hint table
    {"local_exec", "timeout: tool превысил 5s", "timeout", kJobStart},
    {"run_python", "Таймаут", "timeout", kJobStart},
    {"run_command", "timed out", "timeout", kJobStart},
    {"search_files", "timeout: tool превысил 5s", "timeout", kNarrow},
    {"Local_Exec", "timeout", "timeout", kNarrow},
    {"edit_file", "old text not found in a.rs", "not_found", kOldText},
    {"edit_file", "OLD не найден", "not_found", kOldText},
    {"edit_file", "old is empty", "error", kOldText},
    {"local_tool", "Unknown local tool x", "error", kLocalTool},
    {"local_tool", "tool 'x' not found", "not_found", kLocalTool},
    {"local_tool", "Tool not found", "not_found", kLocalTool},
    {"read_file", "клиент не отвечает", "error", kClient},
    {"read_file", "client", "client_disconnected", kClient},
    {"read_file", "нет подключ", "client_disconnected", kClient},
    {"grep", "Action budget exhausted", "error", kBudget},
    {"grep", "search budget", "error", kBudget},
    {"grep", "tool budget", "error", kBudget},
    {"write_file", "JSON check_failed", "error", kJson},
    {"write_file", "json: expected value at line 1", "error", kJson},
    {"write_file", "json EOF while parsing", "error", kJson},
    {"write_file", "invalid json", "error", kNone},
};

}  // namespace

TEST(ToolErrorHints, BothTables) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + ": " + c.text);
    EXPECT_EQ(classify_tool_error(c.text), c.error_class);
    EXPECT_EQ(tool_error_hint(c.tool, c.text), c.hint);
  }
}
