// Semantic recall over a chat: candidates, the index file's rules, the hashed fallback and the
// scoring, an abandoned recall that must not write, and the real worker with the fixture model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "embed/context_recall.hpp"
#include "embed/embed_client.hpp"
#include "embed/model_cache.hpp"
#include "embed/model_gate.hpp"
#include "embed/model_hub.hpp"
#include "runner/plan_services.hpp"
#include "runner/turn_prompt.hpp"
#include "store/context_index_file.hpp"
#include "store/trace.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/model_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::embed {
namespace {

using nlohmann::json;
using testing::TempHome;
using Vectors = std::vector<std::vector<float>>;

// A model of two dimensions: texts holding "alpha" point one way, the rest the other. Counts
// the calls and the texts it was given.
struct FakeModel {
  std::atomic<int> calls{0};
  // One number per call, in call order: how many texts it was given. Failed calls are recorded as
  // well, since this push comes before fail is looked at.
  std::vector<std::size_t> sizes;
  bool fail = false;
  // The closure holds a pointer to this object, so the FakeModel must outlive the recalls that use
  // it. Flipping fail also takes effect in closures handed out earlier.
  TextEmbedder fn() {
    return [this](const std::vector<std::string>& texts) -> std::expected<Vectors, std::string> {
      ++calls;
      sizes.push_back(texts.size());
      if (fail) return std::unexpected(std::string("worker down"));
      Vectors out;
      for (const auto& t : texts) {
        // The edge vector is short: its dot product with an alpha vector is 0.12 x 1 = 0.12, a
        // score right at the recall's cut-off.
        if (core::contains(t, "edge")) out.push_back({0.12f, 0.0f});
        else if (core::contains(t, "alpha")) out.push_back({1.0f, 0.0f});
        else out.push_back({0.0f, 1.0f});
      }
      return out;
    };
  }
};

// Filler text with a space at positions 4, 14, 24 and so on, so words(12) is "wwww wwwwwww". A
// length ending in 5 would end in a space and lose a character to trimming; the lengths used here
// avoid that.
std::string words(std::size_t chars, char c = 'w') {
  std::string s;
  while (s.size() < chars) s += s.size() % 10 == 4 ? ' ' : c;
  return s.substr(0, chars);
}

// A message's place in the list becomes the number in ids such as m2:0 and the seq of its chunks.
// The chat id is fixed, so a test that builds several chats must give the others an id of their
// own, or they would share one trace and one index file.
store::Chat chat_of(std::vector<std::pair<std::string, std::string>> messages, std::vector<json> events = {}) {
  store::Chat chat;
  chat.id = "recall-chat";
  for (auto& [role, content] : messages) chat.messages.push_back({.role = role, .content = content});
  chat.tool_events = std::move(events);
  return chat;
}

// Reads the trace file, one JSON object per line, into pairs of kind and payload in file order. A
// missing file gives an empty list, and a line that does not parse is passed over.
std::vector<std::pair<std::string, json>> traces(const std::string& chat) {
  std::vector<std::pair<std::string, json>> out;
  const std::string text = core::read_file(store::trace_file_path(chat)).value_or("");
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    auto v = core::parse_json(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!v) continue;
    json payload = *v;
    // These fields are dropped so that a payload can be compared whole with a literal; kind is
    // then taken from the unstripped value.
    for (const char* k : {"ts", "seq", "chat", "kind"}) payload.erase(k);
    out.emplace_back((*v)["kind"].get<std::string>(), payload);
  }
  return out;
}

std::vector<std::string> kinds(const std::string& chat) {
  std::vector<std::string> out;
  for (const auto& [k, p] : traces(chat)) out.push_back(k);
  return out;
}

// A missing file and an unparsable one both come back as an empty IndexFile, so a test that cares
// whether the file exists has to ask the file system instead.
store::IndexFile stored(const std::string& chat) {
  store::flush_index_writes();  // the recall writes its file off the turn's thread
  auto text = core::read_file(store::context_index_dir(chat));
  if (!text) return {};
  return store::parse_index_file(*text).value_or(store::IndexFile{});
}

std::vector<std::string> ids(const store::IndexFile& f) {
  std::vector<std::string> out;
  for (const auto& e : f.entries) out.push_back(e.id);
  return out;
}

