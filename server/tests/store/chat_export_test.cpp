// The Markdown transcript, the export archive (read back with Python's zipfile) and the export
// route's three forms.
#include <gtest/gtest.h>

#include <cstdio>

#include "api/chat_files_routes.hpp"
#include "common/core/base64.hpp"
#include "common/core/json_read.hpp"
#include "runner/chat_markdown.hpp"
#include "store/chat_export.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::TempDir;

namespace {

// Builds a message from the fields that matter here. The default time "t" is deliberately no date,
// which suits tests that do not look at times.
store::Message msg(std::string role, std::string content, std::string ts = "t", std::vector<std::string> images = {}) {
  store::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.ts = std::move(ts);
  m.images = std::move(images);
  return m;
}

// What a ZIP reader sees: the archive comment and, per entry in directory order, its name,
// date, method, flags and content (hex).
json read_zip(const TempDir& t, const std::string& bytes) {
  auto path = t / "export.zip";
  qyx::testing::write_text(path, bytes);
  // The Python program stands in single quotes for the shell, so it must not contain one itself.
  // Contents are printed as hex because an entry can hold bytes that are not valid text in JSON.
  std::string cmd =
      "python3 -c 'import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps({\"comment\":z.comment.hex(),\"entries\":[{\"name\":i.filename,\"date\":list(i.date_time),"
      "\"method\":i.compress_type,\"flags\":i.flag_bits,\"extra\":i.extra.hex(),\"data\":z.read(i).hex()}"
      " for i in z.infolist()]}))' " +
      path.string();
  // If Python cannot read the archive it prints no JSON, and the result is a discarded value that
  // fails the callers' is_object check.
  return json::parse(qyx::testing::command_output(cmd), nullptr, false);
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned, because a signed 0xff would give a negative index. As it is,
  // 0xff gives "ff" and 0x41 gives "41".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Keeps the order of the archive's directory, so comparing the lists checks the order of the
// entries as well.
std::vector<std::string> names(const json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing["entries"]) out.push_back(e["name"]);
  return out;
}

}  // namespace

TEST(ChatMarkdown, RendersHeaderSectionsSummariesAndImageCounts) {
  store::Chat c;
  c.title = "Заголовок";
  c.created_at = "2026-01-01T00:00:00+00:00";
  c.updated_at = "2026-01-02T00:00:00+00:00";
  // The first text is wrapped in blanks that include a no-break space and an ideographic space,
  // and all of them must be trimmed. The role "reasoning" is left out, while "Reasoning" is kept
  // because roles are compared exactly.
  c.messages = {
      msg("user", " \n\xC2\xA0привет\t\xE3\x80\x80 \n", "t1"),
      msg("reasoning", "hidden thoughts"),
      msg("assistant", "ответ", "t2", {"data:image/png;base64,AA==", "x"}),
      msg("compact", "line1\r\nline2\r\n\r\nlast\r", "t3", {"ignored"}),
      msg("compact", ""),
      msg("Reasoning", "  kept: the test is exact  ", ""),
  };
  // The header counts all 6 messages, also the hidden one. In a summary each line gets its quote
  // mark, CRLF ends a line and a lone CR at the end stays in the text. Images of a summary are not
  // counted, and an empty summary still leaves its heading.
  EXPECT_EQ(runner::render_chat_markdown(c),
            "# Заголовок\n\n"
            "_6 сообщений · создан 01.01.2026 00:00:00 · обновлён 02.01.2026 00:00:00_\n\n"
            "## user · t1\n\nпривет\n\n"
            "## assistant · t2\n\nответ\n\n_[изображений: 2]_\n\n"
            "> **Конспект истории**\n>\n> line1\n> line2\n> \n> last\r\n\n"
            "> **Конспект истории**\n>\n\n"
            "## Reasoning · \n\nkept: the test is exact\n\n");
}

