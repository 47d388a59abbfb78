// Context-length probing, the context-size cache and the two probe routes, against the fake
// endpoint over real HTTP.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/llm_probe_routes.hpp"
#include "llm/context_probe.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::llm;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::FakeLlm;

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// The models route is present in each script, while /props is routed only when props is not null.
// A null therefore stands for an endpoint that has no properties page.
json script(json models, json props = nullptr) {
  json routes = json::array();
  routes.push_back({{"method", "GET"}, {"path", "/v1/models"}, {"json", std::move(models)}});
  if (!props.is_null()) routes.push_back({{"method", "GET"}, {"path", "/props"}, {"json", std::move(props)}});
  return {{"routes", routes}};
}

// Nothing is trimmed or completed here, so blanks and slashes in a test's base or key reach the
// code under test as written. The default model makes the cache key end in "|m".
LlmSettings settings_for(std::string base, std::string model = "m", std::string key = "") {
  LlmSettings s;
  s.api_base = std::move(base);
  s.model = std::move(model);
  s.api_key = std::move(key);
  return s;
}

// Relies on nothing listening on the port that free_port() returned, so that a connect fails
// instead of being answered.
std::string refused_base() { return "http://127.0.0.1:" + std::to_string(qyx::testing::free_port()) + "/v1"; }

}  // namespace

TEST(ContextSizeCache, FreshBelow120SecondsKeptBelowAnHour) {
  // The lambda below holds now by reference, so assigning to now moves the cache's time without
  // sleeping.
  const TimePoint start = TimePoint{} + 1000h;
  TimePoint now = start;
  ContextSizeCache cache([&] { return now; });
  cache.store("a|m", 8192);
  now = start + 119s;
  EXPECT_EQ(cache.fresh("a|m"), 8192u);
  // The limit itself is already too old: 119 s is fresh, 120 s is not.
  now = start + 120s;
  EXPECT_EQ(cache.fresh("a|m"), std::nullopt);
  EXPECT_EQ(cache.peek("a|m"), 8192u);  // stale for the probe, still held

  // Stored at 120 s, so that at 3,600 s this entry is 3,480 s old and outlives the purge that
  // takes "a|m".
  cache.store("b|m", 1);
  now = start + 3599s;
  cache.store("c|m", 2);
  EXPECT_EQ(cache.size(), 3u);
  // Storing purges what was stored 3,600 s ago or earlier, and only that.
  now = start + 3600s;
  // At this point "a|m" is exactly 3,600 s old and goes, "b|m" is 3,480 s old and "c|m" 1 s old.
  // With "d|m" added, the count is three again.
  cache.store("d|m", 3);
  EXPECT_EQ(cache.peek("a|m"), std::nullopt);
  EXPECT_EQ(cache.peek("b|m"), 1u);
  EXPECT_EQ(cache.size(), 3u);
  // A second store of a key replaces its size and its age.
  cache.store("b|m", 9);
  // Now 3,700 s: counted from its first store at 120 s "b|m" would be 3,580 s old and stale, but
  // from the second store at 3,600 s it is 100 s old and fresh.
  now += 100s;
  EXPECT_EQ(cache.fresh("b|m"), 9u);
  EXPECT_EQ(cache.fresh("nope|m"), std::nullopt);
}

TEST(ContextSizeCache, KeysAndPropsRoot) {
  // Outer blanks and trailing slashes of the base are dropped, so the spellings of one endpoint
  // share an entry. The model is joined on after "|" without any change.
  EXPECT_EQ(context_cache_key(" http://127.0.0.1:8080/v1/ ", "m"), "http://127.0.0.1:8080/v1|m");
  EXPECT_EQ(context_cache_key("http://h//", " M "), "http://h| M ");  // the model as stored
  EXPECT_EQ(context_cache_key(" / ", "m"), "|m");
  // A trailing /v1 is removed as a whole path segment, repeatedly and with case respected: /v1/v1
  // loses both, /api/v1 keeps /api, while /v1x and /V1 stay.
  struct {
    const char* base;
    const char* root;
  } roots[] = {{"http://h:1/v1", "http://h:1"},     {"http://h:1/v1/v1", "http://h:1"},
               {"http://h:1/api/v1", "http://h:1/api"}, {"http://h:1/v1x", "http://h:1/v1x"},
               {"http://h:1/", "http://h:1"},         {"http://h:1/V1", "http://h:1/V1"},
               {"http://h:1/v1/", "http://h:1"}};
  for (auto& c : roots) EXPECT_EQ(props_root(c.base), c.root) << c.base;
}

