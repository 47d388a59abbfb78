// The operations routes through the server's own router on loopback: client registration and
// its header rule, the profile filter, setting access with its refusals, the registry file under
// concurrent cycles, ping and health, the session statistics, the sub-agents and the tool list.
// Real profile and registry files in the temporary data folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/core/fs.hpp"
#include "ops/client_access.hpp"
#include "runner/turn_stats.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "server/tests/api/chats_api_fixture.hpp"

using namespace qyx;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// Sends requests to the operations routes of a running server and checks the answers together with
// `clients_access.json`. Every test starts with two profiles, `A` and `B`, which are what the
// grants select from. Registration and access changes go in over HTTP, and the outcome is read
// back either from the raw file or through `ops::load_client_access`, so answer and stored state
// can be compared. Environment settings are altered while the server runs, and the next request is
// expected to follow them.
struct OpsRoutes : qyx::testing::ChatsApi {
  void SetUp() override {
    ChatsApi::SetUp();
    // Inherited values would upset the defaults checked later, such as 4 parallel sub-agents and a
    // schema budget of 12000.
    for (const char* v : {"QYX_PORT", "QYX_SUBAGENT_MAX", "QYX_PRICE_IN", "QYX_PRICE_OUT",
                          "QYX_SCHEMA_BUDGET_TOKENS"})
      home.env.unset(v);
    save_profiles({profile("A", "https://a.example/v1", "ma"), profile("B", "https://b.example/v1", "mb")}, "A");
  }
  fs::path registry() const { return base::resolve_data_dir() / "clients_access.json"; }
  // A missing file reads as empty text.
  std::string registry_text() const { return core::read_file(registry()).value_or(""); }
  // Takes the headers from the caller, because the header rule and the content type check depend
  // on exactly which ones are sent.
  qyx::testing::HttpReply post(const std::string& path, const std::vector<std::string>& headers,
                               const std::string& body = {}) {
    return qyx::testing::http_request(server->port(), "POST", path, body, headers);
  }
  json reg(const std::vector<std::string>& headers) {
    auto r = post("/api/client/register", headers);
    EXPECT_EQ(r.status, 200) << r.body;
    // Parsing without exceptions matters because `reg` also runs on worker threads, where an
    // exception that escapes would end the whole test program.
    return json::parse(r.body, nullptr, false);
  }
  qyx::testing::HttpReply set_access(const std::string& body, const std::string& type = "application/json") {
    return post("/api/admin/access", {"Content-Type: " + type}, body);
  }
  json available(const std::string& client) {
    auto r = qyx::testing::http_request(server->port(), "GET", "/api/llm/available", "", {"X-QYX-Client: " + client});
    EXPECT_EQ(r.status, 200) << r.body;
    json names = json::array();
    auto j = json::parse(r.body, nullptr, false);
    // Accepts profiles listed either as objects with a name or as plain names.
    for (auto& p : j["profiles"]) names.push_back(p.is_object() ? p["name"] : p);
    return names;
  }
};

