/*
 * Ties the Chat and Message structs to the generic JSON readers and writers through two constexpr
 * field tables, which the RecordTraits specializations hand out as specs. The parse, doc, export
 * and value functions are thin calls into that machinery, differing mainly in the options they
 * pass. The public_form option decides whether the endpoint's key leaves with a chat, and
 * SnapshotCodec is where it takes effect. Message rows from the database bypass the tables: they
 * are built column by column, with just the images column parsed as JSON.
 */
#include "store/chat_record.hpp"

#include "common/core/record_reader.hpp"

namespace qyx::store {
namespace {

using core::field;
using core::FieldOps;
using core::read_only;
using core::RecordSpec;
using core::required;
using nlohmann::json;

// Messages are read from objects only; sent_content is read but never written.
constexpr FieldOps kMessageFields[] = {
    required<&Message::role>("role"),
    required<&Message::content>("content"),
    field<&Message::ts>("ts"),
    field<&Message::images>("images"),
    read_only(field<&Message::sent_content>("sent_content")),
};

// The snapshot keeps the endpoint's key for the chat's own requests; the public forms drop it.
struct SnapshotCodec : core::Codec<std::optional<json>> {
  // Returns a pointer into v when nothing has to be removed, so the snapshot is copied just when a
  // key must go. Otherwise the result points at tmp, which the caller owns and must keep alive
  // while using it. Null means the snapshot is unset.
  static const json* without_key(const std::optional<json>& v, const core::WriteOptions& o, json& tmp) {
    if (!v) return nullptr;
    if (!o.public_form || !v->is_object() || !v->contains("apiKey")) return &*v;
    tmp = *v;
    tmp.erase("apiKey");
    return &tmp;
  }
  static void write(core::JsonWriter& w, const std::optional<json>& v, const core::WriteOptions& o) {
    json tmp;
    if (const json* j = without_key(v, o, tmp))
      w.value(*j);
    else
      w.null();
  }
  // Returns a copy by value, because j may point at the local tmp.
  static json to_value(const std::optional<json>& v, const core::WriteOptions& o) {
    json tmp;
    const json* j = without_key(v, o, tmp);
    return j ? *j : json(nullptr);
  }
};

// The order of the rows is the order of the written doc and export text, so keep it in step with
// the declaration of Chat.
constexpr FieldOps kChatFields[] = {
    required<&Chat::id>("id"),
    required<&Chat::title>("title"),
    field<&Chat::project_path>("project_path"),
    required<&Chat::created_at>("created_at"),
    required<&Chat::updated_at>("updated_at"),
    field<&Chat::messages>("messages"),
    field<&Chat::pending>("pending"),
    field<&Chat::resume_messages>("resume_messages"),
    field<&Chat::history_anchor>("history_anchor"),
    field<&Chat::history_summary>("history_summary"),
    field<&Chat::todos>("todos"),
    field<&Chat::state>("state"),
    field<&Chat::tool_events>("tool_events"),
    field<&Chat::stats>("stats"),
    field<&Chat::parent_id>("parent_id"),
    field<&Chat::auto_tune>("auto_tune"),
    field<&Chat::kanban>("kanban"),
    field<&Chat::temperature>("temperature"),
    field<&Chat::max_tokens>("max_tokens"),
    field<&Chat::reasoning_effort>("reasoning_effort"),
    field<&Chat::pinned>("pinned"),
    field<&Chat::tag>("tag"),
    field<&Chat::system_prompt>("system_prompt"),
    field<&Chat::llm_profile>("llm_profile"),
    field<&Chat::llm_snapshot, SnapshotCodec>("llm_snapshot"),
    field<&Chat::llm_custom>("llm_custom"),
    field<&Chat::llm_context_custom>("llm_context_custom"),
    field<&Chat::artifact_ledger>("artifact_ledger"),
    field<&Chat::mcp_servers>("mcp_servers"),
    field<&Chat::tool_packs>("tool_packs"),
    field<&Chat::skills>("skills"),
    field<&Chat::active_plugins>("active_plugins"),
    field<&Chat::resume_blocked>("resume_blocked"),
    field<&Chat::super_mode>("super_mode"),
    field<&Chat::yolo_enabled>("yolo_enabled"),
    field<&Chat::super_project_path>("super_project_path"),
    field<&Chat::archived>("archived"),
    field<&Chat::archived_at>("archived_at"),
    field<&Chat::web_search>("web_search"),
    field<&Chat::chosen_packs>("chosen_packs"),
    field<&Chat::chosen_mcp_servers>("chosen_mcp_servers"),
};
// Counts the rows of the table, not the members of Chat: a new member needs its own row here, and
// then this number changes with it.
static_assert(std::size(kChatFields) == 41);

}  // namespace
}  // namespace qyx::store

