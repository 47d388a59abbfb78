// Words, stems and points of the prompt brief, its ranking, picks and text block over small
// tool, skill and MCP lists, and the auto-tune word rules.
#include <gtest/gtest.h>

#include "common/core/strings.hpp"
#include "context/auto_tune.hpp"
#include "context/prompt_brief.hpp"

namespace qyx::context {
namespace {

using nlohmann::json;

// The empty parameters object keeps the definition in shape; a tool built here can earn its score
// through its name and description alone.
json tool(const std::string& name, const std::string& description) {
  return json{{"type", "function"}, {"function", {{"name", name}, {"description", description}, {"parameters", json::object()}}}};
}

// The request holds pointers, not copies. The default skills and catalog are temporaries that live
// until the full expression with the call ends, so they outlast build_prompt_brief, and the result
// comes back by value. Project and uses stay at their defaults; a test that needs them has to call
// build_prompt_brief itself.
json brief(std::string_view message, const json& tools, const std::vector<BriefSkill>& skills = {},
           const json& catalog = json::object()) {
  return build_prompt_brief({.message = message, .skills = &skills, .mcp_catalog = &catalog, .tools = &tools});
}

// Keeps the order of the items, so comparing the result checks the ranking as well as the
// contents. The kind prefix tells apart a tool and a skill that share a name.
std::vector<std::string> item_keys(const json& b) {
  std::vector<std::string> out;
  for (const auto& i : b["items"]) out.push_back(i["kind"].get<std::string>() + ":" + i["name"].get<std::string>());
  return out;
}

TEST(BriefWords, WordsStemsAndPoints) {
  // One-letter words drop out, which removes "в", "и" and both halves of "a+b". A dot splits
  // README.md in two, while an underscore holds read_file together.
  EXPECT_EQ(brief_words("Проверь файлы в README.md, a+b и read_file!"),
            (std::vector<std::string>{"проверь", "файлы", "readme", "md", "read_file"}));
  // A hyphen joins like an underscore, so "a-b" survives although its halves are single letters.
  EXPECT_EQ(brief_words("a-b 2024 x86 x"), (std::vector<std::string>{"a-b", "2024", "x86"}));
  EXPECT_TRUE(brief_words("").empty());

  // A stem need not be a real word, it only has to come out equal for the forms being compared:
  // "class" gives "clas". The final s comes off the five-letter words here but stays on the
  // shorter "bus" and "docs". Capitals are lowered first, so "ФАЙЛЫ" and "файлы" meet in "файл".
  const std::pair<const char*, const char*> stems[] = {
      {"документами", "документ"}, {"моделями", "модел"}, {"кода", "код"},   {"код", "код"},
      {"файлы", "файл"},           {"тестов", "тест"},    {"проверка", "проверк"},
      {"tools", "tool"},           {"class", "clas"},     {"bus", "bus"},    {"docs", "docs"},
      {"ФАЙЛЫ", "файл"},
  };
  for (const auto& [word, stem] : stems) EXPECT_EQ(stem_word(word), stem) << word;

  // The first argument holds stems, the second raw text, whose capitals and endings must not
  // prevent a match: "Docker tools" still meets docker and tool.
  EXPECT_EQ(score_text_match({"файл"}, "файл файлы файлов"), 6);
  EXPECT_EQ(score_text_match({"docker", "tool"}, "Docker tools"), 10);
  EXPECT_EQ(score_text_match({"docker"}, ""), 0);
}

TEST(PromptBrief, NameRuleAndThreshold) {
  // "file" lies inside read_file (12 from the name rule), but read_file is one word of its own.
  const json open = brief("open the file", json::array({tool("read_file", "")}));
  // Has to be an ASSERT: indexing a const json array past its end is undefined, so the test must
  // stop before items[0] is read.
  ASSERT_EQ(open["items"].size(), 1u);
  EXPECT_EQ(open["items"][0]["score"], 12);
  EXPECT_EQ(open["hidden_tools"], json::array());  // a base tool
  EXPECT_EQ(open["packs"], json({"core"}));

  const json weak = brief("docker", json::array({tool("docker_x", "")}));
  EXPECT_EQ(item_keys(weak), (std::vector<std::string>{"tool:docker_x"}));
  // "docker container" fires the topic row; the definition reaches 30 and lifts the threshold.
  const json strong = brief("docker container", json::array({tool("docker_x", ""), tool("docker", "docker container")}));
  // docker_x was listed for the weaker prompt above; here the raised threshold drops it, from the
  // items and from hidden_tools alike.
  EXPECT_EQ(item_keys(strong), (std::vector<std::string>{"tool:docker"}));
  EXPECT_EQ(strong["items"][0]["score"], 30);
  // The server key is present but null for an item that is not an MCP server.
  EXPECT_EQ(strong["items"][0]["server"], nullptr);
  EXPECT_EQ(strong["hidden_tools"], json::array({{{"name", "docker"}, {"score", 30}, {"why", "docker container"}}}));
}

// A CAD skill is ranked for a prompt about drawings and for no other: stems that begin words of
// every kind of prompt ("план", "рис") fire no topic row, and a row fires only at a word's start.
TEST(PromptBrief, TopicRowsFireOnlyForTheirTopic) {
  const std::vector<BriefSkill> skills = {
      {"autocad", "AutoCAD — MCP/COM, ESC, слои, проверка, сохранение",
       "AutoCAD automation via the autocad MCP server or COM: drawing, layers, walls, doors, windows, furniture, "
       "dimensions, text, verification and saving.",
       "system", "cad"}};
  // "план" stands here as a whole word and "рис" sits inside "нарисуй"; neither may bring up the
  // skill.
  for (const char* prompt : {"составь план работ", "нарисуй схему", "сделай дома рефакторинг", "размер файла",
                             "максимально коротко", "раствор и кадры"}) {
    const json b = brief(prompt, json::array(), skills);
    EXPECT_EQ(b["skills"], json::array()) << prompt;
    EXPECT_EQ(b["skill"], nullptr) << prompt;
    // Checked apart from the skills because a strongly matching skill can switch on a server of
    // its own name, as the tekla case below shows.
    EXPECT_EQ(b["mcp_servers"], json::array()) << prompt;
    EXPECT_EQ(item_keys(b), std::vector<std::string>{}) << prompt;
  }
  // None of these prompt words is spelled in the skill's own texts, so the match has to come
  // through a topic row and not through shared words.
  for (const char* prompt : {"начерти стены этажа", "чертёж в dwg", "открой автокад"}) {
    const json b = brief(prompt, json::array(), skills);
    // Guards the [0] below. A failure leaves the whole test, so the remaining prompts are then not
    // tried.
    ASSERT_FALSE(b["skills"].empty()) << prompt;
    EXPECT_EQ(b["skills"][0]["name"], "autocad") << prompt;
  }
}

TEST(PromptBrief, TiesOrderByNameBytesAndListsAreCut) {
  const std::string text = "shared common";
  const json tools = json::array({tool("бета", text), tool("alpha", text), tool("Zeta", text), tool("read_file", text)});
  const json tie = brief("shared common", tools, {{"alpha", "", text, "user", "dev"}});
  // With equal scores the first byte of the name decides: "Z" (0x5A), "a" (0x61), "r" (0x72), then
  // the Cyrillic "б" (0xD0). The input order, which starts with "бета", has no effect. For the
  // shared name alpha the tool precedes the skill.
  EXPECT_EQ(item_keys(tie), (std::vector<std::string>{"tool:Zeta", "tool:alpha", "skill:alpha", "tool:read_file",
                                                      "tool:бета"}));
  // A base tool may rank among the items, as read_file does above, yet is not reported as hidden.
  for (const auto& h : tie["hidden_tools"]) EXPECT_NE(h["name"], "read_file");
  EXPECT_EQ(tie["skill"], nullptr);  // 12 points stay an item but select no skill

  json many = json::array();
  std::vector<BriefSkill> skills;
  // Starting at 10 keeps each number at two digits, so byte order and numeric order agree.
  for (int i = 0; i < 12; ++i) many.push_back(tool("t" + std::to_string(10 + i), text));
  for (int i = 0; i < 9; ++i) skills.push_back({"s" + std::to_string(10 + i), "", text, "system", ""});
  const json cut = brief("shared common", many, skills);
  // Each list has its own limit: 21 candidates become 10 items, 12 tools become 8 hidden ones, 9
  // skills become 8. As "s" sorts before "t" on a tie, skills fill most of the items, so the 8
  // hidden tools cannot be drawn from them.
  EXPECT_EQ(cut["items"].size(), 10u);
  EXPECT_EQ(cut["hidden_tools"].size(), 8u);
  EXPECT_EQ(cut["skills"].size(), 8u);
  // No use counts were passed, so all nine skills count as unused and the list is cut to 6.
  EXPECT_EQ(cut["unused_skills"].size(), 6u);
  EXPECT_LE(cut["packs"].size(), 5u);
}

TEST(PromptBrief, McpServersToolsAndPick) {
  // Only the first entry has a boolean true in enabled. The files2 entry lacks the flag and gets
  // no score, although its name resembles a word of the prompt.
  const json catalog = json::parse(R"({"servers":[
      {"enabled":true,"name":" Files ","note":"","tools":[{"name":"read","description":"Read a file"}]},
      {"enabled":"true","name":"X","tools":[]},
      {"name":"files2","tools":[]}]})");
  const json b = brief("use files server", json::array(), {}, catalog);
  // The spaces around " Files " are trimmed, and the trimmed name is the one used in the scores,
  // the picks and the hints.
  EXPECT_EQ(b["all_mcp_scores"], json::parse(R"([{"name":"Files","score":36}])"));
  EXPECT_EQ(b["mcp_servers"], json({"Files"}));
  EXPECT_EQ(b["items"][0], json::parse(R"({"kind":"mcp","name":"Files","score":36,"server":"Files",
      "why":"MCP server; 1 tools. Использовать mcp_Files__* напрямую, не run_command."})"));
  const std::string block = b["block"];
  // The newlines at both ends pin a complete line of the block. The server's name is filled in at
  // the start only; <server> and <tool> remain literal placeholders for the model to replace.
  EXPECT_NE(block.find("\n- ВАЖНО: MCP Files уже включён на этот ход. Вызывай mcp_<server>__<tool> напрямую. Если такого "
                       "tool нет в schema: mcp_list(server='...', query='...', include_schema=true), затем "
                       "local_tool(name='mcp_<server>__<tool>', arguments=объект). JSON в name не пихать; "
                       "run_command/local_exec — только fallback.\n"),
            std::string::npos)
      << block;

