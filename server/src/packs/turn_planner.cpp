/*
 * Asks the language model, before a turn runs, which skills, tool packs, MCP servers and sampling
 * values suit the task. The request's lists are written into a prompt, the reply is parsed as one
 * JSON object, and each choice is checked against those same lists or a fixed range. Unknown names
 * and values out of range are dropped one by one, while a member of the wrong type rejects the
 * whole answer. An empty result means there is no plan. The installed hook runs this path for each
 * request it is given.
 */
#include "packs/turn_planner.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "llm/completion_request.hpp"

namespace qyx::packs {

using nlohmann::json;

namespace {

// These names must agree with the ones in kPackText: a pack described there but absent here would
// be offered to the model and then dropped from its answer.
constexpr std::array<std::string_view, 15> kPackNames = {"core", "code",   "git",    "web",    "docs",
                                                         "data", "ops",    "ui",     "fem",    "spec",
                                                         "coord", "memory", "search", "stores", "mcp"};

constexpr std::string_view kPackText =
    "core — базовые файлы/exec/память; code — LSP, символы, code_search/фильтры, AST, правки; git — git/тесты; "
    "web — поиск/HTTP; docs — документация/ADR; data — JSON/CSV/XML; ops — сервисы/логи/метрики; ui — "
    "скриншоты/палитры; fem — расчёты; spec — SDD/AOCI-связки; coord — nexus/handoff; memory — knowledge/bug/context; "
    "search — workflow/search; stores — старый общий алиас; mcp — MCP-инструменты";

std::size_t skills_max() {
  const auto v = core::env_get("QYX_SKILLS_MAX");
  if (!v) return 12;
  const auto n = core::parse_unsigned(*v, std::numeric_limits<std::uint32_t>::max());
  // A parsed 0 is kept as it is, and the planner then chooses no skill at all.
  return n ? static_cast<std::size_t>(*n) : 12;
}

// The object of the text, or of its part from the first "{" to the last "}"; an object whose
// keys repeat is refused, as a model that repeats a key has not answered one thing.
std::optional<json> parse_object(std::string_view text) {
  auto parse = [](std::string_view s) -> std::optional<json> {
    // One set of keys per open object, innermost last. {"a":{"b":1},"b":2} passes because the two
    // "b" lie in different sets; {"a":1,"a":2} is refused, where the parser alone would accept it.
    std::vector<std::set<std::string>> keys;
    bool repeated = false;
    json doc = json::parse(
        s,
        [&](int depth, json::parse_event_t ev, json& parsed) {
          // Nesting beyond 64 levels is refused through the same flag.
          if (depth > 64) repeated = true;
          switch (ev) {
            case json::parse_event_t::object_start: keys.emplace_back(); break;
            case json::parse_event_t::object_end:
              if (!keys.empty()) keys.pop_back();
              break;
            case json::parse_event_t::key:
              if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
              break;
            default: break;
          }
          return !repeated;
        },
        false);
    // Parsing runs without exceptions, so broken text shows up as a discarded value. The flag is
    // tested too, because the callback's false return only drops parts of the document.
    if (repeated || doc.is_discarded()) return std::nullopt;
    return doc;
  };
  const std::string_view trimmed = core::trim_unicode(text);
  if (auto doc = parse(trimmed)) return doc;
  // Models often wrap the object in prose or a code fence: from 'Answer: {"skill":null} done' the
  // second attempt parses {"skill":null}. Text holding two separate objects fails, as the cut
  // spans both.
  const std::size_t open = trimmed.find('{');
  const std::size_t close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return parse(trimmed.substr(open, close - open + 1));
}

// A missing or null member is fine; any other type than `ok` accepts fails the answer.
template <class Pred>
bool member_ok(const json& obj, const char* key, bool null_ok, Pred ok) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (it->is_null()) return null_ok;
  return ok(*it);
}

bool string_list(const json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
}

// Elements are converted without a check, and get throws on a non-string, so string_list must have
// accepted the member first.
std::vector<std::string> strings_of(const json& obj, const char* key) {
  std::vector<std::string> out;
  if (auto it = obj.find(key); it != obj.end() && it->is_array())
    for (const json& e : *it) out.push_back(e.get<std::string>());
  return out;
}

template <class T>
std::optional<T> optional_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // Throws on a value of another type; member_ok has to run before this.
  return it->get<T>();
}

}  // namespace

bool is_tool_pack_name(std::string_view name) {
  return std::find(kPackNames.begin(), kPackNames.end(), name) != kPackNames.end();
}

std::string planner_prompt(const tools::PlanRequest& request) {
  std::string skills;
  // The long description stands in when a skill has no short one, so the model has something to
  // choose by.
  for (const auto& s : request.skills) skills += "- " + s.name + " — " + (s.short_.empty() ? s.description : s.short_) + "\n";
  std::string mcp;
  for (const auto& name : request.mcp_servers) mcp += (mcp.empty() ? "" : ", ") + name;
  if (mcp.empty()) mcp = "(нет доступных MCP-серверов)";
  std::string p;
  p += "Ты — планировщик параметров собственного запуска агента. Пользователь поставил задачу.\n";
  p += "Выбери ОДИН подходящий skill (или null), режим thinking, нужные срезы инструментов и MCP-серверы.\n";
  p += "Верни СТРОГО JSON без текста вне фигурных скобок:\n";
  p += R"({"skill": string|null, "thinking": "off"|"low"|"medium"|"high", "temperature": number|null, "top_p": number|null, "tool_packs": [string], "mcp_servers": [string]})";
  p += "\n\n";
  p += "Правила: core обязателен. Добавляй только реально нужные срезы. mcp_servers — только если задача про конкретное "
       "приложение (autocad/revit/tekla/...), иначе []. Не выбирай MCP-серверы, которых нет в списке.\n";
  p += "Срезы: " + std::string(kPackText) + "\n";
  p += "Доступные MCP: " + mcp + "\n";
  p += "Скиллы (выбирай по описанию):\n" + skills + "\n";
  p += "Проект: " + request.project_path + "\n";
  p += "Задача пользователя:\n" + request.task + "\n";
  p += "Верни только JSON.";
  return p;
}

