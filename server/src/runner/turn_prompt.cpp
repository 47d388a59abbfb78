/*
 * Builds the text a send turn gives the model: a system prompt with a head and a tail, and blocks
 * added to the history. The blocks for web results, skills, the brief and the chat context go onto
 * the last user message, and a user message is created when there is none, so the order of the
 * calls is the order of the text. Missing or failed sources leave their block out instead of
 * failing the turn. An optional trace callback reports what was added, and an empty one is
 * skipped.
 */
#include "runner/turn_prompt.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/tool_lessons.hpp"
#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_value.hpp"
#include "common/core/json_write.hpp"
#include "common/core/plural.hpp"
#include "common/core/strings.hpp"
#include "context/artifacts.hpp"
#include "context/context_audit.hpp"
#include "runner/history_select.hpp"
#include "runner/lessons.hpp"
#include "runner/plan_services.hpp"
#include "runner/prompt_classify.hpp"
#include "runner/turn_plan.hpp"
#include "runner/turn_tasks.hpp"
#include "search/web_search.hpp"
#include "workflow/constitution.hpp"

namespace qyx::runner {

using nlohmann::json;

namespace {

constexpr const char* kVisionInstruction = "Кратко опиши каждое изображение; если это формула — верни LaTeX в $$...$$.";

// Trims Unicode whitespace, so text made of nothing else counts as empty throughout this code.
bool blank(std::string_view s) { return core::trim_unicode(s).empty(); }

// A member that gives no count prints as 0, so the recall header and its lines keep their shape.
std::string count_text(const json& o, const char* key) {
  const auto n = core::count_member(o, key);
  return std::to_string(n.value_or(0));
}

}  // namespace

std::string system_prompt_head(const std::optional<std::string>& request_system, bool project_manager,
                               const store::Chat& chat, const TraceFn& trace) {
  // Only an absent request prompt brings in the base prompt; one that is present but empty is used
  // as it is.
  std::string p = request_system ? *request_system : base_system_prompt();
  p += "\n\n";
  p += project_manager ? kProjectManagerSection : kSimpleModeSection;
  if (auto extra = core::trim_unicode(chat.system_prompt); !extra.empty())
    p += "\n\n## ДОПОЛНИТЕЛЬНЫЕ УКАЗАНИЯ ЧАТА\n" + std::string(extra);
  // Read anew for each prompt, so an edited constitution holds from the next call. Without one the
  // section is left out whole, heading included.
  if (auto c = workflow::read_constitution(chat.project_path)) {
    p += "\n\n## КОНСТИТУЦИЯ ПРОЕКТА (.qyx/spec/constitution.md)\nСоблюдай эти принципы и quality gates:\n" + *c;
    if (trace) trace("constitution_context", json{{"chars", core::utf8_length(*c)}, {"mode", "system"}});
  }
  p += kInternetSection;
  if (chat.super_mode) p += kSuperModeSection;
  return p;
}

// Adds what stands for older history: the compacted summary and the artifact ledger. An empty one
// leaves no tags or heading behind.
std::string system_prompt_tail(std::string prompt, const store::Chat& chat) {
  if (!blank(chat.history_summary)) prompt += "\n\n<compacted-summary>\n" + chat.history_summary + "\n</compacted-summary>";
  if (auto ledger = context::render_artifact_ledger(chat.artifact_ledger); !ledger.empty()) prompt += "\n\n" + ledger;
  return prompt;
}

// Searches from the end, so the text lands on the newest user message even when assistant or tool
// items follow it. The text is appended as given: callers bring their own leading blank lines.
void attach_block(std::vector<agent::HistoryItem>& history, std::string_view text) {
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->role == "user") {
      it->content += text;
      return;
    }
  history.push_back({"user", std::string(text)});
}

void attach_web_results(std::vector<agent::HistoryItem>& history, std::string_view message, const TraceFn& trace) {
  // Slash commands and messages without a detected intent cause no search.
  if (message.starts_with('/') || !detect_prompt_intents(message)) return;
  auto hits = search::web_search(message, 6);
  // The search runs within the call, so the turn waits for it. An error is traced and the turn
  // goes on without sources.
  if (!hits) {
    if (trace) trace("web_search_error", json{{"error", hits.error()}});
    return;
  }
  if (hits->empty()) return;
  std::string block = "\n\n## WEB SEARCH RESULTS (SearXNG, актуальные)\n";
  for (std::size_t i = 0; i < hits->size(); ++i) {
    const json& h = (*hits)[i];
    // Numbered from 1 for the reader, in the order the search returned the hits.
    block += std::to_string(i + 1) + ". [" + core::string_member(h, "title") + "](" + core::string_member(h, "url") +
             ") — " + core::string_member(h, "snippet") + "\n";
  }
  block += "\nИспользуй эти источники; цитируй ссылками [заголовок](url).\n";
  attach_block(history, block);
  if (trace)
    trace("web_search_auto", json{{"query", std::string(core::utf8_prefix(message, 500))},
                                  {"results", hits->size()},
                                  {"mode", "user_tail"}});
}

