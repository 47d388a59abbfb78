// context_audit.jsonl: the folder made on the first line, rotation just past 8 MiB, and many
// writers across the rotation losing and breaking no line.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/core/redact.hpp"
#include "context/context_audit_log.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(AuditLog, RotatesOnlyAboveEightMebibytesAndReplacesTheOldCopy) {
  qyx::testing::TempHome home;
  const fs::path path = context::context_audit_path();
  const fs::path old = fs::path(path.string() + ".1");
  ASSERT_FALSE(fs::exists(home.data_dir()));
  // The entry keeps its JSON; its texts lose credentials as every log's lines do: a credential
  // pair and a key the server holds wherever it stands; member names stay as they are.
  core::add_redacted_value("sk-audit-held-key-0001");
  context::append_context_audit(json{{"n", 0},
                                     {"text", "ключ=значение token=abc"},
                                     {"tokens", {{"tokenizer", "deepseek_v4_tokenizer.json"}}},
                                     {"messages", {"invalid api key sk-audit-held-key-0001 \"q\""}}});
  ASSERT_EQ(lines_of(path),
            std::vector<std::string>{R"({"messages":["invalid api key [REDACTED] \"q\""],"n":0,)"
                                     R"("text":"ключ=значение token=[REDACTED]","tokens":{"tokenizer":"deepseek_v4_tokenizer.json"}})"});

  qyx::testing::write_text(path, std::string(context::kAuditRotateBytes - 1, 'x') + "\n");
  context::append_context_audit(json{{"n", 1}});
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(fs::file_size(path), context::kAuditRotateBytes + 8);

  qyx::testing::write_text(old, "stale\n");
  qyx::testing::write_text(path, std::string(context::kAuditRotateBytes, 'x') + "\n");
  context::append_context_audit(json{{"n", 2}});
  EXPECT_EQ(fs::file_size(old), context::kAuditRotateBytes + 1);
  EXPECT_EQ(lines_of(path), std::vector<std::string>{R"({"n":2})"});
}

TEST(AuditLog, ConcurrentWritersAcrossTheRotationKeepEveryLineWhole) {
  qyx::testing::TempHome home;
  const fs::path path = context::context_audit_path();
  const fs::path old = fs::path(path.string() + ".1");
  fs::create_directories(path.parent_path());
  // Just short of the limit: the appends below cross it once.
  qyx::testing::write_text(path, std::string(context::kAuditRotateBytes - 100000, 'x') + "\n");
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        context::append_context_audit(json{{"t", t}, {"i", i}, {"pad", std::string(40, 'p')}});
    });
  threads.clear();
  std::vector<std::string> all = lines_of(old);
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(all.front().front(), 'x');  // the prefilled line went with the rotation
  all.erase(all.begin());
  for (auto& l : lines_of(path)) all.push_back(std::move(l));
  ASSERT_EQ(all.size(), std::size_t(kThreads * kEach));
  std::set<std::pair<int, int>> seen;
  for (const auto& l : all) {
    auto v = json::parse(l, nullptr, false);
    ASSERT_TRUE(v.is_object()) << l;
    seen.emplace(v["t"].get<int>(), v["i"].get<int>());
  }
  EXPECT_EQ(seen.size(), std::size_t(kThreads * kEach));
}
