// The system prompt of a send and the blocks attached to its last user message.
#include <gtest/gtest.h>

#include <thread>

#include "agent/tool_lessons.hpp"
#include "base/settings.hpp"
#include "common/core/strings.hpp"
#include "context/context_audit.hpp"
#include "runner/plan_services.hpp"
#include "runner/turn_prompt.hpp"
#include "search/web_search.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "workflow/constitution.hpp"

using namespace qyx;
using namespace qyx::runner;
using nlohmann::json;
using qyx::testing::ScopedEnv;
using qyx::testing::TempHome;

namespace {

// Collects trace records in the order they are emitted, so tests can check both their content and
// their sequence.
struct Traces {
  std::vector<std::pair<std::string, json>> list;
  // The returned function holds a pointer to this object, so the object must stay in place and
  // outlive each call made through it.
  TraceFn fn() {
    return [this](const char* kind, json p) { list.emplace_back(kind, std::move(p)); };
  }
  // Returns the first record of a kind. When a test makes several calls that emit the same kind,
  // the later ones have to be read from the list itself.
  std::optional<json> find(const std::string& kind) const {
    for (const auto& [k, p] : list)
      if (k == kind) return p;
    return std::nullopt;
  }
};

// A missing needle is reported but doesn't stop the test; npos is returned, so the order checks
// that follow may fail as well.
std::size_t at(const std::string& hay, const std::string& needle) {
  const auto p = hay.find(needle);
  EXPECT_NE(p, std::string::npos) << needle;
  return p;
}

}  // namespace

// Each section is searched for by its heading and the positions are compared, so text may change
// inside a section while the order stays fixed. The needles include the blank lines between
// sections, which pins the separators too.
TEST(SystemPrompt, SectionsInOrder) {
  TempHome home;
  ScopedEnv api("QYX_API_URL", "http://x:1");
  store::Chat chat;
  chat.project_path = (home / "proj").string();
  qyx::testing::write_text(workflow::constitution_path(chat.project_path), "Тесты зелёные.");
  chat.system_prompt = "  пиши коротко  ";
  chat.super_mode = true;
  chat.history_summary = " summary ";
  chat.artifact_ledger = {"file: a.txt"};
  Traces traces;
  // The nullopt stands for a request without its own system text, which selects the built-in base
  // prompt. The head is built first and the tail appends to it.
  const std::string p = system_prompt_tail(system_prompt_head(std::nullopt, true, chat, traces.fn()), chat);
  const std::size_t base = at(p, "Ты — Vandrel, работаешь на Linux."), api_note = at(p, "СЕРВЕРНЫЙ API: http://x:1."),
                    mode = at(p, "\n\n## PROJECT MANAGER MODE (agent compiler)\n"),
                    extra = at(p, "\n\n## ДОПОЛНИТЕЛЬНЫЕ УКАЗАНИЯ ЧАТА\nпиши коротко\n\n## КОНСТИТУЦИЯ"),
                    constitution = at(p, "Соблюдай эти принципы и quality gates:\nТесты зелёные."),
                    internet = at(p, "\n\n## ИНТЕРНЕТ-РЕЖИМ (по умолчанию)\n"), super_mode = at(p, "\n\n## SUPER MODE\n"),
                    summary = at(p, "\n\n<compacted-summary>\n summary \n</compacted-summary>"),
                    ledger = at(p, "\n\n## ARTIFACT LEDGER");
  EXPECT_EQ(base, 0u);
  EXPECT_LT(api_note, mode);
  EXPECT_LT(mode, extra);
  EXPECT_LT(extra, constitution);
  EXPECT_LT(constitution, internet);
  EXPECT_LT(internet, super_mode);
  EXPECT_LT(super_mode, summary);
  EXPECT_LT(summary, ledger);
  // The length is counted in characters: "Тесты зелёные." has 14 of them but more bytes.
  EXPECT_EQ(traces.find("constitution_context"), (json{{"chars", 14}, {"mode", "system"}}));

  // A chat prompt or summary made only of spaces must count as absent, or the prompt would carry a
  // heading with nothing under it. The empty trace function passed here also has to be accepted.
  store::Chat plain;
  plain.system_prompt = "   ";
  plain.history_summary = "  ";
  const std::string q = system_prompt_tail(system_prompt_head(std::string(), false, plain, {}), plain);
  EXPECT_TRUE(q.starts_with("\n\n## SIMPLE MODE\n"));  // the request's empty `system` replaces the base
  EXPECT_EQ(q.find("ДОПОЛНИТЕЛЬНЫЕ"), std::string::npos);
  EXPECT_EQ(q.find("SUPER_DONE"), std::string::npos);
  EXPECT_EQ(q.find("compacted-summary"), std::string::npos);
  EXPECT_TRUE(q.ends_with("Не выдумывай данные без поиска."));
}