// Each skill is attached on its own, so the blocks stand in loading order, while the trace gets
// one event with all names and the summed length.
void attach_skill_blocks(std::vector<agent::HistoryItem>& history, const std::vector<LoadedSkill>& skills,
                         const TraceFn& trace) {
  if (skills.empty()) return;
  std::vector<std::string> names;
  std::size_t chars = 0;
  for (const auto& s : skills) {
    attach_block(history, "\n\n## SKILL CONTEXT: " + s.name + "\n" + s.text);
    names.push_back(s.name);
    chars += core::utf8_length(s.text);
  }
  if (trace) trace("skill_context", json{{"skills", names}, {"chars", chars}, {"mode", "user_tail"}});
}

void attach_brief_block(std::vector<agent::HistoryItem>& history, const json& brief, const TraceFn& trace) {
  if (!brief.is_object()) return;
  auto it = brief.find("block");
  // The type is checked before the text is read, since get_ref throws on a value that is not a
  // string.
  if (it == brief.end() || !it->is_string() || blank(it->get_ref<const std::string&>())) return;
  attach_block(history, it->get_ref<const std::string&>());
  if (trace) trace("brief_context", json{{"chars", core::utf8_length(it->get_ref<const std::string&>())}, {"mode", "user_tail"}});
}

// Replaces a large set of images with text descriptions. At or below the limit, or without a
// vision function, both the history and the images stay as they are.
void describe_images(std::vector<agent::HistoryItem>& history, std::vector<std::string>& images, const store::Chat& chat,
                     const VisionFn& vision) {
  if (images.size() <= env_count("QYX_IMAGE_BATCH", 12) || !vision) return;
  std::string descriptions;
  for (std::size_t i = 0; i < images.size(); i += 4) {
    // Groups of four, the last one shorter: 13 images make calls of 4, 4, 4 and 1. The min keeps
    // the end iterator inside the vector.
    std::vector<std::string> chunk(images.begin() + static_cast<std::ptrdiff_t>(i),
                                   images.begin() + static_cast<std::ptrdiff_t>(std::min(images.size(), i + 4)));
    auto answer = vision(chunk, kVisionInstruction);
    // A group that fails or answers with blanks adds nothing, and the loop goes on to the next.
    if (answer && !blank(*answer)) descriptions += std::string(core::trim_unicode(*answer)) + "\n";
  }
  // With no description at all the images are kept, so the model still receives them.
  if (blank(descriptions)) return;
  const std::filesystem::path dir =
      blank(chat.project_path) ? base::resolve_data_dir() : std::filesystem::path(chat.project_path);
  std::error_code ec;
  // The error code overload keeps a failure from throwing. The files are a by-product: their write
  // results are ignored, and the descriptions reach the history either way.
  std::filesystem::create_directories(dir, ec);
  const std::string n = std::to_string(images.size());
  (void)core::append_file(dir / "image_descriptions.md", "\n## Батч (" + core::ru_count(images.size(), "изображение", "изображения", "изображений") + ")\n\n" + descriptions);
  {
    // Static, so it is shared by all calls in the process: summaries are written one at a time,
    // each replacing the last, while the descriptions file grows by a section per call.
    static std::mutex summary_mu;
    std::lock_guard lk(summary_mu);
    (void)core::write_atomic(dir / "image_summary.md", "# Сводка по изображениям (чат " + chat.id + ")\n\n" + descriptions);
  }
  // The text goes to the last history item whatever its role, unlike attach_block, which looks for
  // a user message.
  const std::string text_of = history.empty() ? std::string() : history.back().content;
  const std::string described = text_of + "\n\n## ОПИСАНИЯ ИЗОБРАЖЕНИЙ (батч, " + n + " шт)\n" + descriptions;
  if (history.empty())
    history.push_back({"user", described});
  else
    history.back().content = described;
  // The descriptions now stand for the images. This must stay last, because the loop and the
  // counts above read the vector.
  images.clear();
}

