// Chat and Message records: their three JSON forms, strict reading and the table form.
#include <gtest/gtest.h>

#include <cmath>

#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "store/chat_record.hpp"

using namespace qyx::store;
using nlohmann::json;
using qyx::core::json_compact;

namespace {

// The four required members; tests append more before the closing brace.
const std::string kHead = R"({"id":"a","title":"t","created_at":"c","updated_at":"u")";

// Callers begin the members with a comma or pass an empty string, since kHead ends without one.
// kHead is 55 characters long, which the expected columns build on: ,"tag":null adds 11
// characters, so its error is at column 55 + 11 = 66.
std::string doc_with(const std::string& members) { return kHead + members + "}"; }

// Success is folded into the word "ok", so one table can hold accepted and refused texts, and a
// wrongly accepted text shows up as a plain string mismatch.
std::string doc_error(const std::string& text) {
  auto r = parse_chat_doc(text);
  return r ? "ok" : r.error();
}

// Parses the text to a json value first, so the errors compared are those of chat_from_json_value.
// The prefix keeps malformed test input from being mistaken for the reader's own answer.
std::string value_error(const std::string& text) {
  auto v = qyx::core::parse_json(text);
  if (!v) return "bad test input: " + v.error().text;
  auto r = chat_from_json_value(*v);
  return r ? "ok" : r.error();
}

// What chat_to_doc writes for a chat read from the four required members: all 41 members, in the
// same order the positional form uses. The comparison is byte for byte, so adding, renaming or
// moving a member means changing this string. Among the booleans, web_search alone defaults to
// true.
constexpr const char* kMinimalDoc =
    R"({"id":"a","title":"t","project_path":"","created_at":"c","updated_at":"u","messages":[],"pending":"",)"
    R"("resume_messages":[],"history_anchor":0,"history_summary":"","todos":[],"state":"","tool_events":[],)"
    R"("stats":null,"parent_id":"","auto_tune":false,"kanban":null,"temperature":null,"max_tokens":null,)"
    R"("reasoning_effort":null,"pinned":false,"tag":"","system_prompt":"","llm_profile":"","llm_snapshot":null,)"
    R"("llm_custom":false,"llm_context_custom":false,"artifact_ledger":[],"mcp_servers":[],"tool_packs":[],)"
    R"("skills":[],"active_plugins":null,"resume_blocked":false,"super_mode":false,"yolo_enabled":false,)"
    R"("super_project_path":"","archived":false,"archived_at":"","web_search":true,"chosen_packs":null,)"
    R"("chosen_mcp_servers":null})";

// Shared by the round-trip, value and export tests. The title needs escapes for quotes, a tab and
// a control character, the path for backslashes, and several texts are not ASCII. Changing a value
// here means changing the literal fragments those tests search for.
Chat rich_chat() {
  Chat c;
  c.id = "0a1b2c3d";
  c.title = "Заголовок \"в кавычках\"\t\x01";
  c.project_path = "C:\\work\\proj";
  c.created_at = "2024-05-01T10:00:00.123+00:00";
  c.updated_at = "2024-05-01T10:05:00+00:00";
  // The first message has a sent_content, which the text and value forms leave out, so the
  // round-trip tests clear it in the expected chat. The second has an empty ts, no images and no
  // sent_content.
  c.messages = {{"user", "привет", "2024-05-01T10:00:01+00:00", {"data:image/png;base64,AAAA"}, "привет + контекст"},
                {"assistant", "ответ\n```\ncode\n```", "", {}, std::nullopt}};
  c.pending = "p";
  c.resume_messages = {json{{"role", "user"}, {"content", "x"}}};
  // The largest unsigned 64-bit number, 2^64 - 1. Passing through a signed integer or a double
  // would change it, and the round trip would then fail.
  c.history_anchor = 18446744073709551615ull;
  c.todos = {json{{"status", "done"}, {"content", "a"}}};
  // Keys are given out of order on purpose of the check: turns, hit, neg, nested, with z before a
  // inside. The json object keeps them sorted, so the doc form reads hit, neg, nested, turns, with
  // a before z.
  c.stats = json{{"turns", 3}, {"hit", 0.25}, {"neg", -4}, {"nested", {{"z", json::array()}, {"a", json::object()}}}};
  c.auto_tune = true;
  c.kanban = json{{"cols", {1, 2.5, nullptr, "s"}}};
  c.temperature = 0.7;
  // The top of the u32 range, 2^32 - 1. One more, 4294967296, is refused in ReadingErrors.
  c.max_tokens = 4294967295u;
  c.reasoning_effort = "high";
  c.llm_snapshot = json{{"apiKey", "sk-secret"}, {"model", "m"}, {"baseUrl", "http://x"}};
  c.artifact_ledger = {"a.txt"};
  // Set but empty, which is a different state from unset: it is written as [] where an unset one
  // is written as null.
  c.active_plugins = std::vector<std::string>{};
  c.web_search = false;
  return c;
}

TEST(ChatDoc, MinimalObjectTakesEveryDefault) {
  // Blanks and line breaks are allowed on both sides of the document; further text after it is an
  // error, as ReadingErrors shows.
  auto c = parse_chat_doc(" \n" + doc_with("") + "\n ");
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->web_search);
  EXPECT_FALSE(c->active_plugins);
  EXPECT_TRUE(c->stats.is_null());
  EXPECT_EQ(chat_to_doc(*c), kMinimalDoc);

