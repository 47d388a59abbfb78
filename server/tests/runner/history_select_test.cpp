// The budgeted history, the tool history block, the artifact ledger and the clipped dialogue.
#include <gtest/gtest.h>

#include "common/core/strings.hpp"
#include "app/startup_tasks.hpp"
#include "context/artifacts.hpp"
#include "runner/history_select.hpp"
#include "runner/recent_terms.hpp"
#include "store/chat_ops.hpp"
#include "store/chat_store.hpp"
#include "store/sqlite.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::runner;
using nlohmann::json;

namespace {

// Leaves the optional sent_content unset, so a test that needs it assigns it afterwards.
store::Message msg(std::string role, std::string content) { return store::Message{std::move(role), std::move(content), "", {}, std::nullopt}; }

// One token per byte: costs are role bytes + content bytes + 4.
std::size_t bytes(std::string_view t) { return t.size(); }

// Repeats a string rather than a char, because a Cyrillic letter takes two bytes in UTF-8 and the
// fill constructor of std::string could not repeat it.
std::string rep(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(SelectHistory, AnchorAndBudget) {
  std::vector<store::Message> m = {msg("user", "a"), msg("compact", "c"), msg("assistant", "b"), msg("reasoning", "r"),
                                   msg("user", "d")};
  // An anchor beyond the five messages is clamped to their count, so start is 5 and not 9.
  auto past = select_history_messages(m, 9, 1000, bytes);
  EXPECT_TRUE(past.items.empty());
  EXPECT_EQ(past.start, 5u);
  auto empty = select_history_messages({}, 0, 1000, bytes);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.start, 0u);
  auto all = select_history_messages(m, 0, 1000, bytes);
  // The "compact" and "reasoning" messages are left out of the items. Start still counts positions
  // in the full message list, not in the filtered one.
  ASSERT_EQ(all.items.size(), 3u);
  EXPECT_EQ(all.items[0].content, "a");
  EXPECT_EQ(all.items[1].role, "assistant");
  EXPECT_EQ(all.start, 0u);
}

TEST(SelectHistory, DropsChunksUpToTheNextUserMessage) {
  // Each message costs 4 (role "user"/"tool" ...) + 10 + 4.
  const std::string t = rep("x", 10);
  std::vector<store::Message> m = {msg("user", t), msg("assistant", t), msg("tool", t), msg("assistant", t),
                                   msg("user", t), msg("assistant", t)};
  // The budget is exactly the cost of the messages at 3, 4 and 5: 23 + 18 + 23 = 64. All six cost
  // 123. Message 3 would fit, but the history would then open with an assistant message, so the
  // selection moves on to the user message at 4 and costs 41.
  const std::size_t last_three = (4 + 10 + 4) + (9 + 10 + 4) + (9 + 10 + 4);
  auto pick = select_history_messages(m, 0, last_three, bytes);
  EXPECT_EQ(pick.start, 4u);
  ASSERT_EQ(pick.items.size(), 2u);
  EXPECT_EQ(pick.items[0].role, "user");
  // Over budget with only two messages: both stay.
  auto two = select_history_messages({msg("user", t), msg("assistant", t)}, 0, 1, bytes);
  EXPECT_EQ(two.start, 0u);
  EXPECT_EQ(two.items.size(), 2u);
}

TEST(SelectHistory, LastUserMessageGoesWithItsSentContent) {
  std::vector<store::Message> m = {msg("user", "first"), msg("assistant", "ok"), msg("user", "short")};
  m[0].sent_content = "first sent";
  m[2].sent_content = rep("s", 500);
  // With a budget this large nothing is dropped, so the check is about text alone: the earlier
  // user message keeps its plain content even though it has sent content too.
  auto pick = select_history_messages(m, 0, 100000, bytes);
  EXPECT_EQ(pick.items[0].content, "first");
  EXPECT_EQ(pick.items[2].content, rep("s", 500));
  // Costed with the sent text: a budget the short content fits but the sent one does not.
  auto tight = select_history_messages(m, 0, 300, bytes);
  // With the short content the three cost 13 + 15 + 13 = 41 and would all fit in 300. The sent
  // text raises the last one to 4 + 500 + 4 = 508, so the first message goes. Two messages are
  // left then, and they stay although they are still over budget, which is why start is 1 and not
  // the user message at 2.
  EXPECT_EQ(tight.start, 1u);
}

TEST(ToolHistory, PairsCallsWithResultsAndCuts) {
  std::vector<json> ev;
  for (int i = 0; i < 10; ++i) {
    ev.push_back({{"kind", "call"}, {"id", "c" + std::to_string(i)}, {"name", "t" + std::to_string(i)}, {"arguments", "{}"}});
    ev.push_back({{"kind", "result"}, {"id", "c" + std::to_string(i)}, {"name", "t" + std::to_string(i)}, {"preview", "p" + std::to_string(i)}});
  }
  const std::string text = render_tool_history(ev);
  // Ten calls were made and the last six are rendered, t4 to t9, in the order they happened.
  EXPECT_EQ(text.find("t3("), std::string::npos);
  EXPECT_TRUE(text.starts_with("- t4({}) => p4\n"));
  EXPECT_TRUE(text.ends_with("- t9({}) => p9"));

  // Without ids a call is paired by tool name: the result of "other" in between is passed over. A
  // call that has no result still gets its line, with nothing after the arrow.
  std::vector<json> by_name = {{{"kind", "call"}, {"name", "read"}, {"arguments", "a"}},
                               {{"kind", "result"}, {"name", "other"}, {"preview", "no"}},
                               {{"kind", "result"}, {"name", "read"}, {"preview", "yes"}},
                               {{"kind", "call"}, {"name", "lonely"}, {"arguments", "b"}}};
  EXPECT_EQ(render_tool_history(by_name), "- read(a) => yes\n- lonely(b) => ");

  std::vector<json> long_ev = {{{"kind", "call"}, {"name", "n"}, {"arguments", rep("я", 300)}},
                               {{"kind", "result"}, {"name", "n"}, {"preview", rep("ж", 700)}}};
  // The limits are 200 for arguments and 600 for the preview, counted in characters. These letters
  // take two bytes each, so a cut by bytes would keep half as many.
  EXPECT_EQ(render_tool_history(long_ev), "- n(" + rep("я", 200) + ") => " + rep("ж", 600));

  std::vector<json> big;
  for (int i = 0; i < 6; ++i) {
    big.push_back({{"kind", "call"}, {"name", rep("n", 500)}, {"arguments", rep("a", 200)}});
    big.push_back({{"kind", "result"}, {"name", rep("n", 500)}, {"preview", rep("b", 900)}});
  }
  // Names are not cut: six lines of 1309 characters pass 6000.
  const std::string cut = render_tool_history(big);
  EXPECT_TRUE(cut.ends_with("\n…[история тулов обрезана]"));
  // The text is ASCII, so 6000 characters are 6000 bytes here. The marker is added after the cut
  // and is not part of the 6000.
  EXPECT_EQ(cut.size(), 6000 + std::string("\n…[история тулов обрезана]").size());
  EXPECT_EQ(render_tool_history({}), "");
}

TEST(ArtifactLedger, UniqueEntriesAndTheLast80) {
  std::vector<std::string> ledger = {"cmd: git status"};
  add_unique_terms(ledger, "Git Status");
  EXPECT_EQ(ledger, (std::vector<std::string>{"cmd: git status"}));  // ASCII case ignored
  // A longer command that starts with a known one is an entry of its own: the comparison is of
  // whole entries, not prefixes.
  add_unique_terms(ledger, "git status --short");
  EXPECT_EQ(ledger.size(), 2u);
  std::vector<std::string> files;
  add_unique_terms(files, "см. docs/Отчёт.docx и docs/отчёт.docx");
  // The two paths differ only in the case of a Cyrillic letter. Since case is folded for ASCII
  // alone, they count as different files and both stay.
  EXPECT_EQ(files, (std::vector<std::string>{"file: docs/Отчёт.docx", "file: docs/отчёт.docx"}));

  std::vector<std::string> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back("file: /old/" + std::to_string(i));
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "/new/f" + std::to_string(i) + "\n";
  // Seventy old entries and thirty new ones make 100. The limit of 80 drops the 20 oldest from the
  // front, /old/0 to /old/19, so /old/20 now leads.
  add_unique_terms(seventy, thirty);
  ASSERT_EQ(seventy.size(), 80u);
  EXPECT_EQ(seventy.front(), "file: /old/20");
  EXPECT_EQ(seventy.back(), "file: /new/f29");
}

TEST(ArtifactLedger, CollectedFromEventsAndMessagesNewestFirst) {
  // The arguments are JSON text, so the line break inside them is a backslash and an "n", not a
  // real newline. The path after it is found only if that escape is undone first.
  std::vector<json> ev = {{{"kind", "call"}, {"name", "run"}, {"arguments", "{\"cmd\":\"cargo build\\nsrc/main.rs\"}"}},
                          {{"kind", "result"}, {"name", "run"}, {"preview", "error[E0432]: unresolved import"}}};
  std::vector<store::Message> m = {msg("user", "поправь ./lib/util.py"), msg("tool", "/ignored/tool.txt")};
  auto ledger = collect_recent_terms({}, ev, m);
  // The result event is newer than the call, and events come before messages. The path in the tool
  // message must not appear, as the text of that role is not read here.
  EXPECT_EQ(ledger, (std::vector<std::string>{"error: error[E0432]: unresolved import", "file: src/main.rs",
                                              "file: ./lib/util.py"}));
}

TEST(ClipCompactInput, HeadAndTail) {
  // Blanks around the text are trimmed before its length is judged: the 1200 letters left are
  // exactly at the limit and come back whole.
  EXPECT_EQ(clip_compact_input("  " + rep("я", 1200) + "  "), rep("я", 1200));
  const std::string text = rep("a", 700) + rep("b", 101) + rep("c", 400);
  // With the "d" the text has 1202 characters, two over the limit. The first 700 and the last 400
  // are kept, so the tail is 399 times "c" and the "d", and the middle is replaced by the mark.
  EXPECT_EQ(clip_compact_input(text + "d"), rep("a", 700) + "\n…\n" + rep("c", 399) + "d");
}

TEST(Artifacts, ExtractionAndDigest) {
  const auto e = context::unescape_tool_text(
      "CARGO build --release\\nРешение: берём sqlite\\n(C:\\\\Work\\\\App\\\\main.cpp). /usr/lib https://x.org/a.b "
      "a/b src/noext x/.rs");
  // The escaped breaks split the text into lines and the doubled backslashes become single ones.
  // The brackets and the full stop around the Windows path are stripped. An absolute path needs no
  // extension, but the relative a/b and src/noext are not taken, nor are the URL and x/.rs, which
  // has no name before its extension.
  EXPECT_EQ(e, (std::vector<std::string>{"cmd: CARGO build --release", "decision: Решение: берём sqlite",
                                         "file: C:\\Work\\App\\main.cpp", "file: /usr/lib"}));
  EXPECT_EQ(context::build_dropped_history_digest({}), "## Сжатие контекста (детали сохранены по артефактам)\n");
  std::string many;
  for (int i = 0; i < 12; ++i) many += "step failed " + std::to_string(i) + "\n";
  const std::string d = context::build_dropped_history_digest({many});
  EXPECT_NE(d.find("## Ошибки\n- step failed 0\n"), std::string::npos);
  EXPECT_EQ(d.find("- step failed 10\n## "), std::string::npos);
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += "failed " + rep("я", 300) + " " + std::to_string(i) + "\n";
  // The input is far larger than the digest may be. The length is measured in characters because
  // the two-byte letters would make a byte count misleading.
  EXPECT_EQ(core::utf8_length(context::build_dropped_history_digest({big})), 3200u);
  std::vector<std::string> ledger;
  for (int i = 0; i < 80; ++i) ledger.push_back("e" + std::to_string(i));
  const std::string note = context::render_artifact_ledger(ledger);
  // The ledger stores its newest entry last, but the note lists it first. Of 80 entries the newest
  // 40 are shown, e79 down to e40.
  EXPECT_TRUE(note.starts_with("## ARTIFACT LEDGER (сохраняй эти факты; не теряй при сжатии)\n- e79\n- e78\n"));
  EXPECT_TRUE(note.ends_with("- e40\n"));
  EXPECT_EQ(context::render_artifact_ledger({}), "");
}

TEST(ArtifactLedger, StartUpBackfillFillsAnEmptyLedger) {
  qyx::testing::TempHome home;
  auto st = store::open_chat_store(home / "d");
  ASSERT_TRUE(st.has_value()) << st.error();
  auto chat = store::create_chat(**st, "t", "").value();
  chat.tool_events = {{{"kind", "result"}, {"name", "run"}, {"preview", "build failed in src/app.cpp"}}};
  // A fixed time in the past, so that a rebuild which stamped the current time would be noticed
  // below.
  chat.updated_at = "2026-01-02T03:04:05Z";
  ASSERT_TRUE(store::save_chat(**st, chat));
  EXPECT_EQ(app::backfill_artifact_ledgers(**st).value(), 1u);
  EXPECT_EQ(store::load_chat(**st, chat.id)->artifact_ledger,
            (std::vector<std::string>{"error: build failed in src/app.cpp", "file: src/app.cpp"}));
  // A ledger rebuilt at start is no activity: the chat keeps its place in the list.
  EXPECT_EQ(store::load_chat(**st, chat.id)->updated_at, "2026-01-02T03:04:05Z");
  // The second run finds nothing to do: the ledger written by the first is final until the chat is
  // saved again.
  EXPECT_EQ(app::backfill_artifact_ledgers(**st).value(), 0u);
}

// The rebuild at start reads a chat only when it was saved since its ledger was last rebuilt, or
// when the store comes from a version that did not mark the rebuilds (then every chat once).
TEST(ArtifactLedger, StartUpRebuildReadsOnlyTheChatsSavedSince) {
  qyx::testing::TempHome home;
  auto st = store::open_chat_store(home / "d");
  ASSERT_TRUE(st.has_value()) << st.error();
  auto quiet = store::create_chat(**st, "quiet", "").value();
  quiet.tool_events = {{{"kind", "result"}, {"name", "run"}, {"preview", "build failed in src/a.cpp"}}};
  ASSERT_TRUE(store::save_chat(**st, quiet));
  auto busy = store::create_chat(**st, "busy", "").value();
  busy.tool_events = {{{"kind", "result"}, {"name", "run"}, {"preview", "build failed in src/b.cpp"}}};
  ASSERT_TRUE(store::save_chat(**st, busy));
  EXPECT_EQ(app::backfill_artifact_ledgers(**st).value(), 2u);

  // A ledger changed behind the store's back shows whether the rebuild read the chat.
  auto tamper = [&](const std::string& id) {
    return (*st)->with_db([&](sqlite3* db) {
      // Only the document is changed, without save_chat, so the store has no sign that the chat
      // was saved. The inner json() makes the value an array instead of a quoted string.
      store::Stmt up(db, "UPDATE chats SET doc=json_set(doc,'$.artifact_ledger',json('[\"stale\"]')) WHERE id=?1");
      return up.ok() && up.bind(1, id).run();
    });
  };
  ASSERT_TRUE(tamper(quiet.id));
  // Loaded again so that the save below keeps the ledger the first rebuild wrote, instead of
  // putting back the copy from before it.
  busy = *store::load_chat(**st, busy.id);
  busy.tool_events.push_back({{"kind", "result"}, {"name", "run"}, {"preview", "build failed in src/c.cpp"}});
  ASSERT_TRUE(store::save_chat(**st, busy));
  EXPECT_EQ(app::backfill_artifact_ledgers(**st).value(), 1u);
  // The planted entry is still there, which proves that the rebuild did not touch the quiet chat.
  // Reading it would have replaced the entry.
  EXPECT_EQ(store::load_chat(**st, quiet.id)->artifact_ledger, (std::vector<std::string>{"stale"}));
  EXPECT_EQ(store::load_chat(**st, busy.id)->artifact_ledger,
            collect_recent_terms({}, busy.tool_events, busy.messages));
  EXPECT_EQ(app::backfill_artifact_ledgers(**st).value(), 0u);

  // The same file as an earlier version left it, without the marks: every chat is read once.
  st = std::unexpected(std::string());
  {
    auto again = store::open_chat_store(home / "d");
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_TRUE((*again)->with_db([](sqlite3* db) {
      // The index has to go first: SQLite refuses to drop a column that an index still uses.
      return store::exec(db, "DROP INDEX idx_chats_ledger; ALTER TABLE chats DROP COLUMN ledger_rule").has_value();
    }));
  }
  // The store opened inside the block is gone by now, so this open meets the file without the
  // column and has to bring it back.
  st = store::open_chat_store(home / "d");
  ASSERT_TRUE(st.has_value()) << st.error();
  // Both chats are read, but the result is 1 because it counts changed ledgers. The busy chat's
  // ledger already matches its events, while the quiet one still held the planted entry.
  EXPECT_EQ(app::backfill_artifact_ledgers(**st).value(), 1u);
  EXPECT_EQ(store::load_chat(**st, quiet.id)->artifact_ledger,
            (std::vector<std::string>{"error: build failed in src/a.cpp", "file: src/a.cpp"}));
}