// GoogleTest builds a new fixture for each test, so hit counts and recorded requests start from a
// new fake each time.
class ProbeTest : public ::testing::Test {
 protected:
  FakeLlm fake;
  // Already in normalised form, without blanks or a trailing slash, which is why the tests can
  // write the expected cache key as v1() + "|m".
  std::string v1() const { return fake.base_url() + "/v1"; }
};

// Each source gives at most one number and the smaller one is the answer: models 131072 with props
// 8192 gives 8192, models 8192 with props 16384 stays 8192. A member that is zero, negative,
// fractional or text is passed over for the next one, so context_length 0 beside context_window
// 32768 gives 32768.
TEST_F(ProbeTest, TheSmallerUsableNumberOfModelsAndPropsWins) {
  ASSERT_TRUE(fake.ok());
  struct Case {
    const char* name;
    json models;
    json props;
    // Empty when no member is usable; the probe must then return nothing and also leave the cache
    // empty.
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"props smaller", {{"data", {{{"id", "m"}, {"context_length", 131072}}}}},
       {{"default_generation_settings", {{"n_ctx", 8192}}}}, 8192},
      {"models smaller", {{"data", {{{"context_length", 4096}}}}}, {{"default_generation_settings", {{"n_ctx", 8192}}}}, 4096},
      {"zero passes to context_window", {{"data", {{{"context_length", 0}, {"context_window", 32768}}}}}, nullptr, 32768},
      {"max_model_len", {{"data", {{{"max_model_len", 16384}}}}}, nullptr, 16384},
      {"top-level members", {{"data", json::array()}, {"context_window", 2048}}, nullptr, 2048},
      {"fractions, negatives and texts do not count",
       {{"data", {{{"context_length", 4096.0}, {"context_window", -1}, {"max_model_len", "8192"}}}},
        {"context_length", 1000}},
       nullptr, 1000},
      {"only the first model counts", {{"data", {{{"id", "a"}}, {{"id", "m"}, {"context_length", 9999}}}}}, nullptr,
       std::nullopt},
      {"props alone", {{"object", "list"}}, {{"n_ctx", 4096}}, 4096},
      {"a larger props member is passed over for a smaller one",
       {{"data", {{{"context_length", 8192}}}}},
       {{"default_generation_settings", {{"n_ctx", 16384}}}, {"n_ctx", 4096}}, 4096},
      {"larger props change nothing", {{"data", {{{"context_length", 8192}}}}}, {{"n_ctx", 16384}}, 8192},
      {"props context_length", {{"data", json::array()}}, {{"n_ctx", 0}, {"context_length", 3000}}, 3000},
      {"nothing usable", {{"data", json::array()}}, {{"n_ctx", 0}}, std::nullopt},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(fake.set_script(script(c.models, c.props))) << c.name;
    // A new cache for each case is needed: base and model are the same throughout, so a shared one
    // would answer from the previous case without asking the fake.
    ContextSizeCache cache;
    EXPECT_EQ(probe_context_length(settings_for(v1()), cache), c.want) << c.name;
    // What was returned is also what was stored. For an empty want, peek() finds nothing either.
    EXPECT_EQ(cache.peek(v1() + "|m"), c.want) << c.name;
    EXPECT_EQ(cache.size(), c.want ? 1u : 0u) << c.name;
  }

  // Statuses are not looked at, bodies that are not JSON give nothing.
  fake.set_script({{"routes",
                    {{{"path", "/v1/models"}, {"status", 500}, {"json", {{"data", {{{"context_length", 4096}}}}}}},
                     {{"path", "/props"}, {"status", 200}, {"body", "n_ctx: 1"}}}}});
  // The 500 answer still yields its 4096, and the unparsable properties text leaves that as the
  // only number.
  ContextSizeCache cache;
  EXPECT_EQ(probe_context_length(settings_for(v1()), cache), 4096u);
}