  // An absent web_search means true, so a stored false has to be read and not left to the default.
  auto off = parse_chat_doc(doc_with(R"(,"web_search":false)"));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->web_search);
}

// The column tells where the reader stopped: at the last character of a bad scalar, at the end of
// a repeated key, or at the closing brace when a field is missing. In the repeated title case, 22
// characters come before the second key and the key takes 7, hence column 29.
TEST(ChatDoc, ReadingErrors) {
  // The chat object is itself one level, so these make 127 and 128 levels. The failure is reported
  // at the 127th bracket: 55 characters of kHead, 9 for the stats key with its comma and colon,
  // then 127 brackets give column 191.
  std::string deep126 = std::string(126, '[') + std::string(126, ']');
  std::string deep127 = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":"a","title":"t","updated_at":"u"})", "missing field `created_at` at line 1 column 39"},
      {R"({"id":"a","created_at":"c"})", "missing field `title` at line 1 column 27"},
      {R"({"id":"a","title":"t","title":"x","created_at":"c","updated_at":"u"})",
       "duplicate field `title` at line 1 column 29"},
      {doc_with(R"(,"max_tokens":"12")"), "invalid type: string \"12\", expected u32 at line 1 column 73"},
      {doc_with(R"(,"max_tokens":1.0)"), "invalid type: floating point `1.0`, expected u32 at line 1 column 72"},
      {doc_with(R"(,"max_tokens":4294967296)"), "invalid value: integer `4294967296`, expected u32 at line 1 column 79"},
      {doc_with(R"(,"history_anchor":-5)"), "invalid value: integer `-5`, expected u64 at line 1 column 75"},
      {doc_with(R"(,"tag":null)"), "invalid type: null, expected a string at line 1 column 66"},
      {doc_with(R"(,"temperature":"x")"), "invalid type: string \"x\", expected f64 at line 1 column 73"},
      {doc_with(R"(,"skills":"x")"), "invalid type: string \"x\", expected a sequence at line 1 column 68"},
      {doc_with(R"(,"pinned":1)"), "invalid type: integer `1`, expected a boolean at line 1 column 66"},
      // Nesting counts from the chat object: 126 arrays inside a member read, 127 do not.
      {doc_with(R"(,"stats":)" + deep126), "ok"},
      {doc_with(R"(,"stats":)" + deep127), "recursion limit exceeded at line 1 column 191"},
      // Errors inside a message end the whole reading.
      {doc_with(R"(,"messages":[{"role":"user","content":"a"},{"content":"x"}])"),
       "missing field `role` at line 1 column 113"},
      {doc_with(R"(,"messages":[{"role":"user"}])"), "missing field `content` at line 1 column 83"},
      {doc_with(R"(,"messages":[{"role":"u","content":"x","images":null}])"),
       "invalid type: null, expected a sequence at line 1 column 107"},
      {doc_with(R"(,"messages":[{"role":"u","content":"x","role":"v"}])"), "duplicate field `role` at line 1 column 100"},
      {doc_with(R"(,"messages":[5])"), "invalid type: integer `5`, expected struct Message at line 1 column 69"},
      {doc_with(R"(,"messages":[["u","x"]])"), "invalid type: sequence, expected struct Message at line 1 column 68"},
      // The document itself.
      {R"("chat")", "invalid type: string \"chat\", expected struct Chat at line 1 column 6"},
      {doc_with("") + " {}", "trailing characters at line 1 column 58"},
      {doc_with(R"(,"zz":{"a":[1,]})"), "expected value at line 1 column 70"},
      {R"(["a","t"])", "invalid length 3, expected struct Chat with 41 elements at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(doc_error(c.text), c.error) << c.text;
}