TEST(ContextRecall, ChunksAndLexicalVectors) {
  const std::string text = words(3000);
  auto chunks = chunk_chars_with_overlap(text, 1400);
  // The next chunk starts 120 characters before the end of the last: 1400 - 120 = 1280, then 2560.
  // The third reaches the end of the text with 3000 - 2560 = 440 characters, so no fourth follows.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], text.substr(0, 1400));
  EXPECT_EQ(chunks[1], text.substr(1280, 1400));
  EXPECT_EQ(chunks[2], text.substr(2560));
  EXPECT_TRUE(chunk_chars_with_overlap("", 1400).empty());
  EXPECT_EQ(chunk_chars_with_overlap("ёжик", 1400), std::vector<std::string>{"ёжик"});
  // A text of exactly the size is one chunk; one character more makes two.
  EXPECT_EQ(chunk_chars_with_overlap("ёжик", 4), std::vector<std::string>{"ёжик"});
  // The overlap used above is larger than this chunk size, yet the start still moves on by one
  // character, so the chunking comes to an end.
  EXPECT_EQ(chunk_chars_with_overlap("ёжики", 4), (std::vector<std::string>{"ёжик", "жики"}));
  // Characters, not bytes: 250 Cyrillic letters in chunks of 200 start at 0 and 80.
  std::string cyr;
  for (int i = 0; i < 250; ++i) cyr += "ж";
  auto c2 = chunk_chars_with_overlap(cyr, 200);
  ASSERT_EQ(c2.size(), 2u);
  EXPECT_EQ(core::utf8_length(c2[0]), 200u);
  EXPECT_EQ(core::utf8_length(c2[1]), 170u);

  auto v = hashed_lexical_vector("Foo foo, a BAR-baz_1 Привет", 512);
  ASSERT_EQ(v.size(), 512u);
  float norm = 0;
  for (float x : v) norm += x * x;
  EXPECT_NEAR(norm, 1.0f, 1e-5);
  EXPECT_EQ(v, hashed_lexical_vector("foo FOO bar-baz_1 привет", 512));  // case folded, "a" too short
  EXPECT_NE(v, hashed_lexical_vector("foo bar baz 1 привет", 512));      // "-" and "_" join a token
  EXPECT_EQ(hashed_lexical_vector("a . !", 64), std::vector<float>(64, 0.0f));

  // Hashes in lower-case hex without leading zeros.
  std::string zero_led;
  // Tries t0, t1 and so on until a hash begins with 0, because that is where chunk_hash and the
  // padded hex differ.
  for (int i = 0; zero_led.empty(); ++i)
    if (core::fnv1a64_hex("t" + std::to_string(i)).front() == '0') zero_led = "t" + std::to_string(i);
  const std::string full = core::fnv1a64_hex(zero_led);
  EXPECT_EQ(chunk_hash(zero_led), full.substr(full.find_first_not_of('0')));
}