TEST_F(ProbeTest, BaseKeyHeaderAndCaching) {
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(fake.set_script(script({{"data", {{{"context_length", 65536}}}}}, {{"n_ctx", 8192}})));
  const TimePoint start = TimePoint{} + 1000h;
  TimePoint now = start;
  ContextSizeCache cache([&] { return now; });
  // Blanks and a slash around the base must vanish from both the request path and the cache key,
  // whereas the blank in front of the key must survive into the header.
  auto s = settings_for(" " + v1() + "/ ", "m", " sk-1");

  EXPECT_EQ(probe_context_length(s, cache), 8192u);
  // The entry sits under the normalised base, not under the spelling held in s.
  EXPECT_EQ(cache.peek(v1() + "|m"), 8192u);
  json reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
  EXPECT_EQ(reqs[0]["path"], "/v1/models");
  EXPECT_EQ(reqs[1]["path"], "/props");  // at the root, without /v1
  for (auto& r : reqs) EXPECT_EQ(r["headers"]["authorization"], "Bearer  sk-1");  // the key as stored

  // Fresh: no request at all.
  now = start + 119s;
  EXPECT_EQ(probe_context_length(s, cache), 8192u);
  // Still the two requests of the first probe, one for the models and one for the properties.
  EXPECT_EQ(fake.total_hits(), 2);
  // Stale: asked again.
  now = start + 120s;
  // The new script has no /props route and another size, so 4096 can only come from a second round
  // of requests.
  ASSERT_TRUE(fake.set_script(script({{"data", {{{"context_length", 4096}}}}})));
  EXPECT_EQ(probe_context_length(s, cache), 4096u);
  EXPECT_EQ(fake.hits("GET", "/v1/models"), 2);
  // The properties are asked again although no route answers them now; the fake counts the request
  // all the same.
  EXPECT_EQ(fake.hits("GET", "/props"), 2);

  // Another model is another key; a key of white space sends no Authorization.
  fake.reset();
  // The reset drops the recorded requests but keeps the routes, so the loop below sees only this
  // probe's requests and the size is still 4096.
  EXPECT_EQ(probe_context_length(settings_for(v1(), "other", " \t"), cache), 4096u);
  for (auto& r : fake.requests()) EXPECT_FALSE(r["headers"].contains("authorization")) << r.dump();
  EXPECT_EQ(cache.size(), 2u);
}

TEST_F(ProbeTest, LearnedSizesAnswerLikeProbedOnes) {
  ASSERT_TRUE(fake.ok());
  // The endpoint would say 65536, so the 5000 and 6000 expected below show that no probe reached
  // it.
  ASSERT_TRUE(fake.set_script(script({{"data", {{{"context_length", 65536}}}}})));
  // The process-wide cache; this fake's port makes the key unique to this test.
  remember_n_ctx(" " + v1() + "/", "learned", 5000);
  EXPECT_EQ(context_size_cache().peek(v1() + "|learned"), 5000u);
  // Without a cache argument the probe uses the process-wide cache, the same one remember_n_ctx()
  // wrote to.
  EXPECT_EQ(probe_context_length(settings_for(v1(), "learned")), 5000u);
  EXPECT_EQ(fake.total_hits(), 0);
  // Unlike remember_n_ctx(), which takes base and model and normalises the base itself, this one
  // takes a finished key. The later size replaces the 5000.
  cache_n_ctx(context_cache_key(v1(), "learned"), 6000);
  EXPECT_EQ(probe_context_length(settings_for(v1() + "/", "learned")), 6000u);
  EXPECT_EQ(fake.total_hits(), 0);
}