// An agent turn's calls stand under it, in the order made, each a compact line; times are the
// page's, without the fraction.
TEST(ChatMarkdown, ToolCallsStandUnderTheirTurn) {
  store::Chat c;
  c.title = "t";
  c.created_at = "2026-03-04T05:06:07.123456789+00:00";
  c.updated_at = "2026-03-04T05:09:00+00:00";
  c.messages = {msg("user", "почини тест", "2026-03-04T05:06:07.5+00:00"),
                msg("assistant", "готово", "2026-03-04T05:08:00.25+00:00"),
                msg("user", "спасибо", "2026-03-04T05:08:30+00:00")};
  // The arguments are stored as JSON text inside the event and not as a nested object, so the
  // renderer has to parse them.
  const auto call = [](const char* id, const char* name, json args, const char* ts) {
    return json{{"kind", "call"}, {"id", id}, {"name", name}, {"arguments", args.dump()}, {"ts", ts}};
  };
  // A result carries no name or time of its own and is matched to its call by the id.
  const auto result = [](const char* id, bool ok, const std::string& preview) {
    return json{{"kind", "result"}, {"id", id}, {"ok", ok}, {"preview", preview}};
  };
  // Calls are placed by time. The first three fall between the user message of 05:06:07 and the
  // answer of 05:08:00, so they stand under that user message. The last, at 05:08:40, comes after
  // the final message and has no result.
  c.tool_events = {
      call("a", "read_file", {{"path", "src/app.py"}, {"limit", 40}}, "2026-03-04T05:06:10+00:00"),
      result("a", true, "def f(): ..."),
      call("b", "run_command", {{"command", "pytest -q\nexit"}}, "2026-03-04T05:06:20+00:00"),
      result("b", false, json{{"ok", false}, {"code", 7}, {"stdout", ""}}.dump() + "\n\n⚠ HINT: код 7"),
      call("c", "git_commit", {{"message", "fix"}}, "2026-03-04T05:07:00+00:00"),
      result("c", true, json{{"ok", true}, {"code", 0}}.dump()),
      call("d", "todo_write", {{"todos", json::array()}}, "2026-03-04T05:08:40+00:00"),
  };
  // The newline in the command becomes a blank to keep the call on one line. The exit code 7 is
  // found although a hint follows the JSON in the preview, and a preview that is not JSON gives
  // only the mark. With 3 messages the Russian plural form differs from the one for 6.
  EXPECT_EQ(runner::render_chat_markdown(c),
            "# t\n\n_3 сообщения · создан 04.03.2026 05:06:07 · обновлён 04.03.2026 05:09:00_\n\n"
            "## user · 04.03.2026 05:06:07\n\nпочини тест\n\n"
            "- 🔧 `read_file` src/app.py — ✓\n"
            "- 🔧 `run_command` pytest -q exit — ✗ exit 7\n"
            "- 🔧 `git_commit` fix — ✓ exit 0\n\n"
            "## assistant · 04.03.2026 05:08:00\n\nготово\n\n"
            "## user · 04.03.2026 05:08:30\n\nспасибо\n\n"
            "- 🔧 `todo_write` — без результата\n\n");
}

TEST(ChatMarkdown, EmptyChatIsTheHeaderAlone) {
  store::Chat c;
  // Zero messages take the same plural form as six, and empty dates simply leave their places
  // blank.
  EXPECT_EQ(runner::render_chat_markdown(c), "# \n\n_0 сообщений · создан  · обновлён _\n\n");
}