const qyx::core::RecordSpec& qyx::core::RecordTraits<qyx::store::Message>::spec() {
  // Static, since the caller receives a reference that must outlive the call.
  static constexpr RecordSpec s{"Message", store::kMessageFields, false};
  return s;
}

const qyx::core::RecordSpec& qyx::core::RecordTraits<qyx::store::Chat>::spec() {
  // Unlike Message, a chat may also be read from a positional array, where the place of a row in
  // kChatFields matters as well as its key.
  static constexpr RecordSpec s{"Chat", store::kChatFields, true};
  return s;
}

namespace qyx::store {

namespace {
// Reduces a reader's error to its text, the form callers show. Taking the result as an rvalue lets
// both the record and the message be moved out.
template <class T>
std::expected<T, std::string> text_of(std::expected<T, core::JsonError>&& r) {
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}
}  // namespace

std::expected<Chat, std::string> parse_chat_doc(std::string_view text, std::span<const std::string_view> skip) {
  core::ReadOptions opt;
  opt.validate_utf8 = false;  // the store's own text; a stray byte must not lose the chat
  opt.skip_outer = skip;
  return text_of(core::read_json_text<Chat>(text, opt));
}

// Does not ask for the public form, so the text carries the snapshot's apiKey and is meant for the
// store; use chat_to_export or chat_to_json for anything handed out.
std::string chat_to_doc(const Chat& chat, std::span<const core::MemberSource> sources) {
  core::WriteOptions o;
  o.outer_sources = sources;
  return core::write_json_text(chat, false, o);
}

std::string chat_to_export(const Chat& chat) {
  return core::write_json_text(chat, true, core::WriteOptions{.public_form = true});
}

// Not a lossless round trip with chat_from_json_value: the apiKey and each message's sent_content
// are gone from the value.
json chat_to_json(const Chat& chat) { return core::write_json_value(chat, core::WriteOptions{.public_form = true}); }

std::expected<Chat, std::string> chat_from_json_value(const json& v) {
  return text_of(core::read_json_value<Chat>(v));
}

json message_to_json(const std::vector<Message>& messages) { return core::write_json_value(messages); }

std::expected<std::vector<Message>, std::string> message_from_json_value(const json& v) {
  return text_of(core::read_json_value<std::vector<Message>>(v));
}

std::optional<Message> message_from_row(std::optional<std::string> role, std::optional<std::string> content,
                                        std::optional<std::string> ts, std::optional<std::string> images,
                                        std::optional<std::string> sent_content) {
  // Tests for absence only; an empty string in any of the three is accepted.
  if (!role || !content || !ts) return std::nullopt;
  Message m;
  m.role = std::move(*role);
  m.content = std::move(*content);
  m.ts = std::move(*ts);
  if (images) {
    // The list is assigned only after the whole text parsed, so ["a",5] leaves images empty
    // instead of holding "a", and the message itself is kept.
    if (auto list = core::read_json_text<std::vector<std::string>>(*images)) m.images = std::move(*list);
  }
  // Passed on as it came, so a missing prompt stays distinct from an empty one.
  m.sent_content = std::move(sent_content);
  return m;
}

}  // namespace qyx::store

// No images give "[]", and two give ["a","b"]; message_from_row reads both back into the same
// list.
std::string qyx::store::images_json_text(const std::vector<std::string>& images) {
  std::string out = "[";
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (i) out += ',';
    core::append_json_string(out, images[i]);
  }
  out += ']';
  return out;
}