TEST_F(ProbeTest, TurnsAskAnEndpointWithoutANumberOncePerFreshWindow) {
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(fake.set_script(script({{"data", {{{"id", "m"}}}}})));  // a hosted list: no size
  const TimePoint start = TimePoint{} + 1000h;
  TimePoint now = start;
  ContextSizeCache cache([&] { return now; });
  const auto s = settings_for(v1());

  // The miss is remembered for the same 120 s as a size, so that turns do not repeat two useless
  // requests each time.
  EXPECT_EQ(probe_context_length_once(s, cache), std::nullopt);
  // One request for the models and one for the properties; the totals below grow by two for each
  // real probe.
  EXPECT_EQ(fake.total_hits(), 2);
  now = start + 119s;
  EXPECT_EQ(probe_context_length_once(s, cache), std::nullopt);
  EXPECT_EQ(fake.total_hits(), 2);
  EXPECT_EQ(cache.size(), 0u);  // the miss is no size
  // The plain probe, as the endpoint views use it, still asks each time.
  EXPECT_EQ(probe_context_length(s, cache), std::nullopt);
  // The remembered miss does not hold back the plain probe: two requests before, two more now.
  EXPECT_EQ(fake.total_hits(), 4);

  // A size stored meanwhile (an overflow's answer) wins over the miss.
  cache.store(v1() + "|m", 7000);
  // Sizes are looked at before misses, otherwise the miss would hide the 7000 just learned.
  EXPECT_EQ(probe_context_length_once(s, cache), 7000u);
  EXPECT_EQ(fake.total_hits(), 4);

  // Another model is another key; once the window has passed, the endpoint is asked again.
  EXPECT_EQ(probe_context_length_once(settings_for(v1(), "other"), cache), std::nullopt);
  EXPECT_EQ(fake.total_hits(), 6);
  // The miss for "other" was recorded at 119 s, so its window ends exactly here, at 239 s.
  // Counting from the start of the test would be too early.
  now = start + 119s + 120s;
  ASSERT_TRUE(fake.set_script(script({{"data", {{{"context_length", 4096}}}}})));
  EXPECT_EQ(probe_context_length_once(settings_for(v1(), "other"), cache), 4096u);
  EXPECT_EQ(fake.total_hits(), 8);
}

