// The job local_lsp: one operation against the language server of the file's language and root.
#include "codetools/lsp_ops.hpp"

#include <filesystem>
#include <thread>

#include "codetools/code_tools.hpp"
#include "codetools/lsp_session.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"

namespace qyx::client::codetools {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The server's 0-based value plus one; anything but a non-negative integer counts as 0.
std::uint64_t one_based(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() + 1;
  // nlohmann parses non-negative integers as unsigned, so this branch serves values that were
  // stored as signed. A server's 0 becomes 1, and so do -1 and 3.5.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>()) + 1;
  return 1;
}

// Gives a shared null for a missing key or a non-object, so lookups can be chained through a
// malformed reply without throwing. The result is a reference into `v`, which must outlive it.
const json& member(const json& v, const char* key) {
  static const json null_value;
  if (!v.is_object()) return null_value;
  const auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

const json& start_of(const json& range) { return member(range, "start"); }

std::string path_of(const json& uri) { return uri.is_string() ? file_uri_to_path(uri.get<std::string>()) : std::string(); }

json edit_record(const std::string& uri, const json& edit) {
  const json& range = member(edit, "range");
  return {{"file", file_uri_to_path(uri)},
          {"line", one_based(member(start_of(range), "line"))},
          {"col", one_based(member(start_of(range), "character"))},
          {"end_line", one_based(member(member(range, "end"), "line"))},
          {"end_col", one_based(member(member(range, "end"), "character"))},
          {"new_text", member(edit, "newText")}};
}

// A hook set in lsp_timings() replaces the sleep altogether, so the retry loops then run without
// real waiting unless the hook itself waits.
void pause_for(std::chrono::milliseconds d) {
  if (const auto& hook = lsp_timings().pause) return hook(d);
  std::this_thread::sleep_for(d);
}

bool is_blank(std::string_view s) { return core::trim_unicode(s).empty(); }

// Matches on text because LspSession::request puts the server's error JSON into its message.
// -32801 is the protocol's ContentModified code. An "lsp timeout: textDocument/hover" matches none
// of these, so with_retries does not repeat it.
bool retry_error(const std::string& e) {
  return core::contains(e, "content modified") || core::contains(e, "-32801") || core::contains(e, "not ready");
}

// Up to five further attempts while the server is still busy or has nothing yet; the fifth
// reply is used as it is.
std::expected<json, std::string> with_retries(LspSession& s, const std::string& method, const json& params,
                                              const std::function<bool(const json&)>& good) {
  auto reply = s.request(method, params);
  // A reply is asked for again when `good` rejects it, an error only when retry_error accepts it.
  // The waits are 1200, 2000, 2800, 3600 and 4400 ms, 14 seconds in all besides the requests
  // themselves.
  for (int k = 0; k < 5; ++k) {
    if (reply ? good(*reply) : !retry_error(reply.error())) break;
    pause_for(std::chrono::milliseconds(1200 + 800 * k));
    reply = s.request(method, params);
  }
  return reply;
}

json error_of(const std::string& text) { return {{"error", text}}; }

// For the log only: at most 500 bytes, cut without splitting a character. The replace handler
// keeps dump from throwing on invalid UTF-8.
std::string raw_text(const json& result) {
  return std::string(core::utf8_prefix(result.dump(-1, ' ', false, json::error_handler_t::replace), 500));
}

// Unlike with_retries, this repeats after any error, a timeout included. The waits grow from 1500
// to 5000 ms, 26 seconds over eight rounds. When no round gives an item, the last outcome is
// returned: an {"error"} object, or whatever empty or non-array value the server sent. run_op
// tells these apart.
json prepare_call_hierarchy(LspSession& s, const json& doc_pos) {
  json value;
  for (int k = 0; k < 8; ++k) {
    auto r = s.request("textDocument/prepareCallHierarchy", doc_pos);
    value = r ? *r : error_of(r.error());
    if (value.is_array() && !value.empty()) return value;
    pause_for(std::chrono::milliseconds(1500 + 500 * k));
    (void)s.request("textDocument/documentSymbol", {{"textDocument", doc_pos["textDocument"]}});
  }
  return value;
}

// An error or a non-array reply gives an empty list, so a failure in one direction does not lose
// the other direction's items in run_op.
json type_hierarchy_items(LspSession& s, const json& item, const std::string& method) {
  json out = json::array();
  auto r = s.request(method, {{"item", item}});
  if (!r || !r->is_array()) return out;
  for (const auto& el : *r)
    out.push_back({{"file", path_of(member(el, "uri"))},
                   {"line", one_based(member(start_of(member(el, "range")), "line"))},
                   {"name", member(el, "name")}});
  return out;
}

// Sends the file's text as it is on disk: didOpen the first time, then didChange with the whole
// text when it differs from what the server has, so a server that already has the document sees
// the edits made since and an unchanged one is not made to analyse it again.
std::expected<void, std::string> send_document(LspSession& s, const std::string& uri, const std::string& language,
                                               const fs::path& full) {
  auto text = core::read_file(full);
  if (!text) return std::unexpected("read: " + core::read_error_text(full));
  // Checked before anything is sent, since JSON strings must be valid UTF-8 and write_message
  // would otherwise replace the bad bytes, leaving the server with a text that differs from the
  // file.
  if (!core::is_valid_utf8(*text)) return std::unexpected(std::string("read: stream did not contain valid UTF-8"));
  auto it = s.open_documents.find(uri);
  if (it == s.open_documents.end()) {
    auto n = s.notify("textDocument/didOpen",
                      {{"textDocument", {{"uri", uri}, {"languageId", language}, {"version", 1}, {"text", *text}}}});
    if (!n) return n;
    // Recorded only once the notification was written, so open_documents never claims a text that
    // failed to go out.
    s.open_documents[uri] = {1, std::move(*text)};
    return {};
  }
  if (it->second.text == *text) return {};
  // The protocol wants versions to rise with each change: the first edit after didOpen goes out as
  // 2. The stored version moves on only after a successful write.
  const std::int64_t version = it->second.version + 1;
  auto n = s.notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", version}}},
                                               {"contentChanges", json::array({{{"text", *text}}})}});
  if (!n) return n;
  it->second = {version, std::move(*text)};
  return {};
}

