// A cancel ends each family of tools that waits within a second, and with it what the tool
// started: the hub's wait for a client job, an HTTP request, a PDF conversion, a plugin's
// child process and a converge command. One row a family, through the executor.
#include <signal.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "common/core/base64.hpp"
#include "hub/client_hub.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/pdf_maker.hpp"

namespace qyx::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScopedEnv;
using testing::ToolExec;

// The pid a script wrote to `file`, or 0 while it has not.
pid_t pid_in(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec) || fs::file_size(file, ec) == 0) return 0;
  return static_cast<pid_t>(std::atoi(testing::read_text(file).c_str()));
}
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie has ended too; only its reaping is left to its parent.
  const std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

struct CancelTable : ToolExec {
  testing::FakeLlm fake;
  testing::TempDir dir;
  ScopedEnv home{"QYX_HOME", nullptr};
  ScopedEnv data{"QYX_DATA_DIR", (dir / "data").c_str()};
  ScopedEnv allowed{"QYX_PLUGIN_ALLOWED_COMMANDS", nullptr};
  hub::ClientRegistryPtr reg = std::make_shared<hub::ClientRegistry>();
  fs::path pid_file = dir / "pid";

  CancelTable() {
    EXPECT_TRUE(fake.ok()) << fake.error();
    EXPECT_TRUE(fake.set_script(
        {{"routes",
          {{{"method", "GET"}, {"path", "/slow"}, {"delay", 30}, {"body", "late"}},
           {{"method", "GET"},
            {"path", "/doc.pdf"},
            {"body_base64", core::base64_encode(testing::make_pdf(1, "words"))},
            {"content_type", "application/pdf"}}}}}));
    // A pdftotext that waits: the conversion runs until it is ended.
    const auto sleeper = "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n";
    testing::write_text(dir / "bin" / "pdftotext", sleeper);
    fs::permissions(dir / "bin" / "pdftotext", fs::perms::owner_all);
    const auto plugin = dir / "data" / "plugins" / "slow";
    testing::write_text(plugin / "plugin.json",
                        json{{"id", "slow"},
                             {"name", "Slow"},
                             {"tools", {{{"name", "wait"}, {"command", "/bin/sh"}, {"args", {"{{plugin}}/wait.sh"}}}}}}
                            .dump());
    testing::write_text(plugin / "wait.sh", sleeper);
    const auto spec = dir / "proj" / ".qyx" / "spec" / "ready";
    testing::write_text(spec / "spec.md", "# Ready\n- [x] AC1\n");
    testing::write_text(spec / "plan.md", "# Plan\n");
    ctx.project_path = (dir / "proj").string();
  }
  // A client that takes no job and answers none, as the real hub sees it.
  hub::AgentClientPtr silent_client() {
    ctx.hub = std::make_shared<hub::ClientHub>(reg);
    return hub::register_poll(*reg, "silent", {});
  }
};

TEST_F(CancelTable, ACancelEndsEachWaitingToolWithinASecond) {
  hub::AgentClientPtr client;
  const auto job_waits = [&] { return client && client->load() == 1; };
  const auto job_given_up = [&] { return client->load() == 0; };
  const auto child_started = [&] { return pid_in(pid_file) > 0; };
  const auto child_gone = [&] { return process_gone(pid_in(pid_file)); };
  struct Row {
    const char* family;
    std::function<void()> setup;
    const char* tool;
    json args;
    std::function<bool()> started, ended;
  };
  const std::string base = fake.base_url();
  const Row rows[] = {
      {"hub job", [&] { client = silent_client(); }, "foo_bar", json::object(), job_waits, job_given_up},
      {"http", [] {}, "http_request", {{"url", base + "/slow"}},
       [&] { return fake.hits("GET", "/slow") == 1; }, [] { return true; }},
      {"pdf", [] {}, "web_fetch", {{"url", base + "/doc.pdf"}}, child_started, child_gone},
      {"plugin", [] {}, "plugin_slow__wait", json::object(), child_started, child_gone},
      {"converge", [&] { client = silent_client(); }, "spec_converge", {{"slug", "ready"}, {"commands", {"make"}}},
       job_waits, job_given_up},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.family);
    fs::remove(pid_file);
    row.setup();
    ScopedEnv path("PATH", ((dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")).c_str());
    std::stop_source stop;
    auto call = std::async(std::launch::async, [&] { return exec.dispatch_tool_call(row.tool, row.args.dump(), ctx, stop.get_token()); });
    ASSERT_TRUE(testing::poll_until(row.started, 20s)) << "never started";
    const auto t0 = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(call.get()) << "a stopped call answers nothing";
    EXPECT_TRUE(testing::poll_until(row.ended, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
}

}  // namespace
}  // namespace qyx::tools