// The blocks come out as state, tool history, lessons, knowledge and recall, and they share one
// limit of 6000 characters. Three histories are used: one ending in an assistant answer, an empty
// one, and one with an empty user message.
TEST(ContextBlocks, StateToolsLessonsKnowledgeRecallCutAt6000) {
  TempHome home;
  ScopedEnv timeout("QYX_SEMANTIC_RECALL_TIMEOUT_SECS", nullptr);
  store::Chat chat;
  chat.project_path = "/p";
  chat.state = "  x  ";
  std::vector<agent::HistoryItem> history = {{"user", "q"}, {"assistant", "a"}};
  Traces traces;
  attach_context_blocks(history, chat, "m", traces.fn());
  // The state is trimmed and goes to the last user message, even though an assistant message
  // follows it.
  EXPECT_EQ(history[0].content, "q\n\n## СОСТОЯНИЕ ЧАТА\nx");
  EXPECT_EQ(last_user_content(history), "q\n\n## СОСТОЯНИЕ ЧАТА\nx");
  // No index service is installed yet, and the record is still written, with zero counts and the
  // source "none".
  EXPECT_EQ(traces.find("context_index"), (json{{"indexed", 0}, {"recalled", 0}, {"source", "none"}}));

  chat.state = std::string(5000, 's');
  chat.tool_events = {{{"kind", "call"}, {"name", "run"}, {"arguments", "ls"}}};
  agent::save_lessons(chat.project_path, {{"1", "run", "", "rule", 1}});
  PlanServices services;
  std::string knowledge(7000, 'k');  // alone past the 6000 characters of all blocks
  // Knowledge is captured by reference, so assigning a shorter text later changes what the service
  // returns. The service therefore must not stay installed after this test ends.
  services.build_knowledge_section = [&](std::string_view) { return knowledge; };
  services.index_chat_context = [](const store::Chat&, std::string_view, std::size_t limit, std::stop_token) {
    EXPECT_EQ(limit, 6u);
    // The second chunk has none of the expected fields. It must come through with defaults, as
    // role ctx, seq 0, score 0 and empty text, and it still counts as recalled.
    return json{{"indexed", 9}, {"chunks", {{{"role", "user"}, {"seq", 3}, {"score", 0.5}, {"text", "t"}}, {{"x", 1}}}}};
  };
  install_plan_services(services);
  std::vector<agent::HistoryItem> h2;
  attach_context_blocks(h2, chat, "run", traces.fn());
  install_plan_services({});
  // With no message to attach to, a user message is created to hold the blocks. The cut is
  // measured in UTF-8 characters, not bytes.
  ASSERT_EQ(h2.size(), 1u);
  EXPECT_EQ(h2[0].role, "user");
  EXPECT_EQ(core::utf8_length(h2[0].content), 6000u);
  std::vector<agent::HistoryItem> h3 = {{"user", ""}};
  // The knowledge is made short so that the later blocks fit: the 5000 characters of state leave
  // about 1000 for the tools, lessons, knowledge and recall.
  knowledge = "## KNOWLEDGE\nk";
  install_plan_services(services);
  attach_context_blocks(h3, chat, "run", traces.fn());
  install_plan_services({});
  const std::string& c = h3[0].content;
  const std::size_t tools = at(c, "## ИСТОРИЯ ИНСТРУМЕНТОВ (фактические вызовы прошлых ходов)\n- run(ls) => "),
                    lessons = at(c, "\n\n## SELF-LEARNED LESSONS (проверяй себя по ним)\n- [run] rule\n"),
                    notes = at(c, "\n\n## KNOWLEDGE\nk"),
                    recall = at(c, "\n\n## SEMANTIC RECALL (vector index, source=hash, indexed=9)\n- [user seq=3 score=0.5] t\n- [ctx seq=0 score=0] \n");
  EXPECT_LT(tools, lessons);
  EXPECT_LT(lessons, notes);
  EXPECT_LT(notes, recall);
  // find returns the record of the earlier call with the long text. It shows 7000, so the length
  // is taken before the blocks are cut to 6000.
  EXPECT_EQ(traces.find("knowledge_context"), (json{{"chars", 7000}}));
  // The service named no source, so the trace keeps null, although the heading in the prompt falls
  // back to "hash".
  EXPECT_EQ(traces.list.back(), (std::pair<std::string, json>{"context_index", json{{"indexed", 9}, {"recalled", 2}, {"source", nullptr}}}));
}

