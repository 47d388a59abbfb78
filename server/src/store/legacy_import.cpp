/*
 * Reads a folder of JSON chat files and turns each accepted one into a Chat in the store, tallying
 * the outcomes. For each file the import loop settles the id first, then converts the messages,
 * then builds the rest of the Chat around them and saves it. The readers underneath treat a
 * missing member and one of the wrong type alike, so a malformed field costs only that field or
 * list element, while a file that cannot be read or parsed costs one error and the walk goes on.
 */
#include "store/legacy_import.hpp"

#include <filesystem>
#include <string_view>

#include "common/core/fs.hpp"
#include "common/core/ids.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "store/chat_ops.hpp"

namespace qyx::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUntitled = "Без названия";

// The result points into doc, so doc must outlive it. A non-object gives null, which lets callers
// probe list elements of any type; a member holding JSON null still gives a non-null pointer.
const json* member(const json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

const std::string* text_member(const json& doc, const char* key) {
  const json* v = member(doc, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

json copy_or_null(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v ? *v : json(nullptr);
}

// Keeps the order of the list and drops what it cannot use: an element without a string role, one
// of another role, or one with blank text.
std::vector<Message> convert_messages(const json& doc) {
  std::vector<Message> out;
  const json* list = member(doc, "messages");
  if (!list || !list->is_array()) return out;
  for (const json& el : *list) {
    const std::string* role = text_member(el, "role");
    if (!role) continue;
    const std::string* content = nullptr;
    if (*role == "user" || *role == "assistant") {
      content = text_member(el, "content");
    } else if (*role == "reasoning") {
      // A "reasoning" member that is a string wins even when blank, and the message is then
      // dropped below without trying "content".
      content = text_member(el, "reasoning");
      if (!content) content = text_member(el, "content");
    } else {
      continue;
    }
    // Trimming only decides whether the text is blank; the message keeps its original whitespace.
    if (!content || core::trim_unicode(*content).empty()) continue;
    Message m;
    m.role = *role;
    m.content = *content;
    if (const std::string* ts = text_member(el, "timestamp")) m.ts = *ts;
    if (const json* imgs = member(el, "images"); imgs && imgs->is_array())
      for (const json& img : *imgs)
        if (img.is_string()) m.images.push_back(img.get<std::string>());
    out.push_back(std::move(m));
  }
  return out;
}

// The earlier board's columns carry `name` (or `title`) and cards `column_id`.
json convert_kanban(const json& doc) {
  const json* kanban = member(doc, "kanban");
  const json* columns = kanban ? member(*kanban, "columns") : nullptr;
  // Without columns the whole board becomes JSON null, and its cards are not read.
  if (!columns || !columns->is_array() || columns->empty()) return nullptr;
  json cols = json::array();
  for (const json& c : *columns) {
    const std::string* title = text_member(c, "name");
    if (!title) title = text_member(c, "title");
    cols.push_back({{"id", copy_or_null(c, "id")}, {"title", title ? *title : std::string()}});
  }
  json cards = json::array();
  // kanban cannot be null here, since columns was found inside it.
  if (const json* list = member(*kanban, "cards"); list && list->is_array())
    for (const json& c : *list)
      cards.push_back({{"id", copy_or_null(c, "id")},
                       {"title", copy_or_null(c, "title")},
                       {"column", copy_or_null(c, "column_id")}});
  return {{"columns", std::move(cols)}, {"cards", std::move(cards)}};
}

Chat convert_chat(const json& doc, std::string id, std::vector<Message> messages) {
  // Taken once, so a chat lacking both times gets the same value for each.
  const std::string now = core::now_rfc3339();
  Chat c;
  c.id = std::move(id);
  const std::string* title = text_member(doc, "title");
  // Only a missing or non-string title gets the fallback; an empty string stays empty.
  c.title = title ? *title : kUntitled;
  if (const std::string* p = text_member(doc, "project_path")) c.project_path = *p;
  const std::string* created = text_member(doc, "created_at");
  c.created_at = created ? *created : now;
  const std::string* updated = text_member(doc, "updated_at");
  c.updated_at = updated ? *updated : now;
  c.messages = std::move(messages);
  if (const json* todos = member(doc, "todos"); todos && todos->is_array())
    c.todos.assign(todos->begin(), todos->end());
  c.stats = json::object();
  c.kanban = convert_kanban(doc);
  if (const json* t = member(doc, "llm_temperature"); t && t->is_number()) c.temperature = t->get<double>();
  // A count that does not fit the record's 32 bits is treated like any other unusable value.
  if (const json* mt = member(doc, "llm_max_tokens"); mt && mt->is_number_integer()) {
    // Signed and unsigned values are compared in their own type, so a huge unsigned one cannot
    // turn negative first. 4294967295 fits; 4294967296 and -1 do not, and max_tokens keeps its
    // default.
    bool fits = mt->is_number_unsigned() ? mt->get<std::uint64_t>() <= 0xFFFFFFFFu
                                         : mt->get<std::int64_t>() >= 0 && mt->get<std::int64_t>() <= 0xFFFFFFFFll;
    if (fits) c.max_tokens = static_cast<std::uint32_t>(mt->get<std::int64_t>());
  }
  return c;
}

// The file name without every trailing ".json".
std::string file_stem(std::string_view name) {
  while (name.size() >= 5 && name.substr(name.size() - 5) == ".json") name.remove_suffix(5);
  // "a.json.json" loses two suffixes and gives "a"; ".json" gives an empty string, which the
  // caller still has to check as an id.
  return std::string(name);
}

}  // namespace

json legacy_import_summary_json(const LegacyImportSummary& s) {
  return {{"dir", s.dir}, {"imported", s.imported}, {"skipped", s.skipped}, {"errors", s.errors},
          {"messages", s.messages}};
}

std::expected<LegacyImportSummary, std::string> import_legacy_chats(const std::string& dir, ChatStore& store,
                                                                    bool overwrite) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir), ec);
  if (ec) return std::unexpected("нет каталога: " + dir);
  LegacyImportSummary sum;
  sum.dir = dir;
  // A listing error past the first entry ends the walk (the iterator becomes the end).
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    // Files passed over here and on the next line enter none of the counters.
    if (!core::is_valid_utf8(name) || !name.ends_with(".json")) continue;
    if (name.find(".archive.") != std::string::npos || name.find(".dcp.") != std::string::npos) continue;

    auto text = core::read_file(path);
    if (!text || !core::is_valid_utf8(*text)) {
      ++sum.errors;
      continue;
    }
    auto doc = core::parse_json(*text);
    if (!doc) {
      ++sum.errors;
      continue;
    }

    // The id becomes a row key and, elsewhere, a file name: only a safe one is taken.
    std::string id;
    if (const std::string* given = text_member(*doc, "id");
        given && !core::trim_unicode(*given).empty() && core::is_safe_id(*given))
      id = *given;
    else
      id = file_stem(name);
    // Checked again because the file name fallback has not been tested yet.
    if (!core::is_safe_id(id)) {
      ++sum.errors;
      continue;
    }

    if (!overwrite && load_chat(store, id)) {
      ++sum.skipped;
      continue;
    }
    std::vector<Message> messages = convert_messages(*doc);
    // With overwrite, a file without usable messages goes on and is saved with an empty list.
    if (messages.empty() && !overwrite) {
      ++sum.skipped;
      continue;
    }
    Chat chat = convert_chat(*doc, std::move(id), std::move(messages));
    if (!save_chat(store, chat)) {
      ++sum.errors;
      continue;
    }
    ++sum.imported;
    // Counted from chat, as the local messages vector was moved into it.
    sum.messages += chat.messages.size();
  }
  return sum;
}

}  // namespace qyx::store
