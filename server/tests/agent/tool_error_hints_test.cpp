/*
 * Checks how the text of a failed tool call becomes an error class and a hint for the model.
 * classify_tool_error sees the text alone, while tool_error_hint also takes the tool name, so one
 * text can give different hints for different tools. The first test runs one table through both
 * functions and compares whole hint strings, so any change of wording must be made here as well.
 * The second builds the JSON answer of a command that ran and failed, and expects a hint put
 * together from its exit code and standard error.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/tool_error_hints.hpp"

using namespace qyx::agent;

namespace {

// Expected when one of the three command tools times out. Their names are compared with case:
// local_exec gets this hint, Local_Exec falls through to kNarrow.
const std::string kJobStart =
    "Долгая команда: используй job_start(local_exec, args={kind,cmd,cwd,timeout_ms}) и забирай результат через job_output, либо разбей на короткие шаги.";
// The time-out hint for tools that neither run commands nor ask a server.
const std::string kNarrow =
    "Сократи область поиска (path/glob/limit) или используй точечный инструмент вместо полного обхода.";
// Depends on edit_file and the word old in the text, not on the class: "old is empty" is classed
// as a plain error and still gets this hint.
const std::string kOldText =
    "Перечитай файл через read_file и возьми точный уникальный фрагмент (с отступами), либо используй write_file.";
// "Unknown local tool x" shows the two tables working apart: the class is error, because the words
// "unknown tool" are not adjacent, yet the hint is found.
const std::string kLocalTool =
    "Такого инструмента нет: не повторяй этот вызов. Вызывай только инструменты из списка этого запроса; недостающий найди через tool_search(query=...) и вызови через local_tool(name=..., arguments={...}).";
// Narrower than the class client_disconnected. The bare word "client" sets the class but brings no
// hint, while "клиент не ответил" brings the hint although its class is error.
const std::string kClient =
    "Локальный клиент не подключён: запусти qyx-client на рабочей машине и проверь сервер; без него команды/файлы недоступны.";
const std::string kBudget =
    "Сработал лимит хода: заверши текущую ветку или подними QYX_ACTION_BUDGET/QYX_SEARCH_BUDGET; не повторяй тот же вызов.";
// The word json is not enough: "invalid json" gets no hint, while json together with check_failed,
// expected value or EOF does.
const std::string kJson =
    "Контент не прошёл проверку кода/JSON: исправь синтаксис и повтори write_file; пустой/частичный JSON не записывай.";

// Goes by the tool: sourcegraph_search gets this hint for a time-out, although search_files gets
// kNarrow for the same class.
const std::string kHttp =
    "Сервер не ответил вовремя: проверь адрес и повтори позже; повтор сразу того же запроса вряд ли поможет.";

// The hint is a reference to one of the constants above, which live as long as the table, so the
// long texts are not copied into each row.
struct Case {
  const char* tool;
  const char* text;
  const char* error_class;
  const std::string& hint;
};
// Empty string, standing for "no hint".
const std::string kNone;

// Every fragment of both tables, in their order, plus the precedence between rows.
const Case kCases[] = {
    // class table
    {"grep", "Таймаут ожидания", "timeout", kNarrow},
    {"grep", "Request TIMEOUT", "timeout", kNarrow},
    {"grep", "connect timed out", "timeout", kNarrow},
    {"grep", "Клиент отключился", "client_disconnected", kNone},
    {"grep", "Нет подключения", "client_disconnected", kNone},
    {"grep", "no Client attached", "client_disconnected", kNone},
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
    {"grep", "client got 403", "client_disconnected", kNone},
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
    {"read_file", "клиент не отвечает", "error", kNone},
    {"read_file", "client", "client_disconnected", kNone},
    {"read_file", "нет подключ", "client_disconnected", kNone},
    // The client hint only where the hub said no client took the job.
    {"read_file", "нет подключённого клиента (запусти qyx-client и укажи сервер)", "client_disconnected", kClient},
    {"local_exec", "нет живого клиента", "error", kClient},
    {"run_command", "клиент отключён (heartbeat)", "client_disconnected", kClient},
    {"local_fs", "клиент не ответил", "error", kClient},
    // A time-out of a server is no search to narrow.
    {"http_request", "Timeout was reached", "timeout", kHttp},
    {"web_fetch", "fetch: Operation timed out after 30000 milliseconds", "timeout", kHttp},
    {"sourcegraph_search", "timeout", "timeout", kHttp},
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
  // Where a text fits several class rows, the earlier row decides: "timeout from client, 403" is
  // timeout, and without the time-out "client got 403" is client_disconnected and not http_403.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + ": " + c.text);
    EXPECT_EQ(classify_tool_error(c.text), c.error_class);
    EXPECT_EQ(tool_error_hint(c.tool, c.text), c.hint);
  }
}

// A command that ran and failed: its code and standard error, with what the code means; the
// decoder's note in every answer is no word about a missing client.
TEST(ToolErrorHints, AFailedCommandGetsItsCodeAndStderr) {
  // stderr_text is pasted between quotes into JSON, so it must already be escaped. The "\\n" in
  // the cargo row reaches the parser as \n, decodes to a line feed and is trimmed from the
  // expected hint.
  struct Row {
    int code;
    const char* stderr_text;
    const char* expected;
  };
  // Codes 126 and 127 have their own explanations, and code 1 gets the general advice. A code
  // above 128 is read as 128 plus a signal, so 137 is told as signal 9. With empty standard error
  // the "stderr:" part is left out altogether.
  const Row rows[] = {
      {1, "make: *** No rule to make target 'x'.",
       "Команда выполнилась и завершилась с кодом 1: исправь команду по stderr и повтори; тот же вызов без изменений "
       "даст то же. stderr: make: *** No rule to make target 'x'."},
      {127, "sh: 1: cargo: not found\\n",
       "Команда выполнилась и завершилась с кодом 127: программа не найдена, проверь её имя и PATH на машине клиента "
       "(Linux, /bin/sh). stderr: sh: 1: cargo: not found"},
      {126, "", "Команда выполнилась и завершилась с кодом 126: файл не запускается, проверь права на выполнение и интерпретатор."},
      {137, "", "Команда выполнилась и завершилась с кодом 137: процесс завершён сигналом 9, проверь память и время работы."},
  };
  for (const Row& r : rows) {
    const std::string text = std::string("{\"code\":") + std::to_string(r.code) +
                             ",\"encoding_hint\":\"stdout: valid utf-8 (auto); stderr: valid utf-8 (auto); decoded "
                             "automatically by client\",\"ok\":false,\"stderr\":\"" + r.stderr_text + "\",\"stdout\":\"\"}";
    SCOPED_TRACE(text);
    for (const char* tool : {"local_exec", "run_command", "run_python"}) EXPECT_EQ(tool_error_hint(tool, text), r.expected);
    EXPECT_NE(classify_tool_error(text), "client_disconnected");
    // The same text under a tool that runs no commands brings no hint, so the exit code is
    // explained only by virtue of the tool name.
    EXPECT_EQ(tool_error_hint("read_file", text), kNone);
  }
}
