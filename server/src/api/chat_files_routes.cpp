/*
 * Answers requests that read a chat's files, export the chat, report on or warm its context index,
 * or bring a folder of chats in. Except for tool outputs and the import, a handler first loads the
 * stored chat and works from its fields; the tool-output path is built from the two URL segments
 * alone. Refusals for a bad segment or an unknown chat are returned as they come, and a standard
 * exception thrown during the work becomes a 500 with its text. The import's request record is
 * described to the JSON reader by a field table near the top.
 */
#include "api/chat_files_routes.hpp"

#include "api/bytes_response.hpp"
#include "api/chat_frame.hpp"

#include <exception>
#include <optional>
#include <string>

#include "agent/chat_images.hpp"
#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/core/record_reader.hpp"
#include "common/net/json_body.hpp"
#include "common/platform/paths.hpp"
#include "runner/chat_markdown.hpp"
#include "runner/plan_services.hpp"
#include "store/chat_export.hpp"
#include "store/chat_ops.hpp"
#include "store/context_index_file.hpp"
#include "store/legacy_import.hpp"

namespace qyx::api {

// An absent dir differs from an empty one: only the absent one selects the default folder, while
// an empty text is passed to the import as given.
struct PyImportReq {
  std::optional<std::string> dir;
  bool overwrite = false;
};

}  // namespace qyx::api

namespace qyx::core {
// Binds each JSON key to its member. A member added to PyImportReq is not read from the body until
// it has an entry here.
inline constexpr FieldOps kPyImportReqFields[] = {
    field<&api::PyImportReq::dir>("dir"),
    field<&api::PyImportReq::overwrite>("overwrite"),
};
// The specialization has to be declared before the import handler instantiates read_json_text for
// this record.
template <>
struct RecordTraits<api::PyImportReq> {
  static const RecordSpec& spec() {
    // Static, because spec() hands out a reference that must stay valid after the call returns.
    static constexpr RecordSpec s{"PyImportReq", kPyImportReqFields};
    return s;
  }
};
}  // namespace qyx::core