// A recall that could not use the model says why, in the trace and in the next request's audit.
TEST(ContextBlocks, TheRecallsReasonReachesTheTraceAndTheAudit) {
  TempHome home;
  PlanServices services;
  services.index_chat_context = [](const store::Chat&, std::string_view, std::size_t, std::stop_token) {
    return json{{"chunks", json::array()}, {"indexed", 3}, {"reason", "model is loading"}, {"source", "hash"}};
  };
  install_plan_services(services);
  Traces traces;
  store::Chat chat;
  chat.id = "recall-why";
  std::vector<agent::HistoryItem> h = {{"user", "q"}};
  attach_context_blocks(h, chat, "m", traces.fn());
  install_plan_services({});
  // The chunks are empty, so recalled is 0 although 3 are indexed. The reason is copied as given;
  // the other tests here compare whole records without that key, so it may appear only when the
  // service supplies one.
  const json note = {{"indexed", 3}, {"reason", "model is loading"}, {"recalled", 0}, {"source", "hash"}};
  EXPECT_EQ(traces.find("context_index"), note);
  llm::LlmSettings llm;
  llm.context_size = 8192;
  (void)context::audit_context_request(chat.id, 1, llm, {json{{"role", "user"}, {"content", "q"}}}, {});
  const auto entry = context::last_context_audit(chat.id);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["recall"], note);
}

// The service sleeps for 4 seconds against a limit of 2 and ignores its stop token, like a call
// that can't be interrupted. It captures nothing, so finishing late touches no local of this test.
TEST(ContextBlocks, RecallPastItsTimeLimit) {
  TempHome home;
  ScopedEnv timeout("QYX_SEMANTIC_RECALL_TIMEOUT_SECS", "2");
  PlanServices services;
  services.index_chat_context = [](const store::Chat&, std::string_view, std::size_t, std::stop_token) {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return json{{"chunks", {{{"text", "late"}}}}};
  };
  install_plan_services(services);
  Traces traces;
  std::vector<agent::HistoryItem> h = {{"user", "q"}};
  attach_context_blocks(h, store::Chat{}, "m", traces.fn());
  install_plan_services({});
  // The late chunk must not reach the message. The timeout record comes first, then the usual
  // index record with zero counts, so a reader of the trace finds an index record in this case as
  // well.
  EXPECT_EQ(h[0].content, "q");
  ASSERT_EQ(traces.list.size(), 2u);
  EXPECT_EQ(traces.list[0], (std::pair<std::string, json>{"context_recall_timeout", json{{"seconds", 2}}}));
  EXPECT_EQ(traces.list[1], (std::pair<std::string, json>{"context_index", json{{"indexed", 0}, {"recalled", 0}, {"source", "timeout"}}}));
}

