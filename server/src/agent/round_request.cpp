// Output allowance, context guard, fingerprints and the request record of a round.
#include "common/core/json_value.hpp"
#include "agent/round_request.hpp"

#include <algorithm>
#include <cmath>

#include "common/core/hash.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::agent {

namespace {

// Sizes a model request, trims the conversation when it would overflow the context window, and
// describes the request in a record. The guard estimates tokens from the messages and the tools'
// JSON text, turns the excess into a message budget, and trims the caller's vector in place,
// estimating again after each pass. The variants taking ready-made tool text do the work, and the
// others write that text and call them. Token sums that are compared with the window saturate, so
// a huge count cannot wrap round and look small. No state is kept between calls.
constexpr std::size_t kFingerprintBytes = 4000;
// Lower-casing shrinks a character to no less than a third of its bytes (KELVIN SIGN to "k"),
// so this much of the original always yields the first kFingerprintBytes of the lower-cased
// text, with room left for the context that final sigma looks at.
constexpr std::size_t kFingerprintSourceBytes = 4 * kFingerprintBytes;

// The pointer refers into the message, so it is good only while that message is alive and
// unchanged. Null stands for a message that is no object, or whose content is missing or not a
// string.
const std::string* text_content(const llm::LlmMessage& m) {
  if (!m.is_object()) return nullptr;
  auto it = m.find("content");
  return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Compares with the room left above `a` instead of adding first: with `a` three below the maximum
// and `b` 5, 5 exceeds 3 and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::string tools_json(const std::vector<llm::ToolDef>& tools) { return core::json_compact(nlohmann::json(tools)); }

}  // namespace

std::uint64_t output_allowance(std::uint32_t endpoint_max_tokens, std::optional<std::uint32_t> override_max_tokens,
                               std::uint64_t context_size) {
  const std::uint64_t a = std::max<std::uint64_t>(endpoint_max_tokens, 1);
  const std::uint64_t b = override_max_tokens ? std::min<std::uint64_t>(*override_max_tokens, a) : a;
  const std::uint64_t c = std::max<std::uint64_t>(context_size / 2, 256);
  // The smallest limit wins. An endpoint limit of 8192 with no override and a context of 8000
  // gives 4000, while a context of 300 gives 256, because its half is raised to that floor.
  return std::min({b, c, kMaxOutCap});
}

std::uint64_t estimate_prompt_tokens(const std::vector<llm::LlmMessage>& messages, const std::vector<llm::ToolDef>& tools,
                                     const TokenCounter& count) {
  return estimate_prompt_tokens_from_text(messages, tools_json(tools), count);
}

std::uint64_t estimate_prompt_tokens_from_text(const std::vector<llm::LlmMessage>& messages, std::string_view tools_text,
                                               const TokenCounter& count) {
  std::uint64_t sum = 0;
  for (const auto& m : messages) sum = saturating_add(saturating_add(sum, message_tokens(m, count)), 4);
  return saturating_add(sum, count(tools_text));
}

std::optional<std::uint64_t> context_guard_budget(std::uint64_t context_size, std::uint64_t estimate, std::uint64_t out_cap,
                                                  std::uint64_t tool_tokens) {
  // An exact fit counts as fitting, so no trimming starts when the estimate and the allowance fill
  // the window completely.
  if (context_size >= saturating_add(estimate, out_cap)) return std::nullopt;
  // The tools go with every request, so the messages get only what they leave.
  const std::uint64_t margin = std::min<std::uint64_t>(1000, context_size / 16);
  // With a context of 16000, an estimate of 13000, an allowance of 4000 and 2000 tool tokens, the
  // request is over by 1000. The margin is 1000, so 7000 is reserved and the messages get 9000.
  const std::uint64_t reserved = saturating_add(saturating_add(out_cap, tool_tokens), margin);
  // The comparison comes first because an unsigned subtraction below zero would wrap to an
  // enormous budget.
  return context_size > reserved ? context_size - reserved : 0;
}

std::optional<nlohmann::json> apply_context_guard(std::vector<llm::LlmMessage>& messages,
                                                  const std::vector<llm::ToolDef>& tools, std::uint64_t context_size,
                                                  std::uint64_t out_cap, const TokenCounter& count,
                                                  const MessageTrimmer& trim) {
  return apply_context_guard_from_text(messages, tools_json(tools), context_size, out_cap, count, trim);
}

std::optional<nlohmann::json> apply_context_guard_from_text(std::vector<llm::LlmMessage>& messages,
                                                            std::string_view tools_text, std::uint64_t context_size,
                                                            std::uint64_t out_cap, const TokenCounter& count,
                                                            const MessageTrimmer& trim) {
  const std::uint64_t before = estimate_prompt_tokens_from_text(messages, tools_text, count);
  const auto first = context_guard_budget(context_size, before, out_cap, count(tools_text));
  if (!first) return std::nullopt;
  std::uint64_t budget = *first, after = before;
  for (int pass = 0; pass < 4; ++pass) {
    // Once nothing but the system message and the newest one may stay, the summary of what was
    // dropped goes too: it is what the window has no room for.
    const bool bare = pass > 0 && budget == 0;
    // A trimmer passed by the caller learns only the budget; `bare` affects the built-in trimming
    // alone.
    if (trim)
      trim(messages, budget);
    else
      trim_messages_to_budget(messages, budget, count, bare ? DroppedHistoryDigest{} : build_dropped_history_digest);
    // Measured again rather than assumed equal to the budget, since the trimmed list may hold a
    // summary and the budget leaves out the per-message overhead.
    after = estimate_prompt_tokens_from_text(messages, tools_text, count);
    const std::uint64_t needed = saturating_add(after, out_cap);
    // A budget of 0 cannot be lowered further, so the pass that used it is the last even if the
    // request is still too large.
    if (needed <= context_size || budget == 0) break;
    const std::uint64_t over = needed - context_size;
    // Lowers the budget by exactly the overshoot. In a window of 16000 with an allowance of 4000,
    // messages and tools at 12500 are over by 500, so a budget of 9000 becomes 8500.
    budget = budget > over ? budget - over : 0;
  }
  return nlohmann::json{{"before_tokens", before},
                        {"after_tokens", after},
                        {"out_cap", out_cap},
                        {"max_context", context_size},
                        {"messages_after", messages.size()}};
}

std::string text_fingerprint(std::string_view text) {
  const std::string lower = core::unicode_lower(core::utf8_cut(text, kFingerprintSourceBytes));
  // The cut may fall inside a multi-byte character, which does no harm because the hash works on
  // bytes. Texts that agree in these bytes share a fingerprint whatever follows.
  return core::fnv1a64_hex(std::string_view(lower).substr(0, kFingerprintBytes));
}

std::string tools_hash(const std::vector<llm::ToolDef>& tools) { return text_fingerprint(tools_json(tools)); }

std::uint64_t text_content_bytes(const std::vector<llm::LlmMessage>& messages) {
  std::uint64_t sum = 0;
  for (const auto& m : messages)
    if (const std::string* text = text_content(m)) sum += text->size();
  return sum;
}

nlohmann::json llm_request_record(const LlmRequestFacts& facts, const std::vector<llm::LlmMessage>& messages,
                                  const std::vector<llm::ToolDef>& tools, const std::string* tools_text) {
  // Takes whichever message comes first without looking at its role. If there is none, or its
  // content is not a string, the hash below is that of empty text.
  const std::string* system = messages.empty() ? nullptr : text_content(messages.front());

  nlohmann::json names = nlohmann::json::array();
  for (const auto& t : tools) {
    // Entries without a usable function name are passed over, so `tool_names` can be shorter than
    // the `tools` count.
    if (!t.is_object()) continue;
    auto fn = t.find("function");
    if (fn == t.end() || !fn->is_object()) continue;
    auto name = fn->find("name");
    if (name != fn->end() && name->is_string()) names.push_back(*name);
  }

  nlohmann::json rec = nlohmann::json::object();
  rec["round"] = facts.round;
  rec["model"] = facts.model;
  rec["messages"] = messages.size();
  // The value is a byte count despite its key: a two-byte letter adds 2.
  rec["context_chars"] = text_content_bytes(messages);
  rec["tools"] = tools.size();
  // A given text is hashed as it stands and is not checked against `tools`, so the caller must
  // pass the text that belongs to this list.
  rec["tools_hash"] = tools_text ? text_fingerprint(*tools_text) : tools_hash(tools);
  rec["system_hash"] = text_fingerprint(system ? std::string_view(*system) : std::string_view());
  rec["tool_names"] = std::move(names);
  rec["temperature"] = core::finite_or_null(facts.temperature);
  rec["max_tokens"] = core::value_or_null(facts.max_tokens);
  rec["reasoning_effort"] = core::value_or_null(facts.reasoning_effort);
  rec["packs"] = facts.packs;
  return rec;
}

}  // namespace qyx::agent