  // Best tools: 10 + 8 + 6 of the four, halved; the fourth (4) does not count.
  const json four = json::parse(R"({"servers":[{"enabled":true,"name":"srv","tools":[
      {"name":"a","description":"kappa lambda"},{"name":"b","description":"kappa sigma"},
      {"name":"c","description":"lambda"},{"name":"d","description":"omega"}]}]})");
  // The words add up per tool: lambda is worth 6, the other three 4 each. That gives a = 4 + 6 =
  // 10, b = 4 + 4 = 8, c = 6 and d = 4, so the server gets (10 + 8 + 6) / 2 = 12.
  const json scored = brief("kappa lambda sigma omega", json::array(), {}, four);
  EXPECT_EQ(scored["all_mcp_scores"], json::parse(R"([{"name":"srv","score":12}])"));
  // A score of 12 is recorded but does not switch the server on.
  EXPECT_EQ(scored["mcp_servers"], json::array());

  // A strong "tekla" skill and no strong server: the skill's name is switched on as the server.
  const json tekla = brief("tekla steel beams frames column", json::array(),
                           {{"tekla", "", "tekla steel beams frames column", "system", "cad"}}, four);
  // The catalog passed in knows only srv, so this name can come from nowhere but the skill.
  EXPECT_EQ(tekla["mcp_servers"], json({"tekla"}));
  EXPECT_EQ(tekla["all_mcp_scores"].back(), json({{"name", "tekla"}, {"score", 38}}));
  // The item carries 30, not the 38 that the skill earned and all_mcp_scores repeats. Its reason
  // gives no tool count, unlike that of a server found in the catalog.
  EXPECT_EQ(tekla["items"][0], json::parse(R"({"kind":"mcp","name":"tekla","score":30,"server":"tekla",
      "why":"Выбран по смысловому совпадению промпта и скилла; tools подтянутся из MCP-каталога."})"));
  EXPECT_EQ(tekla["skill"], json({{"name", "tekla"}, {"score", 38}}));
}