TEST(Probe, BlankBasesAndRefusedConnectionsGiveNothingAndStoreNothing) {
  ContextSizeCache cache;
  // The last base is blank too, since nothing is left once its blanks and slashes are dropped.
  for (const char* blank : {"", "   ", " // "}) EXPECT_EQ(probe_context_length(settings_for(blank), cache), std::nullopt);
  // A refused connection stores no size, so a server started later is not hidden behind a cached
  // failure.
  EXPECT_EQ(probe_context_length(settings_for(refused_base()), cache), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

// ---------------------------------------------------------------- POST /api/llm/probe

namespace {

// With json_type false the Content-Type is left out, which is how the 415 refusal is reached.
net::Request json_post(std::string target, std::string body, bool json_type = true) {
  auto req = net::make_request("POST", target, std::move(body));
  if (json_type) req.headers.set("Content-Type", "application/json");
  return req;
}

}  // namespace

// The handler is called directly, with no router or server in front of it; real HTTP runs only
// between the handler and the fake.
class LlmProbeRoute : public ::testing::Test {
 protected:
  FakeLlm fake;
  api::AppState state;
  net::Response probe(const json& body) {
    auto req = json_post("/api/llm/probe", body.dump());
    return api::handle_llm_probe(state, req);
  }
  // The parse is told not to throw, so a body that is not JSON comes back as a discarded value.
  json probe_json(const json& body) {
    auto r = probe(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    return json::parse(r.body, nullptr, false);
  }
};

TEST_F(LlmProbeRoute, ModelsAndContextOfALocalEndpoint) {
  ASSERT_TRUE(fake.ok());
  // The ids come back sorted and without repeats, and the numeric id 7 is dropped. The zero n_ctx
  // is reported as context 0, although probe_context_length() would pass over a zero.
  ASSERT_TRUE(fake.set_script(script({{"data", {{{"id", "b"}}, {{"id", "a"}, {"context_length", 4096}}, {{"id", 7}}, {{"id", "b"}}}}},
                                     {{"default_generation_settings", {{"n_ctx", 0}}}, {"n_ctx", 9}})));
  std::string base = fake.base_url() + "/v1";
  // The base has no /v1 here: blanks and slash are trimmed and /v1 is added before /models is
  // asked.
  auto r = probe({{"apiBase", " " + fake.base_url() + "/ "}, {"apiKey", " sk-x "}});
  // The whole body can be compared as text because nlohmann::json writes object members in sorted
  // order.
  EXPECT_EQ(r.body, R"({"api_base":")" + base + R"(","context":0,"models":["a","b"],"ok":true,"url":")" + base + R"(/models"})");
  json reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer sk-x");  // trimmed here
  EXPECT_EQ(reqs[1]["path"], "/props");
  EXPECT_FALSE(reqs[1]["headers"].contains("authorization"));  // properties are asked without the key

  // Within the first model the order of members decides, not the size: context_length 4096 wins
  // over max_model_len 2, and only an unusable -5 lets max_model_len 2048 through.
  struct Case {
    const char* name;
    json models;
    json props;  // null: no /props route (the fake answers 404)
    json want;
  } cases[] = {
      {"props top-level n_ctx", {{"data", {{{"context_length", 4096}}}}}, {{"n_ctx", 2048}}, 2048},
      {"props max_context_length", {{"data", json::array()}}, {{"max_context_length", 1024}}, 1024},
      {"first model's context_length", {{"data", {{{"context_length", 4096}, {"max_model_len", 2}}}}}, nullptr, 4096},
      {"first model's max_model_len", {{"data", {{{"context_length", -5}, {"max_model_len", 2048}}}}}, nullptr, 2048},
      {"nothing found", {{"data", {{{"id", "x"}}}}}, {{"n_ctx", "8192"}}, nullptr},
      {"not JSON", "<html>", nullptr, nullptr},
  };
  for (auto& c : cases) {
    json s = script(c.models, c.props);
    // Text that is not JSON has to go out as a raw body; in the json member it would be sent as a
    // JSON value. The models route is the first one script() adds.
    if (c.models.is_string()) s["routes"][0] = {{"path", "/v1/models"}, {"body", c.models}};
    ASSERT_TRUE(fake.set_script(s));
    json got = probe_json({{"apiBase", base}});
    EXPECT_EQ(got["ok"], true) << c.name;
    // An unknown size is a null context, and ok stays true because the listing itself was
    // answered.
    EXPECT_EQ(got["context"], c.want) << c.name << " " << got.dump();
  }
}

TEST_F(LlmProbeRoute, ARemoteBaseIsNotAskedForProperties) {
  ASSERT_TRUE(fake.ok());
  // The properties would say 8, so a context of 4096 below can only come from the listing.
  ASSERT_TRUE(fake.set_script(script({{"data", {{{"id", "m"}, {"context_length", 4096}}}}}, {{"n_ctx", 8}})));
  // 127.1 is this machine too, but the base does not say so in the words the route looks for.
  std::string remote = "http://127.1:" + std::to_string(fake.port()) + "/v1";
  json got = probe_json({{"apiBase", remote}});
  EXPECT_EQ(got["context"], 4096);
  EXPECT_EQ(got["models"], json::array({"m"}));
  EXPECT_EQ(fake.hits("GET", "/props"), 0);
  EXPECT_EQ(fake.hits("GET", "/v1/models"), 1);
}

TEST_F(LlmProbeRoute, FailuresAreAnswersWithOkFalse) {
  ASSERT_TRUE(fake.ok());
  std::string base = fake.base_url() + "/v1";
  // A blank base and a missing one get the same answer, given before any endpoint is asked.
  EXPECT_EQ(probe({{"apiBase", "  "}}).body, R"({"error":"пустой apiBase","ok":false})");
  EXPECT_EQ(probe(json::object()).body, R"({"error":"пустой apiBase","ok":false})");

  ASSERT_TRUE(fake.set_script({{"routes", {{{"path", "/v1/models"}, {"status", 401}, {"json", {{"error", "bad key"}}}}}}}));
  EXPECT_EQ(probe({{"apiBase", base}}).body, R"({"api_base":")" + base + R"(","error":"HTTP 401 Unauthorized","ok":false,"status":401,"url":")" +
                                                 base + R"(/models"})");
  // 599 has no standard reason phrase, so the error text ends in the blank that follows the
  // number.
  ASSERT_TRUE(fake.set_script({{"routes", {{{"path", "/v1/models"}, {"status", 599}}}}}));
  EXPECT_EQ(probe_json({{"apiBase", base}})["error"], "HTTP 599 ");

  std::string dead = refused_base();
  json got = probe_json({{"apiBase", dead}});
  EXPECT_EQ(got["ok"], false);
  EXPECT_EQ(got["url"], dead + "/models");
  EXPECT_EQ(got["api_base"], dead);
  // No HTTP answer arrived, so there is no status to report; the base and the URL that were tried
  // are still given.
  EXPECT_FALSE(got.contains("status"));
  EXPECT_NE(got["error"].get<std::string>().find("127.0.0.1"), std::string::npos) << got.dump();  // libcurl's text

  ASSERT_TRUE(fake.set_script({{"routes", {{{"path", "/v1/models"}, {"close", true}}}}}));
  got = probe_json({{"apiBase", base}});
  EXPECT_EQ(got["ok"], false);
  EXPECT_FALSE(got["error"].get<std::string>().empty());
}

TEST_F(LlmProbeRoute, BodiesTheJsonExtractionRefuses) {
  auto call = [&](std::string body, bool json_type = true) {
    auto req = json_post("/api/llm/probe", std::move(body), json_type);
    return api::handle_llm_probe(state, req);
  };
  // Three kinds of refusal are told apart: 415 for a missing JSON content type, 400 for broken
  // syntax, and 422 for valid JSON whose members do not fit.
  EXPECT_EQ(call(R"({"apiBase":"x"})", false).status, 415);
  EXPECT_EQ(call("{").status, 400);
  // Written as raw text because a json object cannot hold the same member twice.
  auto dup = call(R"({"apiBase":"a","apiBase":"b"})");
  EXPECT_EQ(dup.status, 422);
  EXPECT_NE(dup.body.find("duplicate field `apiBase`"), std::string::npos) << dup.body;
  EXPECT_EQ(call(R"({"apiBase":5})").status, 422);
  // Unknown members are ignored.
  EXPECT_EQ(call(R"({"apiBase":" ","other":[1]})").body, R"({"error":"пустой apiBase","ok":false})");
}

// ---------------------------------------------------------------- POST /api/chats/{id}/llm/probe

class ChatProbeRoute : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the state, with the store opened below this home, goes
  // before it.
  qyx::testing::TempHome t;
  // The ids are deliberately out of order, since this route must return them as the endpoint lists
  // them.
  FakeLlm fake{script({{"data", {{{"id", "b"}}, {{"id", "a"}}}}})};
  api::AppState state;
  std::string chat_id;

  // Settings of the machine running the test must not reach the chat's resolution; the test of a
  // chat without a base depends on nothing being configured.
  void SetUp() override {
    for (const char* v : {"QYX_LLM_API_BASE", "QYX_LLM_API_KEY", "QYX_LLM_MODEL", "QYX_CONTEXT_SIZE", "QYX_DATA_DIR",
                          "QYX_TRACE_DIR"})
      t.env.unset(v);
    t.env.set("APPDATA", (t / "appdata").string());
    auto s = store::open_chat_store(t / "d");
    ASSERT_TRUE(s) << s.error();
    state.store = *s;
    chat_id = store::create_chat(*state.store, "c", "").value().id;
  }

  // The snapshot supplies the saved base and key, the profile name is what the answer reports.
  void give_chat(const json& snapshot, std::string profile) {
    auto c = store::update_chat(*state.store, chat_id, [&](store::Chat& chat) {
      chat.llm_snapshot = snapshot;
      chat.llm_profile = profile;
    });
    ASSERT_TRUE(c);
  }

  net::Response probe(const std::string& id, const json& body) {
    auto req = json_post("/api/chats/" + id + "/llm/probe", body.dump());
    // Filled in by hand because no router runs here to take the id from the path.
    req.path_params = {{"id", id}};
    return api::handle_probe_chat_llm(state, req);
  }
};