TEST(ChatExportZip, EntriesNamesDatesMethodsAndContents) {
  TempDir t;
  const std::string jpeg = "\xff\xd8\xff";
  store::Chat c;
  c.id = "abc";
  c.title = "T";
  // The snapshot holds a key on purpose, to check below that it does not reach the archive.
  c.llm_snapshot = json{{"apiBase", "http://x"}, {"apiKey", "sk-secret"}, {"model", "m"}};
  // 1001 messages give an index of 1000, which shows that the three digits in image names are a
  // minimum and not a fixed width.
  c.messages.resize(1001, msg("user", "u"));
  // The first two are dropped: one has no comma, and "abc" is not complete base64. The empty
  // payload is valid and gives an empty file. Names keep the original position, so the first image
  // written is 000_2 and not 000_0.
  c.messages[0].images = {
      "no comma here",
      "data:image/png;base64,abc",
      "data:image/png;base64," + core::base64_encode("png bytes"),
      "data:image/png;base64,",
  };
  // The type in the header decides the extension, with png for the unknown octet-stream. "QR==" is
  // dropped, because its last digit has bits set beyond the single byte it encodes. The upper case
  // type is not recognised and falls back to png, hence 003_6.png.
  c.messages[3].images = {
      "data:image/jpeg;base64," + core::base64_encode(jpeg),
      "data:image/svg+xml;base64," + core::base64_encode("<svg/>"),
      "data:application/octet-stream;base64," + core::base64_encode("raw"),
      "data:image/gif;base64," + core::base64_encode("GIF8"),
      "data:image/webp;base64," + core::base64_encode("RIFF"),
      "data:image/jpg;base64,QR==",
      "data:IMAGE/JPEG;base64," + core::base64_encode("upper"),
  };
  // The first has a second comma within its payload, which is not valid base64, so it is dropped.
  // The second is written as 012_1.jpg, so the jpg in its name parameter outweighs the image/png
  // type.
  c.messages[12].images = {"data:image/png;base64,QQ==,QQ==", "data:image/png;name=x.jpg;base64,QQ=="};
  c.messages[1000].images = {"data:image/png;base64," + core::base64_encode("last")};
  const std::string md = runner::render_chat_markdown(c);

  auto zip = store::export_chat_zip(c, md);
  ASSERT_TRUE(zip) << zip.error();
  json z = read_zip(t, *zip);
  ASSERT_TRUE(z.is_object()) << "python3 could not read the archive";
  EXPECT_EQ(names(z), (std::vector<std::string>{"chat.md", "chat.json", "images/000_2.png", "images/000_3.png",
                                                 "images/003_0.jpg", "images/003_1.svg", "images/003_2.png",
                                                 "images/003_3.gif", "images/003_4.webp", "images/003_6.png",
                                                 "images/012_1.jpg", "images/1000_0.png"}));
  EXPECT_EQ(z["comment"], "");
  for (const auto& e : z["entries"]) {
    // The date is the earliest that the ZIP format can express. Being fixed, it makes the archive
    // independent of the time of export.
    EXPECT_EQ(e["date"], json::array({1980, 1, 1, 0, 0, 0})) << e["name"];
    EXPECT_EQ(e["method"], 8) << e["name"];          // deflate, also for the empty entry
    EXPECT_EQ(e["flags"].get<int>() & 1, 0) << e["name"];  // not encrypted
  }
  const auto& entries = z["entries"];
  // The numbers below follow the order of the names checked above: 2 and 3 are the images of
  // message 0, 10 is 012_1.jpg and 11 is 1000_0.png.
  EXPECT_EQ(entries[0]["data"], hex(md));
  EXPECT_EQ(entries[2]["data"], hex("png bytes"));
  EXPECT_EQ(entries[3]["data"], "");
  EXPECT_EQ(entries[4]["data"], "ffd8ff");
  // "QQ==" decodes to the single byte 0x41.
  EXPECT_EQ(entries[10]["data"], "41");
  EXPECT_EQ(entries[11]["data"], hex("last"));

  // chat.json is the pretty export form, which leaves the key out of the snapshot.
  std::string chat_json;
  // A reference into the parsed listing, valid as long as that listing is neither changed nor
  // destroyed.
  const auto& chat_hex = entries[1]["data"].get_ref<const std::string&>();
  // Two hex digits make one byte, so "7b" becomes an opening brace.
  for (std::size_t i = 0; i < chat_hex.size(); i += 2)
    chat_json += static_cast<char>(std::stoi(chat_hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(chat_json, store::chat_to_export(c));
  auto parsed = json::parse(chat_json);
  EXPECT_EQ(parsed["llm_snapshot"], (json{{"apiBase", "http://x"}, {"model", "m"}}));
  EXPECT_EQ(chat_json.find("sk-secret"), std::string::npos);
}

TEST(ChatExportZip, ChatWithoutImagesHoldsTranscriptAndRecordOnly) {
  TempDir t;
  store::Chat c;
  c.id = "a";
  // Neither image can be decoded, one for lack of a comma and one for its payload. They are
  // skipped without failing the export, and the empty transcript still gets its entry.
  c.messages = {msg("user", "hi", "t", {"not an image", "data:image/png;base64,***"})};
  auto zip = store::export_chat_zip(c, "");
  ASSERT_TRUE(zip) << zip.error();
  json z = read_zip(t, *zip);
  EXPECT_EQ(names(z), (std::vector<std::string>{"chat.md", "chat.json"}));
  EXPECT_EQ(z["entries"][0]["data"], "");
}

// The route, through a router as the API mounts it.
TEST(ChatExportRoute, MarkdownJsonAndZipForms) {
  TempDir t;
  auto s = store::open_chat_store(t / "db");
  ASSERT_TRUE(s) << s.error();
  api::AppState state{*s, nullptr, nullptr};
  net::Router router;
  // The handler holds the state by reference, so the state has to outlive the router.
  router.get("/api/chats/{id}/export", [&](net::Request& r) { return api::handle_export_chat(state, r); });
  auto get = [&](const std::string& target) { return router.handle(net::make_request("GET", target)); };

  // The id comes from the function passed in, which fixes it so that the addresses below can be
  // written out.
  store::Chat chat = store::create_chat(**s, "Экспорт", "", [] { return std::string("c0ffee00"); }).value();
  chat.messages = {msg("user", "  q  ", "t1", {"data:image/jpeg;base64,/9j/"})};
  chat.llm_snapshot = json{{"apiKey", "sk-secret"}, {"model", "m"}};
  ASSERT_TRUE(store::save_chat(**s, chat));
  // The expected bodies are built from the chat as it reads back from the store, since that is
  // what the route works on.
  auto stored = store::load_chat(**s, chat.id);
  ASSERT_TRUE(stored);

  auto r = get("/api/chats/c0ffee00/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "text/markdown; charset=utf-8");
  EXPECT_EQ(r.body, runner::render_chat_markdown(*stored));
  EXPECT_TRUE(r.body.starts_with("# Экспорт\n\n_1 сообщение · создан ")) << r.body;
  // The format is compared exactly, so "ZIP" is unknown and gives Markdown, the same as no format
  // at all.
  EXPECT_EQ(get("/api/chats/c0ffee00/export?format=ZIP").content_type, "text/markdown; charset=utf-8");
  // Given twice, the last one counts.
  EXPECT_EQ(get("/api/chats/c0ffee00/export?format=zip&format=json").content_type, "application/json; charset=utf-8");
  EXPECT_EQ(get("/api/chats/c0ffee00/export?format=json&format=md").content_type, "text/markdown; charset=utf-8");

  r = get("/api/chats/c0ffee00/export?format=json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(r.body, store::chat_to_export(*stored));
  EXPECT_EQ(r.body.find("sk-secret"), std::string::npos);
  // Checks the indented form of the record and that Cyrillic is written as it is, without escapes.
  EXPECT_NE(r.body.find("\n  \"title\": \"Экспорт\",\n"), std::string::npos);

  r = get("/api/chats/c0ffee00/export?format=zip");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/zip");
  EXPECT_EQ(r.headers.get("Content-Disposition").value_or(""), "attachment; filename=\"chat-c0ffee00.zip\"");
  // The payload "/9j/" is the three bytes ff d8 ff, and as the first image of the first message it
  // is named 000_0.jpg.
  EXPECT_EQ(names(read_zip(t, r.body)), (std::vector<std::string>{"chat.md", "chat.json", "images/000_0.jpg"}));

  // An unknown id, one with an encoded slash and one with an encoded quote all get the same plain
  // text answer, whichever format was asked for.
  for (const char* target : {"/api/chats/deadbeef/export", "/api/chats/..%2Fc0ffee00/export?format=zip",
                             "/api/chats/a%22b/export?format=zip"}) {
    r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "chat not found");
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
}