TEST(PromptBrief, EmptyPromptKeepsOnlyTheUnusedSkills) {
  const std::vector<BriefSkill> skills = {{"a", "", "", "system", "x"}, {"b", "", "", "user", ""}};
  const std::map<std::string, std::uint64_t> uses = {{"a", 2}};
  // Named variables, because the request below takes their addresses.
  const json empty = json::array(), catalog = json::object();
  const json b = build_prompt_brief({.message = "", .project = "p", .skills = &skills, .mcp_catalog = &catalog,
                                     .tools = &empty, .uses = &uses});
  // Lists without entries are empty arrays and not null, so a reader can iterate without a check;
  // the single skill pick below is null instead.
  for (const char* k : {"items", "skills", "hidden_tools", "mcp_servers", "all_mcp_scores", "packs"})
    EXPECT_EQ(b[k], json::array()) << k;
  EXPECT_EQ(b["skill"], nullptr);
  EXPECT_EQ(b["project"], "p");
  // A skill missing from the use counts is unused, which leaves out "a" with its 2 uses. An entry
  // carries name, scope and category, not the skill's texts.
  EXPECT_EQ(b["unused_skills"], json::parse(R"([{"category":"","name":"b","scope":"user"}])"));
  EXPECT_EQ(b["block"],
            "\n\n## ПОДСКАЗКА (preprocessing, top-10)\nЯвных совпадений по инструментам/скиллам/MCP нет; сначала уточни "
            "задачу или используй базовые tools.\n- ПРОАКТИВНО: скиллы без использования: b. Предложи пользователю "
            "убрать/уточнить их; не добавляй новые скиллы без согласия.");
}

