/*
 * Checks how LLM settings are resolved from environment variables, saved profiles and config.json,
 * ending in the built-in echo when none applies. A chat puts its own snapshot and named profile
 * ahead of that chain. Embedding settings and the custom key have their own lookups. The settings
 * are read anew on each call, so a test changes a variable or file and asks again, and files
 * written earlier in a test still count later on.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "llm/llm_settings.hpp"
#include "llm/profile_store.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::llm;
using nlohmann::json;
using qyx::testing::TempHome;
using qyx::testing::write_text;

namespace {

// Clears the variables and moves APPDATA into the temporary home, so nothing on the machine
// decides a result. The data path is taken from t, which must stay declared before it.
struct SettingsFixture : ::testing::Test {
  TempHome t;
  std::filesystem::path data = t.data_dir();
  void SetUp() override {
    for (const char* v : {"QYX_LLM_API_BASE", "QYX_LLM_API_KEY", "QYX_LLM_MODEL", "QYX_CONTEXT_SIZE", "QYX_EMBED_URL",
                          "QYX_EMBED_MODEL", "QYX_EMBED_KEY", "QYX_CUSTOM_LLM_KEY", "QYX_DATA_DIR"})
      t.env.unset(v);
    t.env.set("APPDATA", (t / "appdata").string());
  }
  void profiles(const json& j) { write_text(data / "llm_profiles.json", j.dump()); }
};

}  // namespace

TEST_F(SettingsFixture, EnvironmentStep) {
  t.env.set("QYX_LLM_API_KEY", "k");
  auto s = llm_settings();
  EXPECT_EQ(s.source, "env");
  EXPECT_EQ(s.api_base, kDefaultApiBase);
  EXPECT_EQ(s.model, "deepseek-flash");
  EXPECT_EQ(s.context_size, 131072u);
  t.env.set("QYX_LLM_MODEL", "");
  // A variable set to empty text still counts and replaces the default model.
  EXPECT_EQ(llm_settings().model, "");
  struct Case {
    const char* v;
    std::uint64_t want;
  } cases[] = {{"+8192", 8192}, {"8192 ", 131072}, {"-1", 131072}, {"0x10", 131072}, {"0", 0}, {"+", 131072},
               {"99999999999999999999999", 131072}};
  // A leading plus is accepted and 0 is kept; a trailing blank, a minus, hex or an overflow falls
  // back to 131072.
  for (auto& c : cases) {
    t.env.set("QYX_CONTEXT_SIZE", c.v);
    EXPECT_EQ(llm_settings().context_size, c.want) << c.v;
  }
  t.env.unset("QYX_LLM_API_KEY");
  t.env.set("QYX_LLM_API_BASE", "   ");
  EXPECT_EQ(llm_settings().source, "echo");
}

TEST_F(SettingsFixture, ProfileConfigAndEcho) {
  // The active profile is passed over because its base is blank.
  profiles({{"profiles", {{{"name", "blank"}, {"apiBase", " "}}}}, {"active", "blank"}});
  auto echo = llm_settings();
  EXPECT_EQ(echo.source, "echo");
  EXPECT_EQ(echo.model, "echo");
  EXPECT_EQ(echo.api_base, "");
  EXPECT_EQ(echo.api_key, "");

  // A base and a model without api_key do not make config.json usable.
  write_text(data / "config.json", R"({"api_base":"http://x","model":"m"})");
  EXPECT_EQ(llm_settings().source, "echo");
  // 4294967297 is 2^32 + 1 and ends up as 1, its low 32 bits; the negative size gives the default.
  write_text(data / "config.json", R"({"api_key":"ck","max_tokens":4294967297,"temperature":1,"context_size":-5})");
  auto c = llm_settings();
  EXPECT_EQ(c.source, "config");
  EXPECT_EQ(c.api_base, kDefaultApiBase);
  EXPECT_EQ(c.max_tokens, 1u);
  EXPECT_EQ(c.temperature, 1.0);
  EXPECT_EQ(c.context_size, 131072u);

  // With no active name the first profile is taken, ahead of config.json, and its base gains /v1.
  profiles({{"profiles", {{{"name", "loc"}, {"apiBase", "http://127.0.0.1:8080/"}, {"apiKey", "pk"}, {"model", "q"}}}},
            {"active", ""}});
  auto p = llm_settings();
  EXPECT_EQ(p.source, "loc");
  EXPECT_EQ(p.api_base, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(p.api_key, "pk");
}

TEST_F(SettingsFixture, ChatResolution) {
  profiles({{"profiles", {{{"name", "named"}, {"apiBase", "http://n/"}, {"maxContextTokens", 1000}}}}, {"active", ""}});
  store::Chat chat;
  chat.llm_profile = " named ";
  // The snapshot wins and its base stays as stored, but the size is the named profile's 1000 until
  // the chat marks its own 5000 as custom.
  chat.llm_snapshot = json{{"name", "snap"}, {"apiBase", "http://127.0.0.1:8080/"}, {"maxContextTokens", 5000}};
  auto s = resolve_chat_llm(chat);
  EXPECT_EQ(s.source, "snap");
  EXPECT_EQ(s.api_base, "http://127.0.0.1:8080/");
  EXPECT_EQ(s.context_size, 1000u);
  chat.llm_context_custom = true;
  EXPECT_EQ(resolve_chat_llm(chat).context_size, 5000u);
  chat.llm_snapshot = json{{"name", "snap"}, {"apiBase", "  "}};
  EXPECT_EQ(resolve_chat_llm(chat).source, "named");
  EXPECT_EQ(resolve_chat_llm(chat).api_base, "http://n/");
  chat.llm_profile = "";
  EXPECT_EQ(resolve_chat_llm(chat).source, "named");  // falls to llm_settings: the first profile
  chat.llm_snapshot = json{{"apiBase", "x"}};        // no name: not a profile, passed over
  EXPECT_EQ(resolve_chat_llm(chat).source, "named");
}

TEST_F(SettingsFixture, EmbeddingsAndCustomKey) {
  t.env.set("QYX_EMBED_MODEL", "env-model");
  EXPECT_EQ(embedding_settings().model, "env-model");
  write_text(data / "embeddings.json", R"({"url":"http://e"})");
  auto e = embedding_settings();
  // The file replaces the environment as a whole: its missing model becomes the default, not
  // env-model.
  EXPECT_EQ(e.url, "http://e");
  EXPECT_EQ(e.model, "text-embedding");

  EXPECT_FALSE(read_custom_llm_key());
  // A blank variable does not hide the key file, whose newline is trimmed.
  t.env.set("QYX_CUSTOM_LLM_KEY", "   ");
  write_text(data / "secrets/custom-llm.key", "k\n");
  EXPECT_EQ(read_custom_llm_key(), "k");
  t.env.set("QYX_CUSTOM_LLM_KEY", " env ");
  EXPECT_EQ(read_custom_llm_key(), "env");
}
