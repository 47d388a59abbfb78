// The tool phase of one round: announcing the calls, the turn's budgets and the repeated-plan
// refusal, the concurrent run of the calls, then per outcome in call order the accounting,
// traces, incident and images, and the result put into the conversation as a tool message;
// last the screenshot message that shows the round's images to the model.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_call_runner.hpp"
#include "agent/tool_executor.hpp"
#include "agent/tool_lessons.hpp"
#include "agent/turn_args.hpp"
#include "agent/turn_state.hpp"
#include "llm/wire_types.hpp"

namespace qyx::agent {

// Importance 0..10 of a result (tool, effective arguments, result text, ok flag).
using ToolResultImportance = std::function<int(std::string_view tool, std::string_view arguments,
                                               std::string_view result, bool ok)>;
// Extra facts about a result for the model, or nothing. Blocks; must not change the result.
using ToolResultEnricher = std::function<std::optional<std::string>(
    const std::string& tool, const std::string& project_path, const nlohmann::json& arguments,
    const nlohmann::json& result, const hub::HubDispatchPtr& hub)>;
// The project's lessons in file order.
using LessonsLoader = std::function<std::vector<Lesson>(std::string_view project_path)>;

// What the phase calls besides its own helpers. Empty members have defaults: importance from
// context::looks_like_tool_error, no enrichment, lessons from the project's lessons file.
struct ToolPhaseServices {
  ToolExecutorPtr executor;
  ToolResultImportance importance;
  ToolResultEnricher enrich;
  LessonsLoader load_lessons;
};

// Runs the phase for the calls of the reply the turn has just appended and saved. Blocks until
// every call has finished and its tool message is in state.messages.
void run_tool_phase(TurnArgs& args, TurnState& state, const std::vector<llm::ToolCall>& calls,
                    const ToolPhaseServices& services);

// Texts of the fixed messages.
inline constexpr std::string_view kVisionPrompt =
    "Извлеки из изображения весь видимый текст (OCR), таблицы, размеры, подписи и ключевые элементы. Верни краткий "
    "структурированный markdown: текст, таблицы, объекты, возможные ошибки. Не выдумывай.";
inline constexpr std::string_view kScreenshotText =
    "Скриншот(ы), созданные инструментом. Проанализируй изображения: что видно, ключевые элементы, ошибки/аномалии.";
inline constexpr std::string_view kLessonsHead = "⚠ SELF-CHECK: сработали сохранённые правила:\n";
inline constexpr std::string_view kRepeatedPlanRefusal = "todo_write: план не изменился — вызов отклонён";
// Image URLs longer than this many bytes are neither shown nor saved.
inline constexpr std::size_t kMaxRoundImageBytes = 4'000'000;

// QYX_TOOL_TIMEOUT as given: unsigned decimal, optional "+", not trimmed, 0 accepted; else 300.
std::uint64_t parse_tool_timeout(std::optional<std::string_view> text);
// QYX_TOOL_PREVIEW / QYX_TOOL_STORE as given: the same rule with the default passed.
std::uint64_t parse_preview_chars(std::optional<std::string_view> text, std::uint64_t def);
// The characters of a tool result's preview that its stored record keeps (QYX_TOOL_STORE).
std::uint64_t tool_store_chars();

// The ok flag of an outcome: a failure text is not ok; an object is not ok when "ok" is false,
// "error" is a non-blank text, "check_failed" is true or "isError" is true; anything else is.
bool tool_outcome_ok(const ToolResult& outcome);

// FNV-1a 64 fingerprint of the lower-cased "{tool}|{class}|{result}" (first 4000 bytes).
std::string tool_failure_fingerprint(std::string_view tool, std::string_view error_class, std::string_view result);

}  // namespace qyx::agent