TEST(BriefBlock, DomainsLinesAndCap) {
  auto block = [](std::string_view prompt, std::vector<BriefBlockItem> items = {}, std::vector<std::string> unused = {}) {
    return render_brief_block(prompt, items, {}, {}, unused);
  };
  auto has = [](const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; };
  // "python" alone would point to code, but the contract makes it an office prompt, and that
  // domain suppresses the CODE one.
  const std::string office = block("правь договор на python");
  EXPECT_TRUE(has(office, "\n## DOMAIN: OFFICE-DOCS\n- Используй скилл office-docs. Backup+hash до правки, только "
                          "запрошенные файлы, не C:\\temp.\n- Текст DOCX — XML/python-docx"));
  EXPECT_FALSE(has(office, "DOMAIN: CODE"));
  // "акт" by itself is too weak to fire a domain; "акт сверки" is enough.
  EXPECT_FALSE(has(block("подпиши этот акт"), "## DOMAIN"));
  EXPECT_TRUE(has(block("акт сверки"), "## DOMAIN: OFFICE-DOCS"));
  EXPECT_TRUE(has(block("модель кода"), "## DOMAIN: TEKLA\n- Сначала read-only инвентаризация"));
  EXPECT_TRUE(has(block("перезапусти docker"), "## DOMAIN: SYSADMIN"));
  // ends_with also fixes the order: the domain rules come first, the line about no matches closes
  // the block, and no newline follows it.
  EXPECT_TRUE(block("почини баг").ends_with(
      "## DOMAIN: CODE\n- Сначала semantic_search/find_symbol/repo_map/aoci_query; grep/read — после.\n- Читай перед "
      "правкой, делай diff и проверяй тестами/сборкой; не трогай несвязанное.\n- После изменения файла перечитай/сверь "
      "mtime/hash; «сохранено» ≠ «применено».\nЯвных совпадений по инструментам/скиллам/MCP нет; сначала уточни задачу "
      "или используй базовые tools."));

  std::string why;
  for (int i = 0; i < 100; ++i) why += "я ";  // 200 characters, collapsed to 199
  const std::string line = block("", {{"tool", "n", why}});
  const std::string head = "\n- tool [n] — ";
  const std::size_t at = line.find(head);
  ASSERT_NE(at, std::string::npos);
  // The block ends with this line, as no unused skills were given, so the rest of the string is
  // the reason cut to 90. The offsets count bytes but the limit counts characters: "я" takes two
  // bytes.
  EXPECT_EQ(core::utf8_length(line.substr(at + head.size())), 90u);

  // Measured with one empty name, so the frame of the unused-skills line is already included. Each
  // added x then lengthens the block by exactly one character, and 2400 - base lands on the cap.
  const std::size_t base = core::utf8_length(block("", {}, {""}));
  const std::string exact = block("", {}, {std::string(2400 - base, 'x')});
  EXPECT_EQ(core::utf8_length(exact), 2400u);
  EXPECT_FALSE(exact.ends_with("…"));
  const std::string over = block("", {}, {std::string(2600 - base, 'x')});
  // 2397 characters are kept and the ellipsis makes 2398, so a cut block is shorter than one that
  // just fits.
  EXPECT_EQ(core::utf8_length(over), 2398u);
  EXPECT_TRUE(over.starts_with(std::string(core::utf8_prefix(exact, 200))));  // the cut falls inside the line
  EXPECT_TRUE(over.ends_with("…"));
}

