// Export, context index and legacy import routes of the real server.
#include <gtest/gtest.h>

#include "common/core/json_read.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/build_paths.hpp"

using namespace qyx::testing;
using nlohmann::json;

namespace {

// Drives one server process per test: a test writes old-format chat files under the temporary
// folder, starts the server, imports them over HTTP and then reads the result back through the
// export and index routes. Member order matters, since `env` is built from `t` and `port`, and
// `server`, declared last, is destroyed before the folder it works in.
struct ChatFiles : ::testing::Test {
  TempDir t;
  int port = free_port();
  std::map<std::string, std::string> env = isolated_env(t.path(), port);
  std::unique_ptr<ServerProcess> server;
  // Called by each test rather than from SetUp, so files and `env` can be prepared first. The
  // failure message checks the pointer because `server` may itself be the null part of the
  // condition.
  void start() {
    server = ServerProcess::start(env, {}, qyx::testing::server_bin());
    ASSERT_TRUE(server && server->wait_ready()) << (server ? server->err() : "");
  }
  // Returns the raw reply, as a refusal carries plain text while a success carries a JSON summary;
  // callers check the status before parsing.
  HttpReply import(const json& body) {
    return http_request(port, "POST", "/api/import/python", body.dump(), {"Content-Type: application/json"});
  }
};

}  // namespace

TEST_F(ChatFiles, ImportThenExportInEveryFormat) {
  // The chat's id comes from the file name, as the JSON holds none. The three messages differ on
  // purpose: padded text, reasoning without a timestamp, and a plain answer.
  write_text(t / "legacy/abcd1234.json", json{{"title", "Первый"},
                                              {"created_at", "2026-01-01T00:00:00+00:00"},
                                              {"updated_at", "2026-01-02T00:00:00+00:00"},
                                              {"messages",
                                               {{{"role", "user"}, {"content", "  привет  "}, {"timestamp", "t1"}},
                                                {{"role", "reasoning"}, {"reasoning", "думаю"}},
                                                {{"role", "assistant"}, {"content", "ответ"}, {"timestamp", "t2"}}}}}
                                            .dump());
  // Malformed JSON adds one to `errors`, yet the request still answers 200 and the good file
  // beside it is imported.
  write_text(t / "legacy/bad.json", "{");
  start();
  auto r = import({{"dir", (t / "legacy").string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto summary = *qyx::core::parse_json(r.body);
  EXPECT_EQ(summary["imported"], 1);
  EXPECT_EQ(summary["errors"], 1);
  // Importing the same folder again must skip the chat already stored, so a repeated import makes
  // no duplicate.
  EXPECT_EQ(import({{"dir", (t / "legacy").string()}}).body.find("\"skipped\":1") != std::string::npos, true);

  auto md = http_request(port, "GET", "/api/chats/abcd1234/export");
  EXPECT_EQ(md.status, 200);
  EXPECT_EQ(md.header("content-type"), "text/markdown; charset=utf-8");
  // The count of 3 includes the reasoning message, although its text is left out of the Markdown
  // body checked below. ISO dates are reformatted, 2026-01-02T00:00:00+00:00 becoming 02.01.2026
  // 00:00:00.
  EXPECT_TRUE(md.body.starts_with("# Первый\n\n_3 сообщения · создан 01.01.2026 00:00:00 · обновлён 02.01.2026 00:00:00_\n\n"))
      << md.body;
  // Content is trimmed, while a timestamp that is no date, such as "t1", passes through unchanged.
  EXPECT_NE(md.body.find("## user · t1\n\nпривет\n\n"), std::string::npos) << md.body;
  EXPECT_EQ(md.body.find("думаю"), std::string::npos);

  auto js = http_request(port, "GET", "/api/chats/abcd1234/export?format=json");
  EXPECT_EQ(js.header("content-type"), "application/json; charset=utf-8");
  EXPECT_TRUE(js.body.starts_with("{\n  \"id\": \"abcd1234\",")) << js.body.substr(0, 80);

  auto zip = http_request(port, "GET", "/api/chats/abcd1234/export?format=zip");
  EXPECT_EQ(zip.header("content-type"), "application/zip");
  EXPECT_EQ(zip.header("content-disposition"), "attachment; filename=\"chat-abcd1234.zip\"");
  // Every ZIP record signature begins with these two bytes.
  EXPECT_TRUE(zip.body.starts_with("PK"));

  // The encoded slash makes the second id decode to "../x"; it must get the same 404 as an unknown
  // id.
  for (const char* path : {"/api/chats/ffff0000/export", "/api/chats/..%2Fx/export", "/api/chats/ffff0000/context/index"}) {
    auto miss = http_request(port, "GET", path);
    EXPECT_EQ(miss.status, 404) << path;
    EXPECT_EQ(miss.body, "chat not found") << path;
  }
  // Importing and exporting build no index, so an existing chat reports zero entries rather than a
  // 404.
  auto idx = *qyx::core::parse_json(http_request(port, "GET", "/api/chats/abcd1234/context/index").body);
  EXPECT_EQ(idx["entries"], 0);
  EXPECT_EQ(idx["source"], "hash");
  EXPECT_EQ(idx["ok"], true);
  EXPECT_EQ(idx["chat"], "abcd1234");
}

TEST_F(ChatFiles, ImportFolderErrors) {
  start();
  auto missing = import({{"dir", (t / "nowhere").string()}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "нет каталога: " + (t / "nowhere").string());
  // Without dir: Vandrel/chats under APPDATA.
  write_text(t / "appdata/Vandrel/chats/c0ffee00.json", R"({"messages":[{"role":"user","content":"x"}]})");
  // The file was written after the server started, so the default folder has to be read at request
  // time.
  auto dflt = import(json::object());
  EXPECT_EQ(dflt.status, 200) << dflt.body;
  EXPECT_NE(dflt.body.find("\"imported\":1"), std::string::npos) << dflt.body;
}

// The real server's recall: no model reachable here, so the worker fails and the warm-up falls
// back to hashed vectors; the summary then reports what it wrote.
TEST_F(ChatFiles, WarmUpIndexesAnImportedChat) {
  json messages = json::array();
  for (int i = 0; i < 5; ++i)
    messages.push_back({{"role", "user"}, {"content", "сообщение номер " + std::to_string(i) + " о прогреве индекса"},
                        {"timestamp", "t"}});
  write_text(t / "legacy/abcd1234.json", json{{"title", "x"}, {"messages", messages}}.dump());
  start();
  ASSERT_EQ(import({{"dir", (t / "legacy").string()}}).status, 200);
  auto miss = http_request(port, "POST", "/api/chats/ffff0000/context/index");
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.body, "chat not found");
  auto warm = http_request(port, "POST", "/api/chats/abcd1234/context/index");
  ASSERT_EQ(warm.status, 200) << warm.body;
  auto answer = *qyx::core::parse_json(warm.body);
  EXPECT_EQ(answer["source"], "hash") << warm.body;
  EXPECT_EQ(answer["indexed"], 3);
  EXPECT_LE(answer["chunks"].size(), 4u);
  // A separate GET must report the same 3 entries the POST indexed, which shows they outlive the
  // warm-up request.
  auto idx = *qyx::core::parse_json(http_request(port, "GET", "/api/chats/abcd1234/context/index").body);
  EXPECT_EQ(idx["entries"], 3);
  EXPECT_EQ(idx["source"], "hash");
}