namespace {

// Runs the recall, with a time limit when one is configured. On timeout it returns an object of
// the usual shape with no chunks, so callers need no separate case.
json recall_with_limit(const store::Chat& chat, std::string_view message, const TraceFn& trace) {
  const std::uint64_t secs = env_count("QYX_SEMANTIC_RECALL_TIMEOUT_SECS", 0);
  // Zero means no limit: the recall runs on the calling thread and is waited for to its end.
  if (secs == 0) return index_chat_context(chat, message, 6);
  // The recall may outlive the wait: it runs on a thread of its own that owns its inputs, and
  // the raised stop tells it that nobody waits for it any more, so it writes nothing.
  std::stop_source abandoned;
  // The chat and message are captured by value because the caller's may be gone before the thread
  // ends. A packaged task is used since its future does not block when destroyed; one from
  // std::async would wait for the work and defeat the limit.
  auto task = std::make_shared<std::packaged_task<json()>>(
      [chat, msg = std::string(message), stop = abandoned.get_token()] { return index_chat_context(chat, msg, 6, stop); });
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  // get() also rethrows here whatever the recall threw on its own thread.
  if (result.wait_for(std::chrono::seconds(secs)) == std::future_status::ready) return result.get();
  abandoned.request_stop();
  if (trace) trace("context_recall_timeout", json{{"seconds", secs}});
  return json{{"chunks", json::array()}, {"indexed", 0}, {"source", "timeout"}};
}

// Renders the recall as text, or as an empty string when there are no chunks, which is also the
// timeout case.
std::string recall_block(const json& recall) {
  if (!recall.is_object()) return {};
  auto chunks = recall.find("chunks");
  if (chunks == recall.end() || !chunks->is_array() || chunks->empty()) return {};
  const auto source = recall.find("source");
  std::string out = "## SEMANTIC RECALL (vector index, source=" +
                    (source != recall.end() && source->is_string() ? source->get<std::string>() : std::string("hash")) +
                    ", indexed=" + count_text(recall, "indexed") + ")\n";
  std::size_t n = 0;
  for (const auto& c : *chunks) {
    if (n++ >= 6) break;
    // Looked up only in objects; for any other chunk end() stands in, and the defaults "ctx" and
    // "0" are printed.
    const auto role = c.is_object() ? c.find("role") : c.end();
    const auto score = c.is_object() ? c.find("score") : c.end();
    std::string score_text = "0";
    if (score != c.end() && score->is_number()) score_text = core::json_compact(*score);
    out += "- [" + (c.is_object() && role != c.end() && role->is_string() ? role->get<std::string>() : std::string("ctx")) +
           " seq=" + count_text(c, "seq") + " score=" + score_text + "] " + core::string_member(c, "text") + "\n";
  }
  // The cap covers the heading too, so long chunks push later ones out.
  return std::string(core::utf8_prefix(out, 5000));
}

}  // namespace

// Gathers the chat's state, tool history, lessons, knowledge and recall into one text on the last
// user message. The order matters: the joined text is cut at its end, so the recall is lost first
// and the state last.
void attach_context_blocks(std::vector<agent::HistoryItem>& history, const store::Chat& chat, std::string_view message,
                           const TraceFn& trace) {
  std::vector<std::string> blocks;
  if (auto state = core::trim_unicode(chat.state); !state.empty())
    blocks.push_back("## СОСТОЯНИЕ ЧАТА\n" + std::string(core::utf8_prefix(state, 2000)));
  if (auto tools = render_tool_history(chat.tool_events); !blank(tools))
    blocks.push_back("## ИСТОРИЯ ИНСТРУМЕНТОВ (фактические вызовы прошлых ходов)\n" + tools);
  if (auto lessons = lessons_block(message, agent::load_lessons(chat.project_path)); !lessons.empty())
    blocks.push_back(std::move(lessons));
  if (auto knowledge = build_knowledge_section(message); !knowledge.empty()) {
    if (trace) trace("knowledge_context", json{{"chars", core::utf8_length(knowledge)}});
    blocks.push_back(std::move(knowledge));
  }
  const json recall = recall_with_limit(chat, message, trace);
  if (auto r = recall_block(recall); !r.empty()) blocks.push_back(std::move(r));
  {
    const auto source = recall.is_object() ? recall.find("source") : recall.end();
    const auto chunks = recall.is_object() ? recall.find("chunks") : recall.end();
    // Recorded even when the recall gave no block, so a timeout or an empty index shows up as
    // well. Missing members become null, and "recalled" counts the chunks returned, not those that
    // survive the cuts.
    json note{{"source", recall.is_object() && source != recall.end() ? *source : json(nullptr)},
              {"indexed", recall.is_object() && recall.contains("indexed") ? recall["indexed"] : json(nullptr)},
              {"recalled", recall.is_object() && chunks != recall.end() && chunks->is_array() ? chunks->size() : 0}};
    // Why the model's vectors were not used, when they were not.
    if (recall.is_object() && recall.contains("reason")) note["reason"] = recall["reason"];
    context::note_context_recall(chat.id, note);
    if (trace) trace("context_index", note);
  }
  if (blocks.empty()) return;
  std::string joined;
  for (const auto& b : blocks) {
    if (!joined.empty()) joined += "\n\n";
    joined += b;
  }
  // One limit for all blocks together, applied after joining, on top of the separate caps on state
  // and recall.
  joined = std::string(core::utf8_prefix(joined, kContextBlocksChars));
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->role == "user") {
      it->content += "\n\n" + joined;
      return;
    }
  // With no user message the blocks become one of their own, without the leading blank lines.
  history.push_back({"user", std::move(joined)});
}

// Returns a copy, which later changes to the history do not affect, and includes any blocks
// attached before the call.
std::optional<std::string> last_user_content(const std::vector<agent::HistoryItem>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->role == "user") return it->content;
  return std::nullopt;
}

}  // namespace qyx::runner