// Null is accepted for optional and free members, unlike tag, a plain string that refuses it. An
// unknown member is read past, whatever its nesting, and is lost on the next write.
TEST(ChatDoc, OptionalAndFreeMembers) {
  auto c = parse_chat_doc(doc_with(
      R"(,"reasoning_effort":null,"llm_snapshot":null,"active_plugins":null,"stats":null,"kanban":{"b":1,"a":[]},)"
      R"("max_tokens":4294967295,"temperature":1,"unknown":{"x":[1,{"y":[]}]})"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->reasoning_effort);
  EXPECT_FALSE(c->llm_snapshot);
  EXPECT_FALSE(c->active_plugins);
  EXPECT_EQ(c->max_tokens, 4294967295u);
  ASSERT_TRUE(c->temperature);
  // An integer is accepted for a floating point member and comes back as 1.0, so a rewritten
  // document may differ in text from its input while holding the same value.
  EXPECT_EQ(*c->temperature, 1.0);
  std::string doc = chat_to_doc(*c);
  EXPECT_EQ(doc.find("unknown"), std::string::npos);
  // The input had b before a. Free objects are sorted by key once read, so their original order is
  // not kept.
  EXPECT_NE(doc.find(R"("kanban":{"a":[],"b":1})"), std::string::npos);
  EXPECT_NE(doc.find(R"("temperature":1.0,"max_tokens":4294967295,)"), std::string::npos);

  auto empty = parse_chat_doc(doc_with(R"(,"active_plugins":[])"));
  ASSERT_TRUE(empty);
  // The optional must hold a list here, even an empty one; collapsing [] into null on reading
  // would lose that state.
  ASSERT_TRUE(empty->active_plugins);
  EXPECT_NE(chat_to_doc(*empty).find(R"("active_plugins":[],)"), std::string::npos);

  // JSON has no way to write NaN, so both writers put null. Reading that back gives an unset
  // temperature, which makes NaN a value that does not survive a save.
  Chat nan = *empty;
  nan.temperature = std::nan("");
  EXPECT_NE(chat_to_doc(nan).find(R"("temperature":null,)"), std::string::npos);
  EXPECT_TRUE(chat_to_json(nan)["temperature"].is_null());
}

// A stored stray byte is read as U+FFFD, so the first save writes what was read: two keys of a
// free object that differ only in bad bytes are one key from the start, in the order it keeps.
TEST(ChatDoc, BadBytesAreRepairedAsRead) {
  // FF and FE cannot occur in UTF-8, and C3 lacks its second byte here, while EF BF BD is U+FFFD
  // itself. The three k keys therefore become one, which together with z gives the size of 2.
  auto c = parse_chat_doc(doc_with(",\"kanban\":{\"k\xff\":1,\"k\xfe\":2,\"k\xef\xbf\xbd\":3,\"z\":\"a\xc3\"}"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->kanban.size(), 2u);
  EXPECT_EQ(c->kanban["z"], "a\xEF\xBF\xBD");
  const std::string doc = chat_to_doc(*c);
  auto back = parse_chat_doc(doc);
  ASSERT_TRUE(back) << back.error();
  // The second reading finds nothing left to repair, so both the value and the bytes are settled
  // after the first save.
  EXPECT_EQ(*back, *c);
  EXPECT_EQ(chat_to_doc(*back), doc);
}

TEST(ChatDoc, DocRoundTripIsByteExact) {
  Chat c = rich_chat();
  std::string doc = chat_to_doc(c);
  auto back = parse_chat_doc(doc);
  ASSERT_TRUE(back) << back.error();
  Chat expect = c;
  // The one difference allowed between the chat written and the chat read back, because the doc
  // form drops sent_content.
  expect.messages[0].sent_content.reset();
  EXPECT_EQ(*back, expect);
  // Equal values would not reveal a changed member order or number format; writing once more and
  // comparing bytes does.
  EXPECT_EQ(chat_to_doc(*back), doc);
  // The doc form keeps the key; free objects come out in byte order.
  EXPECT_NE(doc.find(R"("llm_snapshot":{"apiKey":"sk-secret","baseUrl":"http://x","model":"m"})"), std::string::npos);
  EXPECT_NE(doc.find(R"("stats":{"hit":0.25,"neg":-4,"nested":{"a":{},"z":[]},"turns":3})"), std::string::npos);
  // Messages in the text form: four keys, never sent_content.
  EXPECT_NE(doc.find(R"("messages":[{"role":"user","content":"привет","ts":"2024-05-01T10:00:01+00:00",)"
                     R"("images":["data:image/png;base64,AAAA"]},{"role":"assistant",)"),
            std::string::npos);
  EXPECT_EQ(doc.find("sent_content"), std::string::npos);
}

// An array is read by position and may stop early once the required members are present: five
// elements reach updated_at, and the rest take their defaults.
TEST(ChatDoc, PositionalForm) {
  auto five = parse_chat_doc(R"(["a","t","p","c","u"])");
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->project_path, "p");
  EXPECT_TRUE(five->web_search);

  // All 41 members in order read back; a 42nd is refused.
  auto positional = qyx::core::parse_json(
      R"(["a","t","","c","u",[],"",[],0,"",[],"",[],null,"",false,null,null,null,null,false,"","","",null,)"
      R"(false,false,[],[],[],[],null,false,false,false,"",false,"",false,null,null])");
  ASSERT_TRUE(positional);
  // The compact text ends in a bare closing bracket, so the element added below can be spliced in
  // by cutting exactly one character.
  std::string text = json_compact(*positional);
  auto full = parse_chat_doc(text);
  ASSERT_TRUE(full) << full.error();
  // This element is the 39th and differs from the default of true, so it shows that late positions
  // are really read.
  EXPECT_FALSE(full->web_search);
  std::string extra = text.substr(0, text.size() - 1) + ",1]";
  // The spliced text ends in 1 and a bracket, so size - 1 is the column of the surplus element.
  EXPECT_EQ(doc_error(extra), "trailing characters at line 1 column " + std::to_string(extra.size() - 1));
  EXPECT_EQ(value_error(extra), "invalid length 42, expected fewer elements in array");
  // Two elements are reported as length 3: index 2, project_path, has a default, so the first
  // required element found missing is created_at at index 3.
  EXPECT_EQ(value_error(R"(["a","t"])"), "invalid length 3, expected struct Chat with 41 elements");
}

TEST(ChatValue, KeysInByteOrderAndNoApiKey) {
  Chat c = rich_chat();
  json v = chat_to_json(c);
  ASSERT_EQ(v.size(), 41u);
  std::string text = json_compact(v);
  // With a start of 0, rfind can match at offset 0 alone, which makes this a test of how the text
  // begins.
  EXPECT_EQ(text.rfind(R"({"active_plugins":[],"archived":false,)", 0), 0u);
  EXPECT_NE(text.find(R"(,"yolo_enabled":false})"), std::string::npos);
  EXPECT_EQ(v["llm_snapshot"], (json{{"model", "m"}, {"baseUrl", "http://x"}}));
  EXPECT_EQ(v["messages"][0].size(), 4u);
  EXPECT_EQ(json_compact(v["messages"][1]), R"({"content":"ответ\n```\ncode\n```","images":[],"role":"assistant","ts":""})");

  auto back = chat_from_json_value(v);
  ASSERT_TRUE(back) << back.error();
  Chat expect = c;
  // Apart from sent_content, the value form loses just this key; the model and baseUrl in the
  // snapshot must come back.
  expect.llm_snapshot->erase("apiKey");
  for (auto& m : expect.messages) m.sent_content.reset();
  EXPECT_EQ(*back, expect);
}

// A parsed json value no longer knows lines or columns, so the wording matches the text reader's
// but ends before the position.
TEST(ChatValue, ReadingErrorsCarryNoPosition) {
  EXPECT_EQ(value_error(R"({"id":"a","title":"t","updated_at":"u"})"), "missing field `created_at`");
  EXPECT_EQ(value_error(doc_with(R"(,"max_tokens":1.0)")), "invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(value_error(doc_with(R"(,"messages":[{"content":"x"}])")), "missing field `role`");
  EXPECT_EQ(value_error(R"("x")"), "invalid type: string \"x\", expected struct Chat");
  EXPECT_EQ(value_error(doc_with(R"(,"temperature":2)")), "ok");
}

// The export combines the two other forms: members in field order as in the doc, and no apiKey as
// in the value.
TEST(ChatExport, PrettyInFieldOrderWithoutApiKey) {
  Chat c = rich_chat();
  std::string e = chat_to_export(c);
  EXPECT_EQ(e.rfind("{\n  \"id\": \"0a1b2c3d\",\n  \"title\": ", 0), 0u);
  EXPECT_NE(e.find("  \"messages\": [\n    {\n      \"role\": \"user\",\n      \"content\": \"привет\",\n"
                   "      \"ts\": \"2024-05-01T10:00:01+00:00\",\n      \"images\": [\n        \"data:image/png;base64,AAAA\"\n"
                   "      ]\n    },\n"),
            std::string::npos);
  EXPECT_NE(e.find("  \"llm_snapshot\": {\n    \"baseUrl\": \"http://x\",\n    \"model\": \"m\"\n  },\n"), std::string::npos);
  // Free objects keep sorted keys even here, so content comes before role, while a Message above
  // has role first.
  EXPECT_NE(e.find("  \"resume_messages\": [\n    {\n      \"content\": \"x\",\n      \"role\": \"user\"\n    }\n  ],\n"),
            std::string::npos);
  EXPECT_NE(e.find("  \"tool_events\": [],\n"), std::string::npos);
  // Pins the very end of the export: the last three members and no line break after the closing
  // brace.
  const std::string tail = "  \"web_search\": false,\n  \"chosen_packs\": null,\n  \"chosen_mcp_servers\": null\n}";
  EXPECT_EQ(e.substr(e.size() - tail.size()), tail);
  EXPECT_EQ(e.find("apiKey"), std::string::npos);
}

// The reader takes a whole array. The second element shows that key order is free, unknown keys
// are ignored and a null sent_content counts as absent, whereas null for images or ts is refused
// below.
TEST(MessageValue, FormsAndErrors) {
  auto v = qyx::core::parse_json(
      R"([{"role":"user","content":"hi"},{"content":"c","sent_content":null,"extra":{"a":[]},"role":"r","ts":"t","images":["i"]},)"
      R"({"role":"user","content":"x","sent_content":"x + ctx"}])");
  ASSERT_TRUE(v);
  auto m = message_from_json_value(*v);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0], (Message{"user", "hi", "", {}, std::nullopt}));
  EXPECT_EQ((*m)[1], (Message{"r", "c", "t", {"i"}, std::nullopt}));
  EXPECT_EQ((*m)[2].sent_content, "x + ctx");
  // sent_content was read into the third message but is not written, so this form does not
  // round-trip it.
  EXPECT_EQ(json_compact(message_to_json(*m)),
            R"([{"content":"hi","images":[],"role":"user","ts":""},{"content":"c","images":["i"],"role":"r","ts":"t"},)"
            R"({"content":"x","images":[],"role":"user","ts":""}])");

  // One bad element fails the whole array: in the "m" case the first message is valid and is still
  // not returned.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([{"content":"x"}])", "missing field `role`"},
      {R"([{"role":"x"}])", "missing field `content`"},
      {R"([{"role":"u","content":"x","images":null}])", "invalid type: null, expected a sequence"},
      {R"([{"role":"u","content":"x","ts":null}])", "invalid type: null, expected a string"},
      {R"([{"role":"u","content":"x","images":[1]}])", "invalid type: integer `1`, expected a string"},
      {R"([{"role":"u","content":"x"},"m"])", "invalid type: string \"m\", expected struct Message"},
      {R"([["u","x"]])", "invalid type: sequence, expected struct Message"},
      {R"({"role":"u","content":"x"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto in = qyx::core::parse_json(c.text);
    ASSERT_TRUE(in) << c.text;
    auto r = message_from_json_value(*in);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// A null role, content or ts yields no message at all, while a null sent_content is an ordinary
// row.
TEST(MessageRow, BadColumnsAreSkippedOrEmptied) {
  using S = std::optional<std::string>;
  EXPECT_FALSE(message_from_row(std::nullopt, "c", "t", "[]", std::nullopt));
  EXPECT_FALSE(message_from_row("r", std::nullopt, "t", "[]", std::nullopt));
  EXPECT_FALSE(message_from_row("r", "c", std::nullopt, "[]", std::nullopt));

  // The images column holds JSON text. Unless it is one array of strings, the list comes out empty
  // and the message is kept. Nothing is salvaged: the array followed by x loses its valid "a" too.
  struct Case {
    S images;
    std::vector<std::string> expect;
  } cases[] = {
      {R"( ["a","b"] )", {"a", "b"}},
      {"[]", {}},
      {std::nullopt, {}},
      {"not json", {}},
      {R"({"a":"b"})", {}},
      {"[1,2]", {}},
      {R"(["a"] x)", {}},
  };
  for (const auto& c : cases) {
    auto m = message_from_row("user", "hi", "ts", c.images, std::nullopt);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->images, c.expect) << c.images.value_or("NULL");
  }
  // An empty ts is accepted although a null one is not, and the table form does carry sent_content
  // into the Message.
  auto m = message_from_row("user", "hi", "", "[]", "hi + ctx");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Message{"user", "hi", "", {}, "hi + ctx"}));
}

}  // namespace
