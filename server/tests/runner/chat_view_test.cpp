// The reduced view of a chat's tool events.
#include <gtest/gtest.h>

#include "runner/chat_view.hpp"

namespace qyx::runner {
namespace {

using nlohmann::json;

// Fixed so that the summary's "ts" can be compared exactly: 1700000000 seconds is
// 2023-11-14T22:13:20 UTC.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1700000000)};

TEST(ChatView, ReducesCallsAndResultsAndCopiesTheRest) {
  EXPECT_TRUE(chat_view_json({}, kNow).empty());

  // The third event has wrongly typed fields and the last is not an object; neither may make the
  // reduction throw.
  const std::vector<json> events = {
      {{"kind", "call"}, {"name", "read_file"}, {"arguments", R"({"path":"a.txt"})"}, {"id", "c1"}},
      {{"kind", "result"}, {"name", "read_file"}, {"ok", false}, {"preview", "no such file"}, {"diff", "x"}},
      {{"kind", "result"}, {"name", 7}, {"ok", "yes"}},
      {{"kind", "turn_stats"}, {"turn", 1}, {"ms", 5}},
      "not an object",
  };
  // Kept to show that the view is built without changing the caller's events.
  const std::vector<json> before = events;
  const auto view = chat_view_json(events, kNow);
  EXPECT_EQ(events, before);
  ASSERT_EQ(view.size(), 5u);
  // The path in the arguments is dropped, and a call, which has no "ok", gets the success preview.
  EXPECT_EQ(view[0], (json{{"arguments", "{}"}, {"diff", nullptr}, {"edits", nullptr}, {"id", "c1"}, {"kind", "call"},
                           {"name", "читаю файл"}, {"preview", "готово"}}));
  // The tool's own error text and diff are replaced too. "id" appears only if the event had one.
  EXPECT_EQ(view[1], (json{{"arguments", "{}"}, {"diff", nullptr}, {"edits", nullptr}, {"kind", "result"},
                           {"name", "читаю файл"}, {"ok", false}, {"preview", "ошибка"}}));
  // A name that is not a string falls back to a general label, and only a boolean false counts as
  // failure, so "yes" reads as success.
  EXPECT_EQ(view[2]["name"], "выполняю шаг");
  EXPECT_EQ(view[2]["preview"], "готово");
  EXPECT_EQ(view[3], events[3]);
  EXPECT_EQ(view[4], events[4]);
}

TEST(ChatView, SummaryOfTheEdits) {
  const std::vector<json> two_edits = {
      {{"kind", "call"}, {"name", "edit_file"}, {"arguments", R"({"path":"src/a.cpp"})"}},
      {{"kind", "call"}, {"name", "edit_file"}, {"arguments", R"({"path":"src/a.cpp","old":"x"})"}},
  };
  auto view = chat_view_json(two_edits, kNow);
  // Two events plus the appended summary. Both edits touch one path, so it is listed once while
  // the count is 2.
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view[2], (json{{"edits", 2},
                           {"files", {"src/a.cpp"}},
                           {"kind", "summary"},
                           {"text", "Сводка: изменено src/a.cpp (правок: 2)."},
                           {"ts", "2023-11-14T22:13:20+00:00"}}));

  // A result of the same tool counts once more; two files are joined with ", ".
  auto more = two_edits;
  // The path is under "file" here instead of "path" and is still found.
  more.push_back({{"kind", "result"}, {"name", "edit_file"}, {"arguments", R"({"file":"b.md"})"}, {"ok", true}});
  EXPECT_EQ(chat_view_json(more, kNow).back()["text"], "Сводка: изменено src/a.cpp, b.md (правок: 3).");

  // Missing or unparsable arguments still count as changes; with no path known, the text gives
  // just the number.
  const std::vector<json> pathless = {{{"kind", "call"}, {"name", "apply_patch"}},
                                      {{"kind", "call"}, {"name", "write_file"}, {"arguments", "not json"}}};
  EXPECT_EQ(chat_view_json(pathless, kNow).back()["text"], "Сводка: изменений — 2.");

  auto stored = two_edits;
  // A summary already among the events suppresses a new one, so the size stays 3.
  stored.push_back({{"kind", "summary"}, {"text", "earlier"}});
  view = chat_view_json(stored, kNow);
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view.back(), stored.back());

  // A path alone is not enough: grep changes nothing, so no summary is added.
  const std::vector<json> reads = {{{"kind", "call"}, {"name", "grep"}, {"arguments", R"({"path":"x"})"}}};
  EXPECT_EQ(chat_view_json(reads, kNow).size(), 1u);
}

}  // namespace
}  // namespace qyx::runner