// Expects the caller to hold the operation lock and to have sent the document already. `position`
// is 0-based. The answer is either {"error"} or an object with the operation's own keys, so
// callers need no separate failure channel.
json run_op(LspSession& s, const std::string& op, const json& doc, const json& position, const std::string& new_name) {
  const json doc_pos = {{"textDocument", doc}, {"position", position}};
  if (op == "hover") {
    // A blank hover counts as not ready yet and is retried. If it is still blank after the last
    // attempt, the answer is that blank text, not an error.
    auto r = with_retries(s, "textDocument/hover", doc_pos, [](const json& v) { return !is_blank(hover_contents_string(v)); });
    if (!r) return error_of(r.error());
    return {{"hover", hover_contents_string(*r)}};
  }
  if (op == "definition") {
    auto r = with_retries(s, "textDocument/definition", doc_pos, [](const json& v) { return !parse_locations(v).empty(); });
    if (!r) return error_of(r.error());
    lsp_log(op + " raw=" + raw_text(*r));
    return {{"locations", parse_locations(*r)}};
  }
  if (op == "references") {
    json p = doc_pos;
    p["context"] = {{"includeDeclaration", true}};
    // Asked once, with no retry: an empty list is taken as the answer, unlike in definition.
    auto r = s.request("textDocument/references", p);
    if (!r) return error_of(r.error());
    lsp_log(op + " raw=" + raw_text(*r));
    return {{"locations", parse_locations(*r)}};
  }
  if (op == "rename") {
    // Refused before the request, so a blank name never reaches the server.
    if (is_blank(new_name)) return error_of("rename: нужен new_name");
    json p = doc_pos;
    p["newName"] = new_name;
    auto r = s.request("textDocument/rename", p);
    if (!r) return error_of(r.error());
    return {{"edits", list_workspace_edit(*r)}};
  }
  if (op == "call_hierarchy") {
    const json prepared = prepare_call_hierarchy(s, doc_pos);
    // Only the error object from prepare_call_hierarchy has this key; for an array or null, member
    // gives null and the code goes on.
    if (const json& e = member(prepared, "error"); e.is_string()) return error_of(e.get<std::string>());
    json calls = json::array();
    if (!prepared.is_array() || prepared.empty()) return {{"calls", calls}};
    // Several items may be prepared for one position; only the callers of the first are listed.
    auto r = s.request("callHierarchy/incomingCalls", {{"item", prepared[0]}});
    if (!r) return error_of(r.error());
    if (r->is_array())
      for (const auto& el : *r) {
        const json& from = member(el, "from");
        const json& start = start_of(member(from, "range"));
        calls.push_back({{"file", path_of(member(from, "uri"))},
                         {"line", one_based(member(start, "line"))},
                         {"col", one_based(member(start, "character"))},
                         {"name", member(from, "name")}});
      }
    return {{"calls", calls}};
  }
  if (op == "type_hierarchy") {
    auto r = s.request("textDocument/prepareTypeHierarchy", doc_pos);
    if (!r) {
      // -32601 is JSON-RPC's "method not found". A server without this feature gets a note and
      // empty lists instead of an error; other failures are still reported as errors.
      if (core::contains(r.error(), "-32601") || core::contains(core::ascii_lower(r.error()), "unhandled method"))
        return {{"note", "LSP-сервер не поддерживает typeHierarchy"}, {"subtypes", json::array()}, {"supertypes", json::array()}};
      return error_of(r.error());
    }
    if (!r->is_array() || r->empty()) return {{"subtypes", json::array()}, {"supertypes", json::array()}};
    json supertypes = type_hierarchy_items(s, (*r)[0], "typeHierarchy/supertypes");
    json subtypes = type_hierarchy_items(s, (*r)[0], "typeHierarchy/subtypes");
    return {{"subtypes", std::move(subtypes)}, {"supertypes", std::move(supertypes)}};
  }
  return error_of("unknown lsp op " + op);
}

}  // namespace