TEST_F(ChatProbeRoute, TheSavedKeyGoesOnlyToTheSavedBase) {
  ASSERT_TRUE(fake.ok());
  std::string saved = fake.base_url() + "/v1";
  give_chat({{"name", "local"}, {"apiBase", saved}, {"apiKey", "sk-saved"}, {"model", "m"}}, "local");
  std::string other = "http://127.1:" + std::to_string(fake.port()) + "/v1";  // the same fake, another base

  // A key of blanks counts as none given, so the saved one is used if the base still matches after
  // normalising. A real key from the form wins on either base and is sent untrimmed: " sk-form"
  // gives two blanks after Bearer.
  struct Case {
    const char* name;
    json body;
    const char* key_source;
    const char* auth;  // nullptr: no Authorization field
  } cases[] = {
      {"empty body", json::object(), "saved", "Bearer sk-saved"},
      {"same base", {{"apiBase", saved}}, "saved", "Bearer sk-saved"},
      {"same base once normalised", {{"apiBase", " " + fake.base_url() + "/ "}}, "saved", "Bearer sk-saved"},
      {"key of blanks", {{"apiKey", "   "}}, "saved", "Bearer sk-saved"},
      {"another base", {{"apiBase", other}}, "none", nullptr},
      {"another base, own key", {{"apiBase", other}, {"apiKey", " sk-form"}}, "form", "Bearer  sk-form"},
      {"own key", {{"apiKey", "sk-form"}}, "form", "Bearer sk-form"},
  };
  for (auto& c : cases) {
    // Forgets the previous case's requests, so that the single request checked below is this
    // case's own.
    fake.reset();
    auto r = probe(chat_id, c.body);
    ASSERT_EQ(r.status, 200) << c.name;
    // The answer names where the key came from, but must not contain the key.
    EXPECT_EQ(r.body.find("sk-saved"), std::string::npos) << c.name << ": " << r.body;
    json got = json::parse(r.body);
    EXPECT_EQ(got["ok"], true) << c.name << ": " << r.body;
    EXPECT_EQ(got["models"], json::array({"b", "a"})) << c.name;  // in the endpoint's order
    EXPECT_EQ(got["key_source"], c.key_source) << c.name;
    EXPECT_EQ(got["profile"], "local") << c.name;
    EXPECT_EQ(got["saved_api_base"], saved) << c.name;
    json reqs = fake.requests();
    // Only the models are listed; this route does not ask for properties.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    if (c.auth)
      EXPECT_EQ(reqs[0]["headers"]["authorization"], c.auth) << c.name;
    else
      EXPECT_FALSE(reqs[0]["headers"].contains("authorization")) << c.name;
  }
}

