/*
 * Reads and writes project documents through the client, and keeps imported text in the server's
 * docs_index.json. doc_tools picks the branch by name. A read that yields no value ends the call
 * as stopped before anything is written, and writes to the project go through client_write, whose
 * result value_reply turns into the answer.
 */
#include "tier2/doc_tools.hpp"

#include <ctime>

#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"
#include "workflow/data_files.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

// The client reports a missing file with the system's ENOENT.
bool missing_file(const json& answer) {
  // Tests the end of the message, so whatever text stands before the system code does not matter.
  const json* e = json_get(answer, "error");
  return e && e->is_string() && e->get<std::string>().ends_with("(os error 2)");
}

tools::ArmReply changelog_add(const T2Call& call) {
  const std::string file = call.ctx.project_path + "/CHANGELOG.md";
  auto read = tools::client_local_fs(call.ctx, json{{"action", "read"}, {"path", file}}, call.stop, call.name);
  if (!read) return tools::ArmReply::stopped();
  // Stays empty when the file is missing, and the write below then creates it with the one line.
  std::string old;
  if (const json* text = json_get(*read, "text"); text && text->is_string()) old = text->get<std::string>();
  else if (!missing_file(*read)) {
    // A file that exists but could not be read is never replaced by the one new line.
    const json* e = json_get(*read, "error");
    return tools::ArmReply::done(json{{"error", e && e->is_string() ? e->get<std::string>() : std::string("не прочитан")}});
  }
  // The whole file is written back with the new entry first, so the old text has to be complete at
  // this point.
  return value_reply(client_write(call, file, "- " + tools::arg_str(call.args, "line") + "\n" + old));
}

std::string utc_minute_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The stamp is 4 + 2 + 2 + 2 + 2 = 12 digits and a closing zero, which fits in 16 bytes.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &tm);
  return buf;
}

tools::ArmReply adr_create(const T2Call& call) {
  const std::string title = tools::arg_str(call.args, "title");
  const std::string path = adr_path(call.ctx.project_path, utc_minute_stamp(), title);
  return value_reply(client_write(call, path, "# " + title + "\n\n" + tools::arg_str(call.args, "body") + "\n"));
}

tools::ArmReply docs_import(const T2Call& call) {
  const std::string path = tools::arg_str(call.args, "path");
  auto text = tools::client_read_text(call.ctx, path, call.stop, call.name);
  if (!text) return tools::ArmReply::stopped();
  // An empty text is treated as a failed read, so an empty document is not imported either.
  if (text->empty()) return tools::ArmReply::done(json{{"error", "не прочитан"}});
  std::string key = tools::arg_str(call.args, "name");
  // The path serves as the key when no name is given; importing again under the same key replaces
  // the entry.
  if (key.empty()) key = path;
  json entry{{"text", std::string(core::utf8_prefix(*text, kDocChars))}, {"ts", core::now_rfc3339()}};
  auto saved = workflow::update_data_json("docs_index.json", [&](json& index) {
    // An index that is not an object is started anew, since indexing another kind of value by key
    // would throw.
    if (!index.is_object()) index = json::object();
    index[key] = std::move(entry);
  });
  if (!saved) return tools::ArmReply::done(json{{"error", std::move(saved.error())}, {"ok", false}});
  // "chars" measures the full text, although the stored copy is cut to kDocChars; a larger number
  // here tells that the end was dropped.
  return tools::ArmReply::done(json{{"chars", core::utf8_length(*text)}, {"name", key}, {"ok", true}});
}

tools::ArmReply code_owners(const T2Call& call) {
  std::string text;
  // The root file wins, and the one under .github is read only when the first comes back empty.
  // With neither, the reply carries an empty text and no error.
  for (const char* at : {"/CODEOWNERS", "/.github/CODEOWNERS"}) {
    auto read = tools::client_read_text(call.ctx, call.ctx.project_path + at, call.stop, call.name);
    if (!read) return tools::ArmReply::stopped();
    if (!read->empty()) {
      text = std::move(*read);
      break;
    }
  }
  if (call.name == "code_owners_all") return tools::ArmReply::done(json{{"codeowners", std::move(text)}});
  return tools::ArmReply::done(json{{"path", tools::arg_str(call.args, "path")}, {"raw", std::move(text)}});
}

}  // namespace

std::string adr_path(std::string_view project, std::string_view stamp, std::string_view title) {
  // " Use C++!" becomes "-use-c---" and, once trimmed, "use-c". Dashes inside the slug are not
  // merged.
  std::string slug = slug_chars_unicode(core::unicode_lower(title));
  const std::size_t from = slug.find_first_not_of('-');
  // A title with no letter or number leaves nothing but dashes; the npos test makes the slug empty
  // instead of letting substr throw.
  slug = from == std::string::npos ? std::string() : slug.substr(from, slug.find_last_not_of('-') + 1 - from);
  return std::string(project) + "/docs/adr/" + std::string(stamp) + "-" + slug + ".md";
}

std::optional<tools::ArmReply> doc_tools(const T2Call& call) {
  if (call.name == "changelog_add") return changelog_add(call);
  if (call.name == "adr_create") return adr_create(call);
  if (call.name == "docs_import") return docs_import(call);
  if (call.name == "code_owners" || call.name == "code_owners_all") return code_owners(call);
  return std::nullopt;
}

}  // namespace qyx::tier2