TEST_F(OpsRoutes, RegistrationAnswersTheRecordAndWritesThePrettyFile) {
  // The address is the peer's own, whatever a forwarding header says.
  auto r = post("/api/client/register", {"User-Agent: t/1", "X-Forwarded-For: 10.1.2.3"});
  ASSERT_EQ(r.status, 200) << r.body;
  // Field order of the record is kept in the answer's text.
  EXPECT_TRUE(std::regex_search(
      r.body, std::regex(R"re("access":\{"name":"","last_seen":"[^"]+\+00:00","ip":"127.0.0.1","user_agent":"t/1","llm_profiles":\[\]\})re")))
      << r.body;
  // With no `X-QYX-Client` header the record is kept under `anonymous`.
  EXPECT_EQ(ops::load_client_access().at("anonymous").ip, "127.0.0.1");
  json j = json::parse(r.body);
  EXPECT_EQ(j["client"], "anonymous");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["available"], json({"A", "B"}));

  reg({"X-QYX-Client: zz"});
  reg({"X-QYX-Client: aa"});
  // The clients are registered as `anonymous`, `zz`, `aa` but stand sorted by id in the file. The
  // raw text is checked because parsing would lose the layout.
  const std::string text = registry_text();
  EXPECT_EQ(text.rfind("{\n  \"clients\": {\n    \"aa\": {\n      \"name\": \"\",\n      \"last_seen\"", 0), 0u) << text;
  EXPECT_LT(text.find("\"aa\""), text.find("\"anonymous\""));
  EXPECT_LT(text.find("\"anonymous\""), text.find("\"zz\""));
  EXPECT_EQ(json::parse(text).size(), 1u);
}

TEST_F(OpsRoutes, HeaderRule) {
  // The lines build on each other, since every registration of `abc` updates the same record. The
  // id is trimmed, and an id outside ASCII falls back to `anonymous`.
  EXPECT_EQ(reg({"X-QYX-Client:   abc  "})["client"], "abc");
  EXPECT_EQ(reg({"X-QYX-Client: кот"})["client"], "anonymous");
  EXPECT_EQ(reg({"x-qyx-client: abc", "x-qyx-client-name: pc"})["access"]["name"], "pc");
  // A name outside ASCII is ignored and leaves the stored `pc` in place, as does leaving the
  // header out in the next line.
  EXPECT_EQ(reg({"X-QYX-Client: abc", "X-QYX-Client-Name: Ноут"})["access"]["name"], "pc");
  EXPECT_EQ(reg({"X-QYX-Client: abc"})["access"]["name"], "pc");
  // A user agent of 500 characters is cut to 300. A later one replaces it, and a request without
  // one keeps the last.
  EXPECT_EQ(reg({"X-QYX-Client: abc", "User-Agent: " + std::string(500, 'a')})["access"]["user_agent"],
            std::string(300, 'a'));
  EXPECT_EQ(reg({"X-QYX-Client: abc", "User-Agent: t/1"})["access"]["user_agent"], "t/1");
  EXPECT_EQ(reg({"X-QYX-Client: abc"})["access"]["user_agent"], "t/1");
  EXPECT_EQ(ops::load_client_access().at("abc").name, "pc");
}

TEST_F(OpsRoutes, FilterTable) {
  struct Case {
    json profiles;  // null: no record
    json expected;
  };
  // No record, an empty list and `*` all mean every profile. Any other list is a filter: the
  // answer follows the order of the profiles, not of the grant, so `B`, `A`, `X` gives `A`, `B`.
  // Matching is case-sensitive, and a list that matches nothing gives an empty answer, not
  // everything.
  const std::vector<Case> cases = {
      {nullptr, {"A", "B"}},        {json::array(), {"A", "B"}}, {{"*"}, {"A", "B"}},
      {{"B", "A", "X"}, {"A", "B"}}, {{"a"}, json::array()},     {{"X"}, json::array()},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each row keeps the record that registration writes from reaching the next case.
    const std::string id = "c" + std::to_string(n++);
    // Stored as the registry keeps them: a profile deleted since it was granted stays listed.
    if (!c.profiles.is_null()) ASSERT_TRUE(ops::set_client_access(id, c.profiles.get<std::vector<std::string>>()));
    EXPECT_EQ(reg({"X-QYX-Client: " + id})["available"], c.expected) << c.profiles;
    // Registration has just rewritten the record, so this also shows that the grant survives it
    // and that both routes apply the same filter.
    EXPECT_EQ(available(id), c.expected) << c.profiles;
  }
}

TEST_F(OpsRoutes, SettingAccessAndItsRefusalsLeaveTheFileAsItWas) {
  // Access can be set for a client that never registered: its record is created with empty name,
  // address and user agent but with a time. Repeated profiles are stored as given.
  auto r = set_access(R"({"client":"never","llm_profiles":["B","B"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  const json rec = j["clients"]["never"];
  EXPECT_EQ(rec["llm_profiles"], json({"B", "B"}));
  EXPECT_EQ(rec["name"], "");
  EXPECT_EQ(rec["ip"], "");
  EXPECT_EQ(rec["user_agent"], "");
  EXPECT_FALSE(rec["last_seen"].get<std::string>().empty());
  EXPECT_EQ(j["profiles"], json({"A", "B"}));

  const std::string before = registry_text();
  struct Refusal {
    std::string body, type;
    int status;
    std::string start;
  };
  const std::string bad_id = "client: id клиента — видимые символы ASCII без / и \\, без пробелов по краям";
  // The second half of the table separates shape errors (422), a wrong content type (415) and text
  // that is not JSON (400). The explicit length 3 keeps the NUL byte inside the id; without it the
  // string would end after `a`. An id of 257 bytes is one past the limit, and 256 is accepted
  // further down.
  const std::vector<Refusal> refusals = {
      // The bounds of a registered id: an id is echoed in every later view of the registry.
      {json{{"client", std::string(10 << 20, 'a')}}.dump(), "application/json", 400, "client: длиннее 256 байт"},
      {json{{"client", std::string(257, 'a')}}.dump(), "application/json", 400, "client: длиннее 256 байт"},
      {json{{"client", "../../x"}}.dump(), "application/json", 400, bad_id},
      {json{{"client", std::string("a\0b", 3)}}.dump(), "application/json", 400, bad_id},
      {json{{"client", "кот"}}.dump(), "application/json", 400, bad_id},
      {json{{"client", " x "}}.dump(), "application/json", 400, bad_id},
      {json{{"client", ""}}.dump(), "application/json", 400, bad_id},
      {json{{"client", "pc"}, {"llm_profiles", {"A", "nosuch"}}}.dump(), "application/json", 400,
       "llm_profiles: нет профиля nosuch"},
      {"{}", "application/json", 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"client":1})", "application/json", 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"client":"q"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"{", "application/json", 400, "Failed to parse the request body as JSON"},
  };
  for (const auto& f : refusals) {
    auto e = set_access(f.body, f.type);
    // The first body is over 10 MiB, so only its beginning goes into a failure message.
    EXPECT_EQ(e.status, f.status) << f.body.substr(0, 80);
    EXPECT_EQ(e.body.rfind(f.start, 0), 0u) << e.body;
  }
  // One comparison after the loop is enough: a write by any of the refused requests would show in
  // the text.
  EXPECT_EQ(registry_text(), before);
  // The widest id allowed, and the grant of every profile.
  EXPECT_EQ(set_access(json{{"client", std::string(256, 'a')}, {"llm_profiles", {"*"}}}.dump()).status, 200);

  // The registry's place taken by a folder: the write fails and says so.
  fs::remove(registry());
  // The entry inside keeps the folder from being removed as empty, so a regular file cannot take
  // its place.
  fs::create_directories(registry() / "blocker");
  auto e = set_access(R"({"client":"q"})");
  EXPECT_EQ(e.status, 500);
  EXPECT_FALSE(e.body.empty());
  // The registration still answers its record.
  EXPECT_EQ(reg({"X-QYX-Client: q"})["client"], "q");
}

TEST_F(OpsRoutes, InvalidRegistryReadsEmptyAndIsReplaced) {
  // The second text repeats the key `name`, which many JSON parsers accept; here it makes the
  // whole registry unreadable, not just that client.
  for (const std::string bad : {std::string("{oops"), std::string(R"({"clients":{"a":{"name":"x","name":"y"}}})")}) {
    ASSERT_TRUE(core::write_atomic(registry(), bad));
    EXPECT_TRUE(ops::load_client_access().empty()) << bad;
    reg({"X-QYX-Client: z"});
    auto all = ops::load_client_access();
    // The registration starts from an empty registry and writes over the bad text, so only `z` is
    // left. This is the opposite of `mcp_servers.json`, whose damaged text is preserved.
    ASSERT_EQ(all.size(), 1u) << registry_text();
    EXPECT_TRUE(all.contains("z"));
  }
  ASSERT_TRUE(core::write_atomic(registry(), "{}"));
  EXPECT_TRUE(ops::load_client_access().empty());
  // An unknown field is ignored and absent fields take empty values, so records with more or fewer
  // fields still load.
  ASSERT_TRUE(core::write_atomic(registry(), R"({"clients":{"p":{"name":"N","other":1}}})"));
  auto all = ops::load_client_access();
  ASSERT_TRUE(all.contains("p"));
  EXPECT_EQ(all["p"].name, "N");
  EXPECT_TRUE(all["p"].llm_profiles.empty());
}

TEST_F(OpsRoutes, ConcurrentCyclesLoseNothingAndReadersSeeWholeFiles) {
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  // Reads the file without pause while it is being rewritten. A file that does not exist yet is
  // skipped; text that is not complete JSON counts as a bad read.
  std::thread reader([&] {
    while (!done) {
      auto text = core::read_file(registry());
      if (text && !json::accept(*text)) ++bad_reads;
    }
  });
  std::vector<std::thread> workers;
  // Each of the 50 threads makes two changes, one by registering and one by setting access, for
  // 100 separate records. If two cycles read the same old file, the later write would drop the
  // other's record.
  for (int i = 0; i < 50; ++i)
    workers.emplace_back([&, i] {
      const std::string id = "r" + std::to_string(i);
      reg({"X-QYX-Client: " + id});
      set_access(json{{"client", "s" + std::to_string(i)}, {"llm_profiles", {"A"}}}.dump());
    });
  for (auto& w : workers) w.join();
  // Set only after all the workers have finished, so the reader covers every write. It is joined
  // before its count is checked.
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  auto all = ops::load_client_access();
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(all.contains("r" + std::to_string(i))) << i;
    // Indexing a missing id yields an empty record, so a lost update shows as a failed comparison.
    EXPECT_EQ(all["s" + std::to_string(i)].llm_profiles, std::vector<std::string>{"A"}) << i;
  }
}

TEST_F(OpsRoutes, PingCarriesEngineAddressAndConfiguredPort) {
  json p = get_json("/api/ping");
  EXPECT_TRUE(p["engine"].is_string() && !p["engine"].get<std::string>().empty());
  // The address may be empty, since a machine need not have a network; otherwise it must be four
  // dotted numbers.
  EXPECT_TRUE(std::regex_match(p["lan_ip"].get<std::string>(), std::regex(R"(^$|^\d+\.\d+\.\d+\.\d+$)")));
  EXPECT_EQ(p["caps"]["tool_events"], true);
  // A leading plus sign is accepted. 70000 is above 65535, the highest port, and must not be
  // reported; which port is shown instead is left open.
  home.env.set("QYX_PORT", "+47899");
  EXPECT_EQ(get_json("/api/ping")["api_port"], 47899);
  home.env.set("QYX_PORT", "70000");
  EXPECT_NE(get_json("/api/ping")["api_port"], 70000);
}

TEST_F(OpsRoutes, HealthTable) {
  json h = get_json("/api/health");
  for (const char* k : {"ok", "engine", "version", "uptime_sec", "chats", "mcp_servers", "subagents_running",
                        "subagents_queued", "subagents_total", "subagent_max_parallel", "skills", "model",
                        "llm_configured", "context_size", "price_in", "price_out"})
    EXPECT_TRUE(h.contains(k)) << k;
  // The limit is reported as text, not as a number, both by default and when set.
  EXPECT_EQ(h["subagent_max_parallel"], "4");
  EXPECT_EQ(h["price_in"], 0);

  new_chat();
  const std::string gone = new_chat();
  ASSERT_EQ(request("DELETE", "/api/chats/" + gone).status, 200);
  // Two chats were made and one deleted, so the count must leave out the deleted one.
  EXPECT_EQ(get_json("/api/health")["chats"], 1);

  home.env.set("QYX_SUBAGENT_MAX", "8");
  home.env.set("QYX_PRICE_IN", "0.27");
  // JSON has no infinity or NaN, so these prices appear as null, while text that is not a number
  // gives 0.
  home.env.set("QYX_PRICE_OUT", "inf");
  h = get_json("/api/health");
  EXPECT_EQ(h["subagent_max_parallel"], "8");
  EXPECT_DOUBLE_EQ(h["price_in"].get<double>(), 0.27);
  EXPECT_TRUE(h["price_out"].is_null());
  home.env.set("QYX_PRICE_IN", "abc");
  home.env.set("QYX_PRICE_OUT", "nan");
  h = get_json("/api/health");
  EXPECT_EQ(h["price_in"], 0);
  EXPECT_TRUE(h["price_out"].is_null());

  home.env.set("QYX_LLM_API_KEY", "");
  home.env.set("QYX_LLM_API_BASE", "http://localhost:1/v1");
  // Only the base changes between these two checks: a local address counts as configured and the
  // remote one does not.
  EXPECT_EQ(get_json("/api/health")["llm_configured"], true);
  home.env.set("QYX_LLM_API_BASE", "https://remote.example/v1");
  EXPECT_EQ(get_json("/api/health")["llm_configured"], false);
}

TEST_F(OpsRoutes, SessionStatisticsAndSubagents) {
  json s = get_json("/api/stats/session");
  ASSERT_TRUE(s.contains("session"));
  // The cost is the turns' stored sum, not the session's tokens priced again now.
  EXPECT_EQ(s["cost"]["total_usd"], s["session"]["cost_usd"]);
  EXPECT_FALSE(s["cost"].contains("parts"));
  EXPECT_TRUE(s["cost"].contains("price"));
  // A turn's cost is kept once, as its record priced it, in the chat and in the session sum.
  json chat_stats{{"hit", 5}};
  // Taken as a starting point because the session sum may already hold costs from earlier in the
  // same process.
  const double before = s["cost"]["total_usd"].get<double>();
  runner::keep_turn_cost(chat_stats, json{{"cost_usd", 0.25}});
  runner::keep_turn_cost(chat_stats, json{{"cost_usd", 0.0}});
  runner::keep_turn_cost(chat_stats, json{{"cost_usd", nullptr}});
  runner::keep_turn_cost(chat_stats, json{{"cost_usd", 0.125}});
  // 0.25 + 0 + 0.125 gives 0.375: a zero adds nothing, and a null cost is skipped without spoiling
  // the sum. Other fields of the statistics, here `hit`, stay as they were.
  EXPECT_DOUBLE_EQ(chat_stats["cost_usd"].get<double>(), 0.375);
  EXPECT_EQ(chat_stats["hit"], 5);
  EXPECT_NEAR(get_json("/api/stats/session")["cost"]["total_usd"].get<double>(), before + 0.375, 1e-9);
  EXPECT_EQ(get_json("/api/subagents"), json({{"ok", true}, {"subagents", json::array()}}));
}

TEST_F(OpsRoutes, ToolCatalogue) {
  json base = get_json("/api/tools");
  EXPECT_EQ(base["packs"], json::array());
  EXPECT_EQ(base["mcp"], json::array());
  EXPECT_EQ(base["count"], base["tools"].size());
  EXPECT_EQ(base["schema_budget_tokens"], 12000);
  EXPECT_EQ(base["schema_over_budget"], base["schema_tokens"].get<std::uint64_t>() > 12000);

  // Decoded, the value is " git, ,docs ": names are trimmed and the blank one between the commas
  // is dropped.
  EXPECT_EQ(get_json("/api/tools?pack=%20git,%20,docs%20")["packs"], json({"git", "docs"}));
  const std::string id = new_chat([](store::Chat& c) { c.tool_packs = {"git"}; });
  // When a chat is named, its own packs apply and `pack` is ignored. That holds for an unknown
  // chat too, which gets the base list and not `docs`.
  json c = get_json("/api/tools?chat=" + id + "&pack=docs");
  EXPECT_EQ(c["packs"], json({"git"}));
  json unknown = get_json("/api/tools?chat=nope&pack=docs");
  EXPECT_EQ(unknown["packs"], json::array());
  EXPECT_EQ(unknown["count"], base["count"]);

  home.env.set("QYX_SCHEMA_BUDGET_TOKENS", "0");
  // Zero is taken as a real budget, so having any tool at all exceeds it; text that is not a
  // number falls back to 12000.
  EXPECT_EQ(get_json("/api/tools")["schema_over_budget"], base["count"].get<int>() > 0);
  home.env.set("QYX_SCHEMA_BUDGET_TOKENS", "abc");
  EXPECT_EQ(get_json("/api/tools")["schema_budget_tokens"], 12000);
  // A budget equal to the total is not exceeded; the comparison is strict.
  home.env.set("QYX_SCHEMA_BUDGET_TOKENS", std::to_string(base["schema_tokens"].get<std::uint64_t>()));
  EXPECT_EQ(get_json("/api/tools")["schema_over_budget"], false);

  // A parameter given twice is refused rather than settled by taking the first or last.
  for (const char* q : {"/api/tools?chat=a&chat=b", "/api/tools?pack=a&pack=b"}) {
    auto r = request("GET", q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << r.body;
  }
}

}  // namespace

namespace {

TEST_F(OpsRoutes, AdminPageIsTheBuiltInHtml) {
  auto r = request("GET", "/admin", "", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  // If the asset cannot be read, the expected text becomes "?", so the test fails instead of
  // matching an empty page.
  EXPECT_EQ(r.body, core::read_file(fs::path(qyx::testing::source_dir()) / "client/assets/admin.html").value_or("?"));
}

}  // namespace