TEST_F(ChatProbeRoute, OutcomesOfTheListing) {
  ASSERT_TRUE(fake.ok());
  std::string saved = fake.base_url() + "/v1/";  // stored as typed; reported as stored
  give_chat({{"name", "p"}, {"apiBase", saved}, {"apiKey", "sk-saved"}}, "p");

  fake.set_script({{"routes", {{{"path", "/v1/models"}, {"status", 401}, {"body", "no"}}}}});
  auto r = probe(chat_id, json::object());
  std::string base = fake.base_url() + "/v1";
  EXPECT_EQ(r.body, R"({"api_base":")" + base + R"(","error":"HTTP 401 Unauthorized","key_source":"saved","ok":false,)" +
                        R"("profile":"p","saved_api_base":")" + saved + R"(","status":401,"url":")" + base + R"(/models"})");

  fake.set_script({{"routes", {{{"path", "/v1/models"}, {"body", "not json"}}}}});
  json got = json::parse(probe(chat_id, json::object()).body);
  // A 200 answer counts as reached even when its body cannot be read; the list is then empty.
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["models"], json::array());

  std::string dead = refused_base();
  got = json::parse(probe(chat_id, {{"apiBase", dead}}).body);
  EXPECT_EQ(got["ok"], false);
  // The dead base is not the saved one and the form brought no key, so none is used, and the
  // failure still says so.
  EXPECT_EQ(got["key_source"], "none");
  EXPECT_FALSE(got["error"].get<std::string>().empty());
}

TEST_F(ChatProbeRoute, RefusalsOfTheRouteItself) {
  EXPECT_EQ(probe("nochat", json::object()).body, R"({"error":"chat not found","ok":false})");
  // No snapshot, no profile, nothing configured: the chat has no base to probe.
  EXPECT_EQ(probe(chat_id, json::object()).body, R"({"error":"пустой apiBase","ok":false})");
  // A base from the form that normalises to nothing is refused as blank.
  EXPECT_EQ(probe(chat_id, {{"apiBase", " / "}}).body, R"({"error":"пустой apiBase","ok":false})");

  auto req = json_post("/api/chats/" + chat_id + "/llm/probe", R"({"apiKey":1})");
  req.path_params = {{"id", chat_id}};
  EXPECT_EQ(api::handle_probe_chat_llm(state, req).status, 422);
}
