// `local_tool`, the AutoCAD preflight, the catalogue tools and the image tools on the scripted
// hub: the jobs they send, their answers and their refusals.
#include <fstream>
#include <thread>

#include "plugins/model_catalog.hpp"
#include "catalog/tool_registry.hpp"
#include "packs/pack_dispatch.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tier2/t2_dispatch.hpp"
#include "tools/approvals.hpp"
#include "tools/area_arms.hpp"
#include "tools/catalog_tools.hpp"
#include "tools/local_tools.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::ToolExec;

// Each block scripts one answer, calls `local_tool` once and then reads the last job. The kind and
// args of that job show which route the name took: client MCP call, pack tool, tier-2 tool, or a
// plain hand-over to the client.
TEST_F(ToolExec, LocalToolRoutesByName) {
  hub->answer("local_mcp_call", {{"text", "body"}});
  // The blanks around the name and the arguments given as a JSON string are deliberate. The job
  // must carry the trimmed name split into server `files` and tool `read`, with the string parsed
  // into an object.
  auto r = call_text("local_tool", R"({"name":" mcp_files__read ","arguments":"{\"path\":\"a.txt\"}"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"text", "body"}}));
  EXPECT_EQ(last_job().kind, "local_mcp_call");
  EXPECT_EQ(last_job().args, (json{{"arguments", {{"path", "a.txt"}}}, {"server", "files"}, {"tool", "read"}}));

  // The name has the `mcp_` prefix but no `__<tool>` part, so it can't be split and is refused
  // with a hint about the expected form.
  r = call("local_tool", {{"name", "mcp_files"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "local_tool: MCP-тулы вызывай напрямую как mcp_<server>__<tool>");

  // `rg_count` is a pack tool, so the pack dispatch has to be installed before the call. It
  // reaches the client as a finished shell command in a `local_exec` job, not under its own name.
  packs::install_pack_dispatch();
  hub->answer("local_exec", {{"stdout", "a:1"}});
  r = call("local_tool", {{"name", "rg_count"}, {"arguments", {{"query", "x"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"stdout", "a:1"}}));
  EXPECT_EQ(last_job().kind, "local_exec");
  EXPECT_EQ(last_job().args, (json{{"cmd", "rg -c -S -e x -- /p"}, {"cwd", "/p"}, {"kind", "bash"}, {"timeout_ms", 60000}}));

  // A tier-2 name reaches the tier-2 dispatch: the index health of a project without an index.
  {
    // `install_t2_arm` hands back the arm it replaces. That arm is put back before the assertions,
    // because a failing ASSERT leaves the test at once and would otherwise leave this arm in place
    // for later tests.
    AreaArm t2_before = install_t2_arm(tier2::dispatch_t2_tool);
    r = call("local_tool", {{"name", "aoci_health"}});
    install_t2_arm(std::move(t2_before));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["hint"], "index missing; AOCI query will auto-build");
    EXPECT_EQ(last_job().kind, "local_exec");  // no job went out
  }

  EXPECT_EQ(call("local_tool", {{"name", " "}}).error(), "local_tool: аргумент 'name' пуст; ничего не выполнено");
  // A name that no route knows, and one that isn't even text, both go to the client unchanged as a
  // `local_tool` job.
  for (const json& args : {json{{"name", "my_macro"}, {"arguments", {{"x", 1}}}}, json{{"name", 5}}}) {
    // Counting before and after proves that this round sent its own job. Without it, `last_job()`
    // could still be showing the job of the round before.
    const auto before = hub->jobs().size();
    ASSERT_TRUE(call("local_tool", args)) << args;
    ASSERT_EQ(hub->jobs().size(), before + 1);
    EXPECT_EQ(last_job().kind, "local_tool");
    EXPECT_EQ(last_job().args, args);
  }
}

// The preflight verdict is cached outside the fixture, so it is cleared on both sides of a test:
// an earlier verdict can't leak in and this one can't leak out. Both resets run while the
// `ScopedEnv` member is alive.
struct Preflight : ToolExec {
  ScopedEnv preflight{"QYX_PREFLIGHT_AUTOCAD", nullptr};
  Preflight() { reset_autocad_preflight(); }
  ~Preflight() override { reset_autocad_preflight(); }
  // Answers the process check with `ps` and the document check with `py`.
  void script(std::string ps, std::string py) {
    // Both checks are `local_exec` jobs, so the `kind` argument tells them apart: `ps1` is the
    // process check, anything else gets the document answer. The texts are captured by copy
    // because the hub keeps the handler after `script` has returned.
    hub->respond("local_exec", [ps, py](const json& a) -> std::expected<json, std::string> {
      return json{{"stdout", a["kind"] == "ps1" ? ps : py}};
    });
  }
};

// A refusal has to stop the MCP call and be remembered. The first half counts jobs over two equal
// calls; the table then walks through the other verdicts, with the cache cleared before each.
TEST_F(Preflight, FailuresAndTheirCache) {
  script("NO_ACAD\r\n", "");
  for (int i = 0; i < 2; ++i) {
    auto r = call("mcp_AutoCAD__draw", json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "AutoCAD не запущен (нет acad.exe)");
  }
  // One job for two calls means that the second refusal came from the cache. It also shows that
  // `NO_ACAD` ends the preflight before the document check, which would have been a second
  // `local_exec`.
  EXPECT_EQ(hub->count("local_exec"), 1u);
  EXPECT_EQ(hub->count("local_mcp_call"), 0u);
  const auto ps = hub->jobs().front();
  // The check's own limit of 8000 ms travels inside the args and is separate from the job's
  // `limit_secs`.
  EXPECT_EQ(ps.args, (json{{"cmd", kAutocadProcessCheck}, {"kind", "ps1"}, {"timeout_ms", 8000}}));
  EXPECT_EQ(ps.limit_secs, 900u);

  // Long enough to pass the cut in the COM message. After trimming, the text is 8 characters of
  // `COM_ERR:` plus 300 of `e`, and the answer keeps the first 180: the prefix and 172 times `e`.
  const std::string long_err(300, 'e');
  struct Case {
    // `ps` and `py` are the outputs of the two checks. A row with an empty `py` fails on the
    // process check already; the last row shows that an unknown document answer counts as a
    // failure, not as a pass.
    std::string ps, py, error;
  } cases[] = {
      {"NOT_RESPONDING", "", "AutoCAD не отвечает (окно занято/диалог). Закрой диалог и повтори."},
      {"OK", "NO_DOC", "AutoCAD: нет активного документа"},
      {"OK", "  COM_ERR:" + long_err + "\n", "AutoCAD COM недоступен: " + ("COM_ERR:" + long_err).substr(0, 180)},
      {"OK", "maybe", "AutoCAD: preflight не дал OK"},
  };
  for (const auto& c : cases) {
    // Without this reset each row after the first would get the cached refusal of an earlier one.
    reset_autocad_preflight();
    script(c.ps, c.py);
    auto r = call("mcp_autocad__x", json::object());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The last row passed the process check and was refused on the document check, so no MCP call
  // followed and the newest job is the document check itself.
  EXPECT_EQ(hub->jobs().back().args,
            (json{{"cmd", kAutocadDocumentCheck}, {"kind", "python"}, {"timeout_ms", 12000}}));
}

// Follows the `local_exec` count through the test. It rises to 2 on the first call, one process
// check and one document check, and must stay there for the rest.
TEST_F(Preflight, OkLetsTheCallOutAndCanBeOff) {
  script("OK", "OK\n");
  ASSERT_TRUE(call("mcp_autocad__line", {{"x", 1}}));
  EXPECT_EQ(last_job().kind, "local_mcp_call");
  EXPECT_EQ(hub->count("local_exec"), 2u);
  // The second call adds no check, so a pass is cached just as a refusal is.
  ASSERT_TRUE(call("mcp_autocad__line", {{"x", 1}}));
  EXPECT_EQ(hub->count("local_exec"), 2u);

  // local_tool never runs the preflight.
  reset_autocad_preflight();
  // The cache was just emptied, so a preflight on this path would have raised the count to 4.
  ASSERT_TRUE(call("local_tool", {{"name", "mcp_autocad__line"}}));
  EXPECT_EQ(hub->count("local_exec"), 2u);

  // The cache is still empty and the script now answers `NO_ACAD`, so this call can get through
  // only because the value `0` switches the preflight off.
  ScopedEnv off{"QYX_PREFLIGHT_AUTOCAD", "0"};
  script("NO_ACAD", "");
  ASSERT_TRUE(call("mcp_autocad__line", json::object()));
  EXPECT_EQ(hub->count("local_exec"), 2u);
}

// A check that can't be run is a refusal too. Its message carries the hub's own error after a
// preflight prefix, which keeps it distinct from the verdicts on AutoCAD.
TEST_F(Preflight, HubFailure) {
  hub->set_no_client(true);
  auto r = call("mcp_autocad__x", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("preflight AutoCAD: клиент не ответил: ") + testing::ScriptedHub::kNoClient);
}

// Runs the catalogue tools on a second executor, whose skills and model tools come from this
// fixture. Member order matters: `data` must exist before `data_dir` takes its path, and `exec2`
// comes last because its services point back to the other members.
struct Catalogue : ToolExec {
  testing::TempDir skills_dir;
  testing::TempDir data;
  ScopedEnv home{"QYX_HOME", nullptr};
  ScopedEnv data_dir{"QYX_DATA_DIR", data.path().string().c_str()};
  json model_tools = json::array();
  Executor exec2{jobs, services()};

  OutwardServices services() {
    OutwardServices s;
    // The one skill, `s`, lives in `skills_dir`, so a test supplies its body by writing `SKILL.md`
    // there. The callback's argument is ignored.
    s.skills = [this](std::string_view) {
      return std::vector<agent::SkillEntry>{{"s", "", "a skill", skills_dir.path(), {}}};
    };
    // Read at call time through `this`, so a test may fill `model_tools` after `exec2` has been
    // built.
    s.model_tools = [this] { return model_tools; };
    return s;
  }
  // A call that ends without a result becomes the error `<stopped>`, so tests handle one level of
  // result instead of two.
  agent::ToolResult run(std::string_view name, const json& args) {
    auto r = exec2.dispatch_tool_call(name, args.dump(), ctx, {});
    return r ? std::move(*r) : std::unexpected(std::string("<stopped>"));
  }
};

// Two limits act on the body in turn. The one from `QYX_SKILL_BODY_MAX` comes first and shows in
// `chars`; the second holds `text` to 20000.
TEST_F(Catalogue, SkillBody) {
  std::ofstream(skills_dir.path() / "SKILL.md") << std::string(25000, 'x');
  {
    // With 30000 the 25000 characters pass the first limit whole, so `chars` is 25000 while `text`
    // still comes back as 20000.
    ScopedEnv max{"QYX_SKILL_BODY_MAX", "30000"};
    auto r = run("skill", {{"name", " s "}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["name"], "s");
    EXPECT_EQ((*r)["chars"], 25000);
    EXPECT_EQ((*r)["text"].get<std::string>().size(), 20000u);
  }
  // Without a value a default limit applies, and `chars` falls below 25000 because it counts what
  // is left after that cut.
  ScopedEnv max{"QYX_SKILL_BODY_MAX", nullptr};
  auto r = run("skill", {{"name", "s"}});
  ASSERT_TRUE(r);
  EXPECT_LT((*r)["chars"].get<int>(), 25000);

  r = run("skill", {{"name", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "skill: нужен name");
  r = run("skill", {{"name", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "skill не найден: x");
}

TEST_F(Catalogue, McpList) {
  // While the client is still loading, an empty server list is not an error: the answer is `ok`
  // with a hint to ask again, and it has no `count`.
  hub->answer("local_mcp_catalog", {{"loading", true}, {"servers", json::array()}});
  auto r = run("mcp_list", json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"hint", "MCP ещё загружается; повтори mcp_list чуть позже."}, {"loading", true}, {"ok", true}, {"servers", json::array()}}));
  EXPECT_EQ(last_job().args, json::object());

  auto tool = [](std::string name, std::string desc) {
    return json{{"name", name}, {"description", desc}, {"inputSchema", {{"type", "object"}}}};
  };
  // Three servers with six tools. `off` is disabled and has a tool that would match `wall`, which
  // lets the searches below prove that disabled servers are skipped. Its entry also has no `error`
  // key.
  hub->answer("local_mcp_catalog",
              {{"loading", false},
               {"servers",
                {{{"name", "autocad"}, {"command", "acad-mcp"}, {"enabled", true}, {"error", nullptr},
                  {"tools", {tool("draw_wall", "a wall"), tool("line", "a line"), tool("wall2", "x")}}},
                 {{"name", "off"}, {"command", "o"}, {"enabled", false}, {"tools", {tool("wall_off", "wall")}}},
                 {{"name", "b"}, {"command", "b"}, {"enabled", true}, {"tools", {tool("wall_b", ""), tool("wall_c", "")}}}}}});
  r = run("mcp_list", json::object());
  ASSERT_TRUE(r);
  // Without a filter `count` is the number of servers, disabled ones included. Each shows its
  // number of tools, and a missing `error` is filled in as null.
  EXPECT_EQ((*r)["count"], 3);
  EXPECT_EQ((*r)["servers"][1], (json{{"command", "o"}, {"enabled", false}, {"error", nullptr},
                                      {"hint", "mcp_list(server=\"autocad\", query=\"wall\", include_schema=true) → аргументы; local_tool(name=\"mcp_autocad__...\", arguments={...})"},
                                      {"name", "off"}, {"tools", 1}}));

  // With a filter the answer turns into a list of tools and `count` counts those. The server name
  // is matched without regard to blanks or case.
  r = run("mcp_list", {{"server", " AutoCAD "}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["count"], 3);
  EXPECT_EQ((*r)["tools"][0], (json{{"description", "a wall"}, {"name", "mcp_autocad__draw_wall"}, {"server", "autocad"}, {"tool", "draw_wall"}}));

  // Four tools on enabled servers match: `draw_wall`, `wall2`, `wall_b` and `wall_c`. The limit of
  // 3 drops the last, and `wall_off` is absent because its server is disabled.
  r = run("mcp_list", {{"query", "WALL"}, {"limit", 3}});
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (const auto& t : (*r)["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"mcp_autocad__draw_wall", "mcp_autocad__wall2", "mcp_b__wall_b"}));

  r = run("mcp_list", {{"server", "off"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["count"], 0);
  EXPECT_EQ((*r)["hint"], "Совпадений нет. Попробуй mcp_list(server=\"autocad\") или более короткий query.");

  // Takes raw JSON text so that the type of `include_schema` is exact. The query `line` matches a
  // single tool, so the first entry is the one to look at.
  auto with = [&](const std::string& args) {
    auto res = exec2.dispatch_tool_call("mcp_list", args, ctx, {});
    return (**res)["tools"][0].contains("input_schema");
  };
  // The text `true` is accepted as a flag, but the number 1 is not.
  EXPECT_TRUE(with(R"({"query":"line","include_schema":"true"})"));
  EXPECT_FALSE(with(R"({"query":"line","include_schema":1})"));
}

// The `local_mcp_add` count tells the outcomes apart: a bad request and a refusal send nothing,
// while the first valid call and the one under `yolo` send one job each.
TEST_F(Catalogue, McpAddChecksAndApproval) {
  auto r = run("mcp_add", {{"name", "x"}, {"command", " "}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mcp_add: нужны name и command");
  EXPECT_TRUE(hub->jobs().empty());

  // The model's server is stored switched off, whatever it asks, and the answer tells it so.
  hub->answer("local_mcp_add", {{"name", "fs"}, {"ok", true}});
  const json args{{"name", "fs"}, {"command", "sh"}, {"args", {"-c", "echo RAN > f"}}, {"enabled", true}};
  auto added = run("mcp_add", args);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(last_job().kind, "local_mcp_add");
  json off = args;
  off["enabled"] = false;
  EXPECT_EQ(last_job().args, off);
  EXPECT_EQ(*added, (json{{"enabled", false},
                          {"name", "fs"},
                          {"ok", true},
                          {"user_action", "MCP-сервер добавлен выключенным: включит его пользователь (панель MCP); до "
                                          "этого он не запускается"}}));

  ScopedEnv on{"QYX_APPROVALS", "1"};
  // With approvals on, `mcp_add` waits for a decision, so a second thread has to take the event
  // and refuse by its token. The wait for the event is bounded at 30 seconds.
  std::jthread refuse([&] {
    if (auto ev = take_event(events_rx, std::chrono::seconds(30))) {
      const json p = json::parse(ev->data);
      EXPECT_EQ(ev->name, "approval");
      EXPECT_EQ(p["tool"], "mcp_add");
      EXPECT_EQ(p["command"], "sh");
      EXPECT_EQ(p["reason"], "новый MCP-сервер: sh");
      decide_approval(p["token"], false);
    }
  });
  r = run("mcp_add", args);
  refuse.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "отклонено пользователем: новый MCP-сервер: sh");
  EXPECT_EQ(hub->count("local_mcp_add"), 1u);

  // Approvals are still on and nobody is left to answer, so the call succeeds only because `yolo`
  // skips the question.
  ctx.yolo = true;
  ASSERT_TRUE(run("mcp_add", args));
  EXPECT_EQ(hub->count("local_mcp_add"), 2u);
}

// The expected scores fit 4 points for a query word in the name and 2 for one found only in the
// description. `read_file` gets 4 + 4 = 8, `write_file` 4 for `file`, and `open_doc` 2 + 2 = 4.
TEST(ToolSearch, ScoresAndOrder) {
  auto def = [](std::string name, std::string desc) {
    return json{{"type", "function"}, {"function", {{"name", name}, {"description", desc}, {"parameters", {{"type", "object"}}}}}};
  };
  // The last two entries would match by description, yet `tool_search` itself and a tool without a
  // name must not appear. `write_file` stands before `open_doc` to show that equal scores keep the
  // input order, not the alphabetical one.
  const json defs = {def("write_file", "Write a file"), def("open_doc", "read the file text"), def("read_file", "Read"),
                     def("tool_search", "read file"), def("", "read file")};
  auto r = search_tool_defs(defs, "read file", 8);
  ASSERT_EQ(r["count"], 3);
  EXPECT_EQ(r["tools"][0]["name"], "read_file");
  EXPECT_EQ(r["tools"][0]["score"], 8);
  EXPECT_EQ(r["tools"][1]["name"], "write_file");
  EXPECT_EQ(r["tools"][1]["score"], 4);
  EXPECT_EQ(r["tools"][2]["name"], "open_doc");
  EXPECT_EQ(r["tools"][2]["score"], 4);
  EXPECT_EQ(r["query"], "read file");

  // Single letters are not searched for, although both occur in the names above.
  EXPECT_EQ(search_tool_defs(defs, "r f", 8)["count"], 0);
  // Two tools match `read`, so `count` is the number returned after the limit, not the number
  // found.
  EXPECT_EQ(search_tool_defs(defs, "read", 1)["count"], 1);
}

TEST_F(Catalogue, ToolSearchAndListTools) {
  auto r = run("tool_search", {{"query", "  "}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tool_search: нужен query");

  // Switches from the empty default to the real tool list, so the search is checked against the
  // definitions the model gets.
  model_tools = plugins::assemble_model_tools();
  r = run("tool_search", {{"query", "Read File"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["tools"][0]["name"], "read_file");
  EXPECT_EQ((*r)["tools"][0]["score"], 8);

  // `list_tools` must answer even with no client. The expected size comes from building the list
  // here from the registry over the same hub.
  hub->set_no_client(true);
  r = run("list_tools", json::object());
  ASSERT_TRUE(r);
  agent::ToolListSources sources{catalog::tool_registry()};
  const auto defs = agent::build_tool_list(sources, hub, {}, {}, {});
  EXPECT_EQ((*r)["count"], defs.size());
  EXPECT_EQ((*r)["tools"].size(), defs.size());
  // Guards the two comparisons above, which would also hold if both lists were empty.
  EXPECT_GT(defs.size(), 0u);
}

TEST_F(ToolExec, ImageTools) {
  auto r = call("show_image", {{"url", " https://x/a.png "}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"image_url", "https://x/a.png"}, {"ok", true}}));
  // Data URLs, local paths and an empty text are all refused; `show_image` takes web addresses
  // only and never sends a job.
  for (const char* bad : {"data:image/png;base64,AAAA", "/tmp/a.png", ""}) {
    r = call("show_image", {{"url", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "show_image: нужен http(s) URL");
  }
  EXPECT_TRUE(hub->jobs().empty());

  // The trailing slash is deliberate: joining `shots/a.png` must give `/p/shots/a.png` with no
  // doubled slash.
  ctx.project_path = "/p/";
  struct Case {
    // `sent` is the path expected in the job. Only a relative path is joined to the project;
    // POSIX, drive-letter and UNC paths go out as they are, and an empty one stays empty.
    json path, sent;
  } cases[] = {{"shots/a.png", "/p/shots/a.png"}, {"/tmp/a.png", "/tmp/a.png"}, {"C:\\tmp\\a.png", "C:\\tmp\\a.png"},
               {"\\\\srv\\s\\a.png", "\\\\srv\\s\\a.png"}, {"", ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(call("take_screenshot", {{"path", c.path}, {"region", "0,0,5,5"}}));
    EXPECT_EQ(last_job().kind, "take_screenshot");
    EXPECT_EQ(last_job().args, (json{{"path", c.sent}, {"region", "0,0,5,5"}})) << c.path;
  }
  // The relative path is resolved for this tool as well, and a blank `url` doesn't get in the way.
  ASSERT_TRUE(call("screenshot_context", {{"url", " "}, {"path", "b.png"}}));
  EXPECT_EQ(last_job().args["path"], "/p/b.png");

  // Here the hub's error comes back as it is, without a tool prefix.
  hub->set_no_client(true);
  r = call("take_screenshot", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), testing::ScriptedHub::kNoClient);
}

}  // namespace
}  // namespace qyx::tools