TEST(ContextRecall, BlankQueryCandidatesAndAnUnchangedChat) {
  TempHome home;
  FakeModel model;
  // Four chunks are expected from these five messages. The first is cut in three, the second is
  // too short at 23 characters, the third has just enough with 24 once trimmed, and the last two
  // are left out for being the newest, though long enough.
  store::Chat chat = chat_of({{"user", words(3000)},
                              {"assistant", std::string(23, 'b')},
                              {"user", "  " + std::string(24, 'c') + "\n"},
                              {"assistant", words(500)},
                              {"user", words(500)}});
  // A query of blanks returns before any work: no model call, no index file and no trace.
  EXPECT_EQ(index_chat_context(chat, " \t ", 6, {}, model.fn()),
            (json{{"chunks", json::array()}, {"indexed", 0}, {"source", "none"}}));
  EXPECT_FALSE(std::filesystem::exists(store::context_index_dir(chat.id)));
  EXPECT_FALSE(std::filesystem::exists(store::trace_file_path(chat.id)));
  EXPECT_EQ(model.calls, 0);

  json first = index_chat_context(chat, "query", 6, {}, model.fn());
  EXPECT_EQ(first["source"], "onnx");
  EXPECT_EQ(first["indexed"], 4);
  EXPECT_EQ(first["engine"], store::kEmbedEngineLabel);
  EXPECT_EQ(first["model"], store::kContextIndexModel);
  const store::IndexFile file = stored(chat.id);
  EXPECT_EQ(ids(file), (std::vector<std::string>{"m0:0", "m0:1", "m0:2", "m2:0"}));
  EXPECT_EQ(file.entries[1].text, chat.messages[0].content.substr(1280, 1400));
  EXPECT_EQ(file.entries[2].text.size(), 440u);
  EXPECT_EQ(file.entries[3].text, std::string(24, 'c'));
  // seq is the position in the chat, not among the candidates: the second message was refused but
  // still counts.
  EXPECT_EQ(file.entries[3].seq, 2u);
  EXPECT_EQ(file.source, "onnx");
  auto t = traces(chat.id);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0], (std::pair<std::string, json>{"semantic_recall_start", {{"candidates", 4}, {"indexed", 0}}}));
  EXPECT_EQ(t[1], (std::pair<std::string, json>{"semantic_recall_embedding_start", {{"indexed", 0}, {"texts", 4}}}));
  EXPECT_EQ(t[2], (std::pair<std::string, json>{"semantic_recall_embedding_done", {{"texts", 4}}}));
  EXPECT_EQ(t[3], (std::pair<std::string, json>{"semantic_recall_query_start", {{"indexed", 4}, {"source", "onnx"}}}));
  EXPECT_EQ(t[4].first, "semantic_recall_done");

  std::filesystem::remove(store::trace_file_path(chat.id));
  json second = index_chat_context(chat, "query", 6, {}, model.fn());
  EXPECT_EQ(second["indexed"], 4);
  EXPECT_EQ(model.sizes, (std::vector<std::size_t>{4, 1, 1}));  // the second call embeds only the query
  EXPECT_EQ(kinds(chat.id), (std::vector<std::string>{"semantic_recall_start", "semantic_recall_query_start",
                                                      "semantic_recall_done"}));
  // In the start event, indexed is the number of entries found on disk: none in the first call,
  // the four kept from it now.
  EXPECT_EQ(traces(chat.id)[0].second, (json{{"candidates", 4}, {"indexed", 4}}));

  // Compaction summaries and reasoning are never candidates, nor the two newest messages.
  store::Chat roles = chat_of({{"compact", words(300)}, {"reasoning", words(300)}, {"user", words(300)},
                               {"user", words(300)}, {"assistant", words(300)}});
  roles.id = "roles";
  index_chat_context(roles, "q", 6, {}, model.fn());
  // Positions 0 and 1 fall out by role, 3 and 4 as the two newest, and the one left keeps its own
  // position, 2.
  EXPECT_EQ(ids(stored("roles")), std::vector<std::string>{"m2:0"});
  store::Chat two = chat_of({{"user", words(300)}, {"assistant", words(300)}});
  two.id = "two";
  EXPECT_EQ(index_chat_context(two, "q", 6, {}, model.fn())["indexed"], 0);
  // An index file is written even when there is nothing to index, unlike after a blank query. The
  // flush comes first because the write happens on another thread.
  store::flush_index_writes();
  EXPECT_TRUE(std::filesystem::exists(store::context_index_dir("two")));
}

