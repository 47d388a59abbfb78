/*
 * Holds the helpers behind a turn's state: the seeded table of the repeat guard, the saving of the
 * conversation, and the context copied from the turn's arguments for its tool calls.
 */
#include "agent/turn_state.hpp"

#include <random>
#include <string_view>

#include "store/chat_ops.hpp"

namespace qyx::agent {

std::size_t SeededStringHash::operator()(const std::string& s) const noexcept {
  return std::hash<std::string_view>{}(s) ^ (seed + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

RepeatCounts make_repeat_counts() {
  std::random_device rd;
  // Two draws fill the upper and lower 32 bits, which relies on a 64-bit size_t.
  const std::size_t seed = (static_cast<std::size_t>(rd()) << 32) ^ rd();
  return RepeatCounts(16, SeededStringHash{seed});
}

void save_conversation(const ChatHandle& chat, const std::vector<nlohmann::json>& messages) {
  // A hook that returns false has not stored the conversation, so the direct write still follows.
  if (chat.store_conversation && chat.store_conversation(messages)) return;
  store::save_resume_messages(store::ChatStoreContext{chat.chat_id, chat.store}, messages);
}

ToolExecContext tool_exec_context(const TurnArgs& args) {
  // The cells are shared pointers, so a tool's writes to them are seen by the turn.
  ToolExecContext ctx;
  ctx.llm = args.llm;
  ctx.temperature = args.temperature;
  ctx.max_tokens = args.max_tokens;
  ctx.reasoning_effort = args.reasoning_effort;
  ctx.reasoning_budget = args.reasoning_budget;
  ctx.hub = args.hub;
  ctx.project_path = args.project_path;
  ctx.todos = args.todos;
  ctx.chat_state = args.chat_state;
  ctx.packs = args.packs;
  ctx.mcp_filter = args.mcp_filter;
  ctx.chat = args.chat;
  ctx.events = args.events;
  ctx.cancel = args.cancel;
  ctx.depth = args.depth;
  ctx.super_mode = args.super_mode;
  ctx.yolo = args.yolo;
  return ctx;
}

}  // namespace qyx::agent
