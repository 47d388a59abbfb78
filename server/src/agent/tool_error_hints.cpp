#include "agent/tool_error_hints.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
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

// Tools whose time-out is a server that did not answer: no narrower search helps there.
bool is_http_tool(std::string_view tool) {
  return tool == "http_request" || tool.starts_with("web_") || tool.starts_with("sourcegraph_");
}

// What the hub answers when no client took the job (or the one that had it went away).
constexpr std::string_view kNoClientFragments[] = {"нет подключённого клиента", "нет живого клиента", "клиент отключён",
                                                   "клиент не ответил"};

// Every answer of a command on the client names its decoder ("... decoded automatically by
// client"): that is no word about a missing client.
constexpr std::string_view kDecoderNote = "decoded automatically by client";

std::string without_decoder_note(std::string low) {
  for (std::size_t at; (at = low.find(kDecoderNote)) != std::string::npos;) low.erase(at, kDecoderNote.size());
  return low;
}

// A command that ran on the client and ended with a non-zero code: the code, the head of its
// standard error and what the code usually means.
std::string failed_command_hint(std::string_view text) {
  auto v = core::parse_json(text);
  if (!v || !v->is_object()) return "";
  auto code = v->find("code");
  if (code == v->end() || !code->is_number_integer() || code->get<std::int64_t>() == 0) return "";
  const std::int64_t n = code->get<std::int64_t>();
  std::string hint = "Команда выполнилась и завершилась с кодом " + std::to_string(n) + ": ";
  if (n == 127) hint += "программа не найдена, проверь её имя и PATH на машине клиента (Linux, /bin/sh).";
  else if (n == 126) hint += "файл не запускается, проверь права на выполнение и интерпретатор.";
  else if (n > 128 && n < 160) hint += "процесс завершён сигналом " + std::to_string(n - 128) + ", проверь память и время работы.";
  else hint += "исправь команду по stderr и повтори; тот же вызов без изменений даст то же.";
  if (auto err = v->find("stderr"); err != v->end() && err->is_string()) {
    const std::string_view e = core::trim_unicode(err->get_ref<const std::string&>());
    if (!e.empty()) hint += " stderr: " + std::string(core::utf8_prefix(e, 300));
  }
  return hint;
}

}  // namespace

std::string classify_tool_error(std::string_view text) {
  const std::string low = without_decoder_note(core::unicode_lower(text));
  for (const ClassRow& row : kClasses)
    if (has_fragment(low, row.fragments)) return std::string(row.name);
  return "error";
}

std::string tool_error_hint(std::string_view tool, std::string_view text) {
  const std::string low = without_decoder_note(core::unicode_lower(text));
  if (has_fragment(low, kTimeout)) {
    if (is_exec_tool(tool))
      return "Долгая команда: используй job_start(local_exec, args={kind,cmd,cwd,timeout_ms}) и забирай результат "
             "через job_output, либо разбей на короткие шаги.";
    if (is_http_tool(tool))
      return "Сервер не ответил вовремя: проверь адрес и повтори позже; повтор сразу того же запроса вряд ли поможет.";
    return "Сократи область поиска (path/glob/limit) или используй точечный инструмент вместо полного обхода.";
  }
  if (is_exec_tool(tool))
    if (std::string ran = failed_command_hint(text); !ran.empty()) return ran;
  if (has_any(low, {"old text not found", "old не найден", "old is empty"}))
    return "Перечитай файл через read_file и возьми точный уникальный фрагмент (с отступами), либо используй "
           "write_file.";
  if (has(low, "unknown local tool") || (has(low, "tool '") && has(low, "not found")) || has(low, "tool not found"))
    // The name is unknown: a hint to call it by name only brought the same call back.
    return "Такого инструмента нет: не повторяй этот вызов. Вызывай только инструменты из списка этого запроса; "
           "недостающий найди через tool_search(query=...) и вызови через local_tool(name=..., arguments={...}).";
  if (std::any_of(std::begin(kNoClientFragments), std::end(kNoClientFragments), [&](auto f) { return has(low, f); }))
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