TEST(ContextRecall, ToolEvents) {
  TempHome home;
  FakeModel model;
  auto result = [](std::string name, std::string preview) {
    return json{{"kind", "result"}, {"name", std::move(name)}, {"preview", std::move(preview)}};
  };
  struct Case {
    std::vector<json> events;
    std::vector<std::string> ids;
  };
  // Rows are refused by tool name, by length (31 characters after trimming) and by content (a tool
  // listing, though 43 characters long). In the sixth, a call and a bare JSON string are passed
  // over and the nameless result after them is taken. The last row cuts 2500 characters into
  // chunks of up to 1200 starting at 0, 1080 and 2160.
  const Case cases[] = {
      {{result("read_file", std::string(40, 'r'))}, {"e0:0"}},
      {{result("mcp_list", std::string(40, 'r'))}, {}},
      {{result("mcp_status", std::string(40, 'r'))}, {}},
      {{result("run", " " + std::string(31, 'r') + " ")}, {}},
      {{result("run", "{\"tools\": [{\"input_schema\": {}}], \"pad\": 1}")}, {}},
      {{json{{"kind", "call"}, {"name", "x"}, {"preview", std::string(40, 'c')}}, json("text"),
        json{{"kind", "result"}, {"preview", std::string(40, 'n')}}},
       {"e0:0"}},
      {{result("big", words(2500))}, {"e0:0", "e0:1", "e0:2"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    store::Chat chat = chat_of({}, c.events);
    // The running number keeps the index files apart and lets the checks below return to a row:
    // tools0 is the first, tools6 the last.
    chat.id = "tools" + std::to_string(n++);
    index_chat_context(chat, "q", 6, {}, model.fn());
    EXPECT_EQ(ids(stored(chat.id)), c.ids) << chat.id;
  }
  const store::IndexFile one = stored("tools0");
  EXPECT_EQ(one.entries[0].role, "tool:read_file");
  // Tool chunks take 100000 plus the event's distance from the newest as their seq, well above the
  // message positions used here.
  EXPECT_EQ(one.entries[0].seq, 100000u);
  // A result without a name falls back to "tool" for it.
  EXPECT_EQ(stored("tools5").entries[0].role, "tool:tool");
  EXPECT_EQ(stored("tools6").entries[1].text.size(), 1200u);

  // Only the newest 250 events are looked at; their positions count back from the newest.
  std::vector<json> many;
  for (int i = 0; i < 300; ++i) many.push_back(result("t", "event number " + std::to_string(i) + " " + words(40)));
  store::Chat chat = chat_of({}, many);
  chat.id = "many";
  index_chat_context(chat, "q", 6, {}, model.fn());
  const store::IndexFile f = stored("many");
  // Of 300 events the newest, number 299, becomes e0, and the oldest one kept, number 50, becomes
  // e249.
  ASSERT_EQ(f.entries.size(), 250u);
  EXPECT_EQ(f.entries.front().id, "e0:0");
  EXPECT_TRUE(f.entries.front().text.starts_with("event number 299 "));
  EXPECT_EQ(f.entries.back().id, "e249:0");
  EXPECT_EQ(f.entries.back().seq, 100249u);

  // At most 1200 candidates, messages first: here no tool chunk gets in.
  std::vector<std::pair<std::string, std::string>> msgs;
  // 1250 messages less the two newest leave 1248 candidates, already over the limit, so the last
  // one taken is message 1199.
  for (int i = 0; i < 1250; ++i) msgs.emplace_back("user", "message number " + std::to_string(i) + " " + words(20));
  store::Chat capped = chat_of(msgs, many);
  capped.id = "capped";
  index_chat_context(capped, "q", 6, {}, model.fn());
  EXPECT_EQ(traces("capped")[0].second, (json{{"candidates", 1200}, {"indexed", 0}}));
  const store::IndexFile c = stored("capped");
  ASSERT_EQ(c.entries.size(), 1200u);
  EXPECT_EQ(c.entries.back().id, "m1199:0");
}

TEST(ContextRecall, IndexFileRules) {
  TempHome home;
  FakeModel model;
  std::vector<std::pair<std::string, std::string>> msgs;
  // 102 messages less the two newest give 100 chunks, m0:0 to m99:0.
  for (int i = 0; i < 102; ++i) msgs.emplace_back("user", "message " + std::to_string(i) + " " + words(40));
  store::Chat chat = chat_of(msgs);
  // 1600 stored entries and 100 new chunks: the 100 oldest go.
  store::IndexFile full{.version = 0, .model = std::string(store::kContextIndexModel), .source = "onnx", .entries = {}};
  // These ids and hashes match no chunk of the chat, so none of the entries can be reused for it.
  // Their vectors have two numbers, the length the fake model gives.
  for (int i = 0; i < 1600; ++i)
    full.entries.push_back({.id = "old" + std::to_string(i), .role = "user", .seq = 0, .text = "t", .hash = std::to_string(i), .vec = {0.0f, 1.0f}});
  ASSERT_TRUE(store::write_index_file(store::context_index_dir(chat.id), full));
  index_chat_context(chat, "q", 6, {}, model.fn());
  store::IndexFile after = stored(chat.id);
  // Version 0 becomes 1. The cases below show the rest of the rule: 3 stays 3, and an unreadable
  // file starts again at 1.
  EXPECT_EQ(after.version, 1u);
  ASSERT_EQ(after.entries.size(), 1600u);
  EXPECT_EQ(after.entries.front().id, "old100");
  EXPECT_EQ(after.entries.back().id, "m99:0");

  // A stored source or model that differs clears every entry; so does an unreadable file.
  struct Case {
    // A case with text is written raw to the file; one without puts its model and source into a
    // well-formed file holding the 1600 old entries.
    std::string model, source, text;
  };
  for (const Case& c : {Case{"other-model", "onnx", ""}, Case{std::string(store::kContextIndexModel), "hash", ""},
                        Case{"", "", "{not json"},
                        // The head of a file written after a fallback, its entries cut off.
                        Case{"", "", std::string(R"({"version":1,"model":")") + std::string(store::kContextIndexModel) +
                                         R"(","source":"hash","entries":[{"id":"m0:0","ro)"}}) {
    if (c.text.empty()) {
      store::IndexFile f{.version = 3, .model = c.model, .source = c.source, .entries = full.entries};
      ASSERT_TRUE(store::write_index_file(store::context_index_dir(chat.id), f));
    } else {
      ASSERT_TRUE(core::write_atomic(store::context_index_dir(chat.id), c.text));
    }
    json r = index_chat_context(chat, "q", 6, {}, model.fn());
    // 100 means that just the chat's own chunks are left; had the old entries been kept, it would
    // be 1600 again.
    EXPECT_EQ(r["indexed"], 100) << c.model << c.source << c.text;
    EXPECT_EQ(stored(chat.id).version, c.text.empty() ? 3u : 1u);
  }
}

TEST(ContextRecall, HashedFallbackAndScoring) {
  TempHome home;
  FakeModel model;
  model.fail = true;
  store::Chat chat = chat_of({{"user", "alpha beta gamma delta epsilon zeta"},
                              {"assistant", "unrelated words about cooking soup"},
                              {"user", "x"},
                              {"user", "y"}});
  json down = index_chat_context(chat, "alpha beta", 6, {}, model.fn());
  EXPECT_EQ(down["source"], "hash");
  EXPECT_EQ(model.calls, 1);  // a hashed call asks nothing more of the model
  // Hashed scoring needs shared words: the first text holds both words of the query, the second
  // neither, so it is not returned.
  ASSERT_EQ(down["chunks"].size(), 1u);
  EXPECT_EQ(down["chunks"][0]["seq"], 0);
  // The file keeps the entries, not the hashed vectors that no later call reads.
  EXPECT_EQ(stored(chat.id).entries.size(), 2u);
  for (const auto& e : stored(chat.id).entries) EXPECT_TRUE(e.vec.empty());
  EXPECT_EQ(stored(chat.id).source, "hash");
  // Third in order, after the start and embedding_start events, in the place where a working model
  // leaves embedding_done.
  EXPECT_EQ(kinds(chat.id)[2], "semantic_recall_embedding_fallback");
  EXPECT_EQ(traces(chat.id)[2].second, (json{{"reason", "worker down"}, {"texts", 2}}));
  EXPECT_EQ(down["reason"], "worker down");

  // A working engine again: every entry is dropped and embedded anew.
  model.fail = false;
  json up = index_chat_context(chat, "alpha", 6, {}, model.fn());
  EXPECT_EQ(up["source"], "onnx");
  // The last two calls carry the two chunks and then the query, so no hashed entry was reused.
  EXPECT_EQ(model.sizes.back(), 1u);
  EXPECT_EQ(model.sizes[model.sizes.size() - 2], 2u);
  for (const auto& e : stored(chat.id).entries) EXPECT_EQ(e.vec.size(), 2u);
  ASSERT_EQ(up["chunks"].size(), 1u);
  // {1, 0} against {1, 0} scores 1.0; the cooking text points along the other axis, scores 0 and
  // is not listed.
  EXPECT_EQ(up["chunks"][0], (json{{"role", "user"}, {"score", 1.0}, {"seq", 0}, {"source", "message"},
                                   {"text", "alpha beta gamma delta epsilon zeta"}}));

  // A stored entry whose vector is not the model's length: nothing is scored model against
  // hash, the call scores lexically (here the hashed query meets the hashed "cooking soup").
  store::IndexFile mixed = stored(chat.id);
  // The file still gives onnx as its source, so the mismatch shows just in the length: 512 numbers
  // where the fake model gives two.
  mixed.entries[1].vec = hashed_lexical_vector(mixed.entries[1].text, 512);
  ASSERT_TRUE(store::write_index_file(store::context_index_dir(chat.id), mixed));
  json lex = index_chat_context(chat, "cooking soup", 6, {}, model.fn());
  ASSERT_EQ(lex["chunks"].size(), 1u);
  EXPECT_EQ(lex["chunks"][0]["seq"], 1);

  // Many matches: at most 12; a score of exactly 0.12 is left out; scores to 3 places; text
  // cut to 900 characters; tool chunks say "tool".
  std::vector<std::pair<std::string, std::string>> msgs;
  // At a little over 1000 characters each message is one chunk, and all twenty score 1.0. The
  // limit asked for is 20, so getting twelve back shows the recall's own bound.
  for (int i = 0; i < 20; ++i) msgs.emplace_back("user", "alpha number " + std::to_string(i) + " " + words(1000));
  msgs.emplace_back("user", "edge case message with padding");
  msgs.emplace_back("user", "x");
  msgs.emplace_back("user", "y");
  store::Chat many = chat_of(msgs);
  many.id = "many";
  json best = index_chat_context(many, "alpha", 20, {}, model.fn());
  ASSERT_EQ(best["chunks"].size(), 12u);
  bool edge = false;
  for (const auto& c : best["chunks"]) {
    EXPECT_LE(core::utf8_length(c["text"].get<std::string>()), 900u);
    edge |= core::contains(c["text"].get<std::string>(), "edge");
  }
  EXPECT_FALSE(edge);
  EXPECT_EQ(best["chunks"][0]["text"].get<std::string>().size(), 900u);
  // The query itself becomes {0.12, 0} here, so the twenty alpha messages score 0.12 x 1, right at
  // the bound, and the edge message 0.0144.
  json with_edge = index_chat_context(many, "edge", 20, {}, model.fn());
  EXPECT_EQ(with_edge["chunks"].size(), 0u);  // 0.12 x 0.12 and 0 are not above 0.12
  store::Chat tools = chat_of({}, {json{{"kind", "result"}, {"name", "read_file"}, {"preview", "alpha tool output " + words(40)}}});
  tools.id = "tools";
  json tool = index_chat_context(tools, "alpha", 20, {}, model.fn());
  ASSERT_EQ(tool["chunks"].size(), 1u);
  EXPECT_EQ(tool["chunks"][0]["source"], "tool");
  EXPECT_EQ(tool["chunks"][0]["role"], "tool:read_file");
  EXPECT_EQ(tool["chunks"][0]["seq"], 100000);

  // Rounding to three places.
  store::Chat r = chat_of({{"user", "only alpha here, nothing else at all"}, {"user", "x"}, {"user", "y"}});
  r.id = "round";
  // The query lacks "alpha" and gets {1, 0}, so the text scores 0.123456: enough to pass 0.12 and
  // be returned, then rounded to 0.123.
  TextEmbedder third = [](const std::vector<std::string>& texts) -> std::expected<Vectors, std::string> {
    Vectors out;
    for (const auto& t : texts) out.push_back(core::contains(t, "alpha") ? std::vector<float>{0.123456f, 0.0f} : std::vector<float>{1.0f, 0.0f});
    return out;
  };
  json rounded = index_chat_context(r, "query", 6, {}, third);
  ASSERT_EQ(rounded["chunks"].size(), 1u);
  EXPECT_EQ(rounded["chunks"][0]["score"], 0.123);
}

TEST(ContextRecall, AnAbandonedRecallWritesNothing) {
  TempHome home;
  home.env.set("QYX_SEMANTIC_RECALL_TIMEOUT_SECS", "1");
  std::promise<void> release;
  // A shared_future can be copied, and both lambdas hold their own copy because the recall goes on
  // after attach_context_blocks has returned.
  std::shared_future<void> released = release.get_future().share();
  runner::PlanServices services;
  services.index_chat_context = [released](const store::Chat& chat, std::string_view q, std::size_t limit,
                                           std::stop_token stop) {
    TextEmbedder slow = [released](const std::vector<std::string>& texts) -> std::expected<Vectors, std::string> {
      // Waits without looking at the stop token, so the recall cannot finish before the one-second
      // timeout, whatever the speed of the machine.
      released.wait();
      return Vectors(texts.size(), std::vector<float>{1.0f});
    };
    return index_chat_context(chat, q, limit, stop, slow);
  };
  runner::install_plan_services(services);
  store::Chat chat = chat_of({{"user", words(200)}, {"user", "a"}, {"user", "b"}});
  std::vector<std::pair<std::string, json>> seen;
  std::vector<agent::HistoryItem> history = {{"user", "b"}};
  runner::attach_context_blocks(history, chat, "query",
                                [&](const char* kind, json payload) { seen.emplace_back(kind, std::move(payload)); });
  // Puts empty services back, since the installed ones outlast this test and a later one would
  // meet the slow recall.
  runner::install_plan_services({});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().first, "context_recall_timeout");
  EXPECT_EQ(seen.back().second["source"], "timeout");
  release.set_value();
  // The abandoned call runs to its end, and leaves the file unwritten.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads the trace again every 20 ms until its last event is the done one. After 30 seconds the
  // loop gives up, so a recall that hangs fails the checks below instead of blocking the run.
  while (std::chrono::steady_clock::now() < until &&
         (kinds(chat.id).empty() || kinds(chat.id).back() != "semantic_recall_done"))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(kinds(chat.id).empty());
  EXPECT_EQ(kinds(chat.id).back(), "semantic_recall_done");
  EXPECT_FALSE(std::filesystem::exists(store::context_index_dir(chat.id)));
}

// The real server as the worker, with the fixture model.
TEST(ContextRecall, ModelVectorsFromTheRealWorker) {
  TempHome home;
  testing::ModelHub hub(testing::embed_fixture_dir("plain"));
  // The cache folder starts empty, so the model has to come from the fixture hub.
  home.env.set(kEmbedCacheEnv, (home.root() / "cache").string());
  home.env.set(kEmbedHubEnv, hub.base_url());
  home.env.set("QYX_DIAG_LOG", (home.root() / "diag.log").string());
  home.env.unset("QYX_EMBED_WORKER");
  home.env.unset("QYX_EMBED_CHILD");
  home.env.unset("QYX_EMBED_TOKEN");
  embed_worker_state().program = testing::server_bin();
  // The gate is shared by the whole process; a load recorded by an earlier test would spoil the
  // first recall, which expects an unloaded model.
  model_gate().reset();
  store::Chat chat = chat_of({{"user", "hello world, this is a long enough message"},
                              {"assistant", "another message that is long enough too"},
                              {"user", "x"},
                              {"user", "y"}});
  // A model not loaded yet holds no recall: the words answer at once, the load goes on beside.
  json lexical = index_chat_context(chat, "hello world", 6);
  EXPECT_EQ(lexical["source"], "hash") << lexical.dump();
  EXPECT_EQ(lexical["reason"], "model not loaded yet");
  EXPECT_TRUE(testing::poll_until([] { return model_gate().loaded(); }, std::chrono::seconds(120)));
  // The stored entries came from the hashed fallback, so this call embeds them anew. Its result is
  // checked after the worker is gone, so a failed check does not leave the process running.
  json r = index_chat_context(chat, "hello world", 6);
  {
    // Forget the worker; dropping its process slot ends it.
    auto& st = embed_worker_state();
    {
      std::lock_guard lk(st.info_mu);
      st.info.reset();
    }
    // Declared before the lock and so destroyed after it: process_mu is free again by the time the
    // child is ended.
    std::unique_ptr<proc::Child> old;
    std::lock_guard lk(st.process_mu);
    old = std::move(st.process);
    st.program.clear();
  }
  EXPECT_EQ(r["source"], "onnx") << r.dump();
  const store::IndexFile f = stored(chat.id);
  ASSERT_EQ(f.entries.size(), 2u);
  EXPECT_GT(f.entries[0].vec.size(), 0u);
  // The trace covers both recalls: the fallback belongs to the first and the single embedding_done
  // to the second.
  const auto k = kinds(chat.id);
  EXPECT_NE(std::find(k.begin(), k.end(), "semantic_recall_embedding_fallback"), k.end());
  EXPECT_EQ(k.back(), "semantic_recall_done");
  EXPECT_EQ(std::count(k.begin(), k.end(), "semantic_recall_embedding_done"), 1);
}

}  // namespace
}  // namespace qyx::embed
