// The system prompt of a send turn and the context blocks attached to its last user message:
// web results, skill texts, the brief's block, descriptions of many images, and the chat state,
// tool history, lessons, knowledge notes and semantic recall.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/intent_words.hpp"
#include "llm/llm_settings.hpp"
#include "runner/turn_skills.hpp"
#include "store/chat_record.hpp"

namespace qyx::runner {

inline constexpr const char* kSimpleModeSection =
    "## SIMPLE MODE\nОтветь кратко и по существу. Не запускай полный проектный цикл, не грузи MCP-каталог и не делай "
    "длинных исследований, если вопрос этого не требует. Используй инструменты только при явной необходимости.\n";
inline constexpr const char* kProjectManagerSection =
    "## PROJECT MANAGER MODE (agent compiler)\nТы работаешь как менеджер проекта. Сначала один раз составь короткий "
    "типизированный план (шаги, acceptance checks). Выполняй шаги крупными batch-операциями и job-ами, не перечитывай "
    "схему тулов и не вызывай mcp_list повторно. После изменений — sync + validate + completion_gate. Думай кратко: "
    "Why/Next/Risk; длинные рассуждения запрещены бюджетом. Для доменной архитектуры предпочитай "
    "spawn_subagent(role=\"architect_builder\" для AutoCAD/строительства, role=\"architect_programmer\" для кода) и "
    "project DB, а не ручной перебор entity_list/LISP.\n";
inline constexpr const char* kInternetSection =
    "\n\n## ИНТЕРНЕТ-РЕЖИМ (по умолчанию)\nДля вопросов о свежих фактах, ценах, версиях, новостях, событиях и «сейчас» "
    "используй web_search (SearXNG; при сбое DeepSeek Search API), при необходимости web_fetch. В ответе указывай "
    "источники ссылками [заголовок](url). Не выдумывай данные без поиска.";
inline constexpr const char* kSuperModeSection =
    "\n\n## SUPER MODE\nАвтономный режим: работай до результата, не спрашивай подтверждений. Когда задача полностью "
    "выполнена — ответь ровно SUPER_DONE.";
inline constexpr std::size_t kContextBlocksChars = 6000;

using TraceFn = std::function<void(const char* kind, nlohmann::json payload)>;

// Base (or the request's `system`), mode section, chat instructions, constitution (traced),
// internet section, super mode section.
std::string system_prompt_head(const std::optional<std::string>& request_system, bool project_manager,
                               const store::Chat& chat, const TraceFn& trace);
// The history summary section and the artifact ledger section, when the chat has them.
std::string system_prompt_tail(std::string prompt, const store::Chat& chat);

// Appends the text to the last "user" entry, or adds a user entry with it.
void attach_block(std::vector<agent::HistoryItem>& history, std::string_view text);

// The web search step: only for a prompt not starting with "/" that asks for fresh facts.
void attach_web_results(std::vector<agent::HistoryItem>& history, std::string_view message, const TraceFn& trace);
void attach_skill_blocks(std::vector<agent::HistoryItem>& history, const std::vector<LoadedSkill>& skills,
                         const TraceFn& trace);
void attach_brief_block(std::vector<agent::HistoryItem>& history, const nlohmann::json& brief, const TraceFn& trace);

// Images beyond QYX_IMAGE_BATCH (12) are described in chunks of 4 by the vision endpoint; with
// at least one description the last history entry gets them, the description files are
// written, and the images are not sent (the list is emptied).
using VisionFn = std::function<std::expected<std::string, std::string>(const std::vector<std::string>& images,
                                                                      const std::string& instruction)>;
void describe_images(std::vector<agent::HistoryItem>& history, std::vector<std::string>& images, const store::Chat& chat,
                     const VisionFn& vision);

// Chat state, tool history, lessons, knowledge notes and semantic recall, joined and cut to
// 6000 characters, attached to the last user entry.
void attach_context_blocks(std::vector<agent::HistoryItem>& history, const store::Chat& chat, std::string_view message,
                           const TraceFn& trace);

// The content of the last user entry, when there is one: what the model gets for it.
std::optional<std::string> last_user_content(const std::vector<agent::HistoryItem>& history);

}  // namespace qyx::runner