json parse_locations(const json& result) {
  json out = json::array();
  if (result.is_null()) return out;
  // A single object is wrapped so one loop serves both shapes. `uri` and `range` below point into
  // this copy, so it has to live through the loop.
  const json elements = result.is_array() ? result : json::array({result});
  for (const auto& el : elements) {
    if (!el.is_object()) continue;
    // A location has `uri`, a location link `targetUri`; member gives null when neither is there,
    // and the entry is then skipped.
    const json& uri = el.contains("uri") ? el["uri"] : member(el, "targetUri");
    const json* range = nullptr;
    for (const char* k : {"range", "targetSelectionRange", "targetRange"})
      if (el.contains(k)) {
        range = &el[k];
        break;
      }
    if (!uri.is_string() || !range) continue;
    out.push_back({{"file", file_uri_to_path(uri.get<std::string>())},
                   {"line", one_based(member(start_of(*range), "line"))},
                   {"col", one_based(member(start_of(*range), "character"))}});
  }
  return out;
}

// Both forms are read and appended one after the other, with no merging, so an edit that a server
// lists in both appears twice.
json list_workspace_edit(const json& edit) {
  json out = json::array();
  // nlohmann's object keeps its keys sorted by std::string's byte order.
  if (const json& changes = member(edit, "changes"); changes.is_object())
    for (const auto& [uri, edits] : changes.items())
      if (edits.is_array())
        for (const auto& e : edits) out.push_back(edit_record(uri, e));
  if (const json& doc_changes = member(edit, "documentChanges"); doc_changes.is_array())
    for (const auto& dc : doc_changes) {
      const json& uri = member(member(dc, "textDocument"), "uri");
      const json& edits = member(dc, "edits");
      // File operations such as create or rename carry no textDocument, so they are passed over
      // here and only text edits are listed.
      if (!uri.is_string() || !edits.is_array()) continue;
      for (const auto& e : edits) out.push_back(edit_record(uri.get<std::string>(), e));
    }
  return out;
}

// The object form is tried first; on a plain string member gives null, so the second test gets its
// turn. Any other shape gives "".
std::string hover_contents_string(const json& result) {
  const json& contents = member(result, "contents");
  if (const json& v = member(contents, "value"); v.is_string()) return v.get<std::string>();
  if (contents.is_string()) return contents.get<std::string>();
  return {};
}

// Picks the language, settles the full path and session root, gets or starts the session, then
// sends the document and runs the operation under one lock. `line` and `col` are 1-based. Every
// failure comes back as an {"error"} object.
json run_lsp_request(const std::string& op, const std::string& path, std::uint64_t line, std::uint64_t col,
                     const std::string& root, const std::string& new_name) {
  const auto language = lsp_language_for_path(path);
  if (!language) return error_of("no LSP for " + path);
  fs::path full = path;
  std::string session_root;
  // Trimming only decides whether a root was given; the root itself is used as it stands, both for
  // joining the path and as part of the session key.
  if (!core::trim(root).empty()) {
    session_root = root;
    if (!full.is_absolute()) full = fs::path(root) / full;
  } else {
    // A relative path is taken from the client's own folder once; its folder is the root.
    if (!full.is_absolute()) {
      std::error_code ec;
      full = fs::current_path(ec) / full;
    }
    // The folder becomes part of the session key, so "/a/b/../c/x.py" and "/a/c/x.py" must give
    // the same "/a/c" and share a server.
    full = full.lexically_normal();
    session_root = full.has_parent_path() ? full.parent_path().string() : std::string(".");
  }
  auto session = lsp_session_for(*language, session_root);
  if (!session) return error_of(session.error());
  // `session` keeps its share for the whole call, so the reference stays valid even if another
  // thread drops the map entry.
  LspSession& s = **session;
  json answer;
  {
    // Held from sending the document to the last reply: another job in between could change the
    // document or take this one's replies off the queue. It is released before the session may be
    // forgotten below.
    std::lock_guard g(s.operation_lock());
    const std::string uri = path_to_file_uri(full.string());
    if (auto sent = send_document(s, uri, *language, full); !sent) {
      lsp_log("did_open error path=" + full.string() + ": " + sent.error());
      answer = error_of(sent.error());
    } else {
      lsp_log(op + " path=" + full.string() + " line=" + std::to_string(line) + " col=" + std::to_string(col) +
              " uri=" + uri);
      const json position = {{"line", line > 0 ? line - 1 : 0}, {"character", col > 0 ? col - 1 : 0}};
      answer = run_op(s, op, {{"uri", uri}}, position, new_name);
    }
  }
  // A server that went away, or whose output could not be read, answers nothing more: the next
  // job starts a new one.
  if (s.broken()) lsp_forget_session(*language, session_root, *session);
  return answer;
}

}  // namespace qyx::client::codetools