namespace qyx::api {
namespace {

// One file-name component taken from the path: nothing that could climb out of its folder or,
// on a system with drives and streams, redirect it (backslash, colon).
bool safe_name(std::string_view name) {
  // The two dots are looked for anywhere, not only as a whole name, so "a..b.png" is refused as
  // well as "../b.png". Neither slash may appear, which keeps the name to one component below the
  // folder it is joined to.
  return !name.empty() && name.find("..") == std::string_view::npos && name.find_first_of("/\\:") == std::string_view::npos;
}

// Decides by the text after the last dot, in lower case: "photo.JPG" gives "jpg" and so
// image/jpeg. Without a dot, or with the only dot in front as in ".png", there is no extension and
// the generic binary type is used.
std::string image_content_type(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = core::ascii_lower(name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  return "application/octet-stream";
}

// A header value the listener could not send as one field.
bool header_safe(std::string_view value) {
  // Read as unsigned char: where plain char is signed, the bytes of a non-ASCII UTF-8 name would
  // be negative and fall under the 0x20 test. Tab is the one control character let through.
  for (unsigned char ch : value)
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
  return true;
}

}  // namespace

// The lookup comes before the name check, so an unknown chat answers 404 even when the image name
// is bad too. The folder comes from the stored chat, not from the request.
net::Response handle_get_chat_image(const AppState& state, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  auto name = path_text(req, "name");
  if (!name) return name.error();
  return guarded([&]() -> net::Response {
    auto chat = chat_of(state, *id);
    if (!chat) return chat.error();
    if (!safe_name(*name)) return net::error_reply(400, "bad image name");
    const std::filesystem::path folder = agent::chat_images_dir(chat->project_path, chat->id);
    auto bytes = core::read_file(folder / *name);
    if (!bytes) return net::error_reply(404, "image not found");
    net::Response r = bytes_response(std::move(*bytes), image_content_type(*name));
    r.headers.set("Cache-Control", "no-cache");
    return r;
  });
}

net::Response handle_get_tool_output(const AppState&, net::Request& req) {
  auto chat = path_text(req, "chat");
  if (!chat) return chat.error();
  auto file = path_text(req, "file");
  if (!file) return file.error();
  return guarded([&]() -> net::Response {
    // Both segments become path components, so each has to pass; checking only the file would
    // leave the folder part open.
    if (!safe_name(*chat) || !safe_name(*file)) return net::error_reply(400, "bad path");
    auto bytes = core::read_file(base::resolve_data_dir() / "tool_outputs" / *chat / *file);
    if (!bytes) return net::error_reply(404, "tool output not found");
    // The match is case-sensitive: "out.json" is sent as JSON, "out.JSON" as plain text.
    const bool is_json = file->size() > 4 && file->ends_with(".json");
    const std::string disposition = "inline; filename='" + *file + "'";
    // A file name may hold control characters on some systems, and this one is echoed into a
    // header. The test follows the read, so a missing file still answers 404.
    if (!header_safe(disposition)) return net::error_reply(500, "failed to parse header value");
    net::Response r =
        bytes_response(std::move(*bytes), is_json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
    r.headers.set("Content-Disposition", disposition);
    return r;
  });
}

// JSON is answered before the transcript is rendered, since it does not need it; the ZIP is built
// from the chat and the transcript together. An unknown format is no error: "?format=pdf" falls
// through to Markdown.
net::Response handle_export_chat(const AppState& state, net::Request& req) {
  try {
    auto chat = chat_of(state, req);
    if (!chat) return chat.error();
    // Given twice, the last one counts, as a form's later field overrides an earlier one.
    std::string format;
    for (const auto& [k, v] : req.query)
      if (k == "format") format = v;
    if (format == "json") return bytes_response(store::chat_to_export(*chat), "application/json; charset=utf-8");
    std::string markdown = runner::render_chat_markdown(*chat);
    if (format != "zip") return bytes_response(std::move(markdown), "text/markdown; charset=utf-8");
    auto zip = store::export_chat_zip(*chat, markdown);
    if (!zip) return net::error_reply(500, std::move(zip.error()));
    net::Response r = bytes_response(std::move(*zip), "application/zip");
    // The download name uses the chat's id rather than its title, so text typed by the user never
    // reaches the header.
    r.headers.set("Content-Disposition", "attachment; filename=\"chat-" + chat->id + ".zip\"");
    return r;
  } catch (const std::exception& e) {
    return net::error_reply(500, e.what());
  }
}

net::Response handle_get_context_index(const AppState& state, net::Request& req) {
  try {
    auto chat = chat_of(state, req);
    if (!chat) return chat.error();
    // These defaults are the answer when the index file is absent or does not parse; both steps
    // below must succeed before they are replaced.
    std::size_t entries = 0;
    std::string model;
    std::string source(store::kHashSource);
    if (auto text = store::read_index_text(store::context_index_dir(chat->id))) {
      if (auto file = store::parse_index_file(*text)) {
        entries = file->entries.size();
        model = std::move(file->model);
        // Only the engine's marker changes the reported source. A file with any other source still
        // counts its entries and names its model, but is reported under the hash source.
        if (file->source == store::kEmbedEngineMarker) source = store::kEmbedEngineLabel;
      }
    }
    return net::Response::json(200, nlohmann::json{{"ok", true},
                                                   {"chat", chat->id},
                                                   {"entries", entries},
                                                   {"model", model},
                                                   {"source", source},
                                                   {"engine", store::kEmbedEngineLabel},
                                                   {"note", ""}});
  } catch (const std::exception& e) {
    return net::error_reply(500, e.what());
  }
}

net::Response handle_warm_context_index(const AppState& state, net::Request& req) {
  try {
    auto chat = chat_of(state, req);
    if (!chat) return chat.error();
    // Whatever the call returns is sent with status 200; only a thrown exception turns into a 500.
    return net::Response::json(200, runner::index_chat_context(*chat, "warmup context index", 4));
  } catch (const std::exception& e) {
    return net::error_reply(500, e.what());
  }
}

net::Response handle_import_python_data(const AppState& state, net::Request& req) {
  auto body = net::json_body<PyImportReq>(req, [](std::string_view t) { return core::read_json_text<PyImportReq>(t); });
  if (!body) return body.error();
  try {
    std::string dir;
    if (body->dir) {
      dir = *body->dir;
    } else {
      auto base = platform::app_data_dir();
      // When the platform names no data folder, the path is taken from the current directory:
      // "./Vandrel/chats".
      dir = ((base ? *base : std::filesystem::path(".")) / "Vandrel" / "chats").string();
    }
    auto result = store::import_legacy_chats(dir, *state.store, body->overwrite);
    // A failure the import reports itself is answered as 400, for the folder is the caller's
    // choice; an exception ends in the 500 below.
    if (!result) return net::error_reply(400, result.error());
    return net::Response::json(200, store::legacy_import_summary_json(*result));
  } catch (const std::exception& e) {
    return net::error_reply(500, e.what());
  }
}

}  // namespace qyx::api