store::Message user(std::string text) { return store::Message{"user", std::move(text), "t", {}, std::nullopt}; }

// "придумай функцию" must land on 0.2/high, not on the 0.9/low of "напиши стих". "почему" raises
// the effort alone. In the last row neither the earlier "Рефактор модуля" nor the assistant's
// later "код" counts; "привет" decides and yields the defaults.
TEST(AutoTune, WordRulesOnTheLastUserMessage) {
  struct Case {
    bool on;
    std::vector<store::Message> messages;
    // Temperature and effort; nullopt means no parameters at all, which is expected when auto_tune
    // is off. An empty chat with it on still gets the defaults.
    std::optional<std::pair<double, std::string>> want;
  } cases[] = {
      {false, {user("придумай функцию")}, std::nullopt},
      {true, {}, std::pair{0.6, "medium"}},
      {true, {user("придумай функцию")}, std::pair{0.2, "high"}},
      {true, {user("формат JSON")}, std::pair{0.2, "high"}},
      {true, {user("почему так?")}, std::pair{0.6, "high"}},
      {true, {user("напиши стих")}, std::pair{0.9, "low"}},
      {true, {user("Рефактор модуля"), user("привет"), {"assistant", "код", "t", {}, std::nullopt}}, std::pair{0.6, "medium"}},
  };
  for (const auto& c : cases) {
    store::Chat chat;
    chat.auto_tune = c.on;
    chat.messages = c.messages;
    const auto got = auto_tune_params(chat);
    // Only a label for failures: it shows the first message, which in the last row is not the one
    // being judged.
    const std::string what = c.messages.empty() ? "(none)" : c.messages.front().content;
    // Must stop the test on a mismatch, since the lines below dereference both optionals after
    // testing only got.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << what;
    if (!got) continue;
    EXPECT_EQ(got->temperature, c.want->first) << what;
    EXPECT_EQ(got->effort, c.want->second) << what;
  }
}

}  // namespace
}  // namespace qyx::context