std::optional<agent::PlannerChoice> read_planner_answer(std::string_view content, const tools::PlanRequest& request) {
  const auto doc = parse_object(content);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json& o = *doc;
  const auto is_string = [](const json& v) { return v.is_string(); };
  const auto is_number = [](const json& v) { return v.is_number(); };
  // All types are checked before anything is read, which is what lets the readers below convert
  // freely. Null is allowed for the single values but not for the lists.
  if (!member_ok(o, "skill", true, is_string) || !member_ok(o, "thinking", true, is_string) ||
      !member_ok(o, "temperature", true, is_number) || !member_ok(o, "top_p", true, is_number) ||
      !member_ok(o, "skills", false, string_list) || !member_ok(o, "tool_packs", false, string_list) ||
      !member_ok(o, "mcp_servers", false, string_list))
    return std::nullopt;

  agent::PlannerChoice c;
  std::vector<std::string> named = strings_of(o, "skills");
  const auto skill = optional_of<std::string>(o, "skill");
  // The single "skill" counts only when "skills" is missing or empty. A list holding nothing but
  // unknown names does not fall back to it.
  if (named.empty() && skill) named.push_back(*skill);
  const std::size_t max = skills_max();
  for (const std::string& n : named) {
    // The limit counts accepted skills, so unknown and repeated names use up no place. With "b"
    // known, ["x","b","b"] gives just "b".
    if (c.skills.size() >= max) break;
    const bool known = std::any_of(request.skills.begin(), request.skills.end(), [&](const auto& s) { return s.name == n; });
    if (known && std::find(c.skills.begin(), c.skills.end(), n) == c.skills.end()) c.skills.push_back(n);
  }
  if (!c.skills.empty()) c.skill = c.skills.front();

  // The set removes repeats and sorts: ["web","git","web","foo"] becomes core, git, web, mcp. A
  // "core" or "mcp" the model named itself stays in its sorted place, so ["core","code"] gives
  // code, core, mcp.
  std::set<std::string> packs;
  for (const std::string& p : strings_of(o, "tool_packs"))
    if (is_tool_pack_name(p)) packs.insert(p);
  c.tool_packs.assign(packs.begin(), packs.end());
  if (!packs.contains("core")) c.tool_packs.insert(c.tool_packs.begin(), "core");
  if (!packs.contains("mcp")) c.tool_packs.push_back("mcp");

  for (const std::string& s : strings_of(o, "mcp_servers"))
    if (std::find(request.mcp_servers.begin(), request.mcp_servers.end(), s) != request.mcp_servers.end())
      c.mcp_servers.push_back(s);
  // The list is thus not left empty: with no usable server it holds this one marker, which is not
  // a server name.
  if (c.mcp_servers.empty()) c.mcp_servers.push_back("__none__");

  // The round head sends these on every later request: a value the endpoint refuses would end
  // the turn, so such a value is dropped and the runner keeps its own.
  c.thinking = optional_of<std::string>(o, "thinking");
  if (c.thinking && *c.thinking != "off" && *c.thinking != "low" && *c.thinking != "medium" && *c.thinking != "high")
    c.thinking.reset();
  c.temperature = optional_of<double>(o, "temperature");
  // Both ends are allowed here, whereas top_p below must be above 0.
  if (c.temperature && !(*c.temperature >= 0.0 && *c.temperature <= 2.0)) c.temperature.reset();
  c.top_p = optional_of<double>(o, "top_p");
  if (c.top_p && !(*c.top_p > 0.0 && *c.top_p <= 1.0)) c.top_p.reset();
  return c;
}

// Returns nothing when the model is not asked, when the request fails or when the answer cannot be
// used, so the caller needs a default for the turn.
std::optional<agent::PlannerChoice> plan_turn(const tools::PlanRequest& request, std::stop_token stop,
                                              std::chrono::milliseconds limit) {
  const llm::LlmSettings& llm = request.llm;
  const bool keyed = !core::trim_unicode(llm.api_key).empty();
  const bool local = core::contains(llm.api_base, "127.0.0.1") || core::contains(llm.api_base, "localhost");
  // A blank key is accepted only for a local endpoint, and the model named "echo" is not asked at
  // all.
  if ((!keyed && !local) || llm.model == "echo") return std::nullopt;
  // The reply is read as one text, hence no streaming. An object cut off by the token limit lacks
  // its closing brace, fails to parse and gives no plan.
  const json body = {{"model", llm.model},
                     {"messages", json::array({json{{"role", "system"}, {"content", planner_prompt(request)}},
                                               json{{"role", "user"}, {"content", request.task}}})},
                     {"stream", false},
                     {"temperature", 0.2},
                     {"max_tokens", 450}};
  const auto content = llm::request_completion_text(llm, body, limit, std::move(stop));
  if (!content) return std::nullopt;
  return read_planner_answer(*content, request);
}

void install_turn_planner(std::chrono::milliseconds limit) {
  // The limit is captured by value because the hook outlives this call.
  tools::install_turn_planner([limit](const tools::PlanRequest& request, std::stop_token stop) {
    return plan_turn(request, std::move(stop), limit);
  });
}

}  // namespace qyx::packs