// A search runs only for a prompt with a fresh-fact intent. The counter separates a prompt that
// was not searched from one whose search found nothing, since neither changes the history.
TEST(ContextBlocks, WebResultsForFreshFacts) {
  int searches = 0;
  search::install_web_search([&](std::string_view q, std::size_t n) -> search::WebSearchResult {
    ++searches;
    EXPECT_EQ(n, 6u);
    if (q == "новости пусто") return std::vector<json>{};
    // The second result has a number as its title and no other fields. It is rendered with empty
    // parts, "[]() — ", and still counts, so the trace says 2.
    return std::vector<json>{{{"title", "t"}, {"url", "u"}, {"snippet", "s"}}, {{"title", 5}}};
  });
  Traces traces;
  std::vector<agent::HistoryItem> h = {{"user", "Какая погода сегодня"}};
  attach_web_results(h, "Какая погода сегодня", traces.fn());
  EXPECT_EQ(h[0].content,
            "Какая погода сегодня\n\n## WEB SEARCH RESULTS (SearXNG, актуальные)\n1. [t](u) — s\n2. []() — \n\nИспользуй "
            "эти источники; цитируй ссылками [заголовок](url).\n");
  EXPECT_EQ(traces.find("web_search_auto"), (json{{"mode", "user_tail"}, {"query", "Какая погода сегодня"}, {"results", 2}}));
  attach_web_results(h, "/simple какая погода сегодня", traces.fn());
  attach_web_results(h, "напиши код", traces.fn());
  // Only the first of the three prompts was searched: /simple turns the search off even with
  // weather words, and the other has no fresh intent.
  EXPECT_EQ(searches, 1);
  // An empty answer must neither create a message in the empty history nor add a trace, so the
  // list still holds the one record of the first search.
  std::vector<agent::HistoryItem> none;
  attach_web_results(none, "новости пусто", traces.fn());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(traces.list.size(), 1u);
  // Removing the provider also drops its references to the locals above. A fresh prompt then
  // yields an error record rather than a failed send.
  search::install_web_search({});
  attach_web_results(none, "новости", traces.fn());
  EXPECT_EQ(traces.find("web_search_error"), (json{{"error", "web search not available"}}));
}

// Up to 12 images stay in the list for the model itself; from 13 on they are turned into text in
// groups of at most 4. Setting the limit to 0 makes even a single image take that path.
TEST(ContextBlocks, ManyImagesAreDescribed) {
  TempHome home;
  store::Chat chat;
  chat.id = "c1";
  std::vector<std::size_t> chunks;
  bool fail = false;
  VisionFn vision = [&](const std::vector<std::string>& images, const std::string& instruction) -> std::expected<std::string, std::string> {
    EXPECT_EQ(instruction, "Кратко опиши каждое изображение; если это формула — верни LaTeX в $$...$$.");
    // The recorded sizes also number the descriptions, since the length of the list is the count
    // of calls so far.
    chunks.push_back(images.size());
    if (fail) return std::unexpected(std::string("vision http: 500"));
    return "  описание " + std::to_string(chunks.size()) + "  ";
  };
  {
    ScopedEnv batch("QYX_IMAGE_BATCH", nullptr);
    std::vector<std::string> twelve(12, "data:image/png;base64,AA==");
    std::vector<agent::HistoryItem> h = {{"user", "q"}};
    describe_images(h, twelve, chat, vision);
    EXPECT_EQ(twelve.size(), 12u);
    EXPECT_TRUE(chunks.empty());

    std::vector<std::string> thirteen(13, "data:image/png;base64,AA==");
    describe_images(h, thirteen, chat, vision);
    // 13 images make three groups of 4 and one of 1. The list is emptied afterwards because the
    // descriptions now stand in for the images.
    EXPECT_EQ(chunks, (std::vector<std::size_t>{4, 4, 4, 1}));
    EXPECT_TRUE(thirteen.empty());
    EXPECT_EQ(h[0].content, "q\n\n## ОПИСАНИЯ ИЗОБРАЖЕНИЙ (батч, 13 шт)\nописание 1\nописание 2\nописание 3\nописание 4\n");
    const auto data = base::resolve_data_dir();
    // The whole file is compared, so it must hold just this one run: the 12 images before it wrote
    // nothing, and the home directory is fresh.
    EXPECT_EQ(qyx::testing::read_text(data / "image_descriptions.md"),
              "\n## Батч (13 изображений)\n\nописание 1\nописание 2\nописание 3\nописание 4\n");
    EXPECT_TRUE(qyx::testing::read_text(data / "image_summary.md").starts_with("# Сводка по изображениям (чат c1)\n\nописание 1\n"));

    fail = true;
    std::vector<std::string> failing(13, "data:image/png;base64,AA==");
    describe_images(h, failing, chat, vision);
    // When the vision call fails the images stay in the list, so they aren't lost without a
    // description to replace them.
    EXPECT_EQ(failing.size(), 13u);
  }
  fail = false;
  chunks.clear();
  ScopedEnv batch("QYX_IMAGE_BATCH", "0");
  std::vector<std::string> one(1, "data:image/png;base64,AA==");
  std::vector<agent::HistoryItem> h;
  describe_images(h, one, chat, vision);
  EXPECT_TRUE(one.empty());
  EXPECT_EQ(h.size(), 1u);
}
