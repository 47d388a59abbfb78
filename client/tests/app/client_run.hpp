// The real qyx-client binary in a private folder of its own (so that what lies beside it,
// ports.json or qyx-server, is the test's), started with an environment pointed into that folder.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/proc/process.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path build_bin_dir() { return fs::path(qyx::testing::server_bin()).parent_path(); }

// A hard link when the folders share a file system, else a copy: /proc/self/exe then names the
// path inside the test's folder.
inline void install_program(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return pred();
}

class ClientRun {
 public:
  ClientRun() : ui_port(qyx::testing::free_port()) {
    install_program(build_bin_dir() / "qyx-client", bin_dir() / "qyx-client");
    env = qyx::testing::isolated_env(root(), qyx::testing::free_port());
    env.erase("QYX_PORT");
    env.erase("QYX_BIND");
    env.erase("QYX_HOME");
    env["QYX_UI_PORT"] = std::to_string(ui_port);
    env["QYX_NO_AUTOSTART"] = "1";
    // The pollers dial the server URL: a closed port, so that a test client never takes jobs
    // from a server someone else runs on the default port.
    env["QYX_SERVER_URL"] = "http://127.0.0.1:9";
    env["QYX_DOCUMENTS_DIR"] = documents().string();
    env["XDG_CONFIG_HOME"] = (root() / "config").string();
    env["TMPDIR"] = tmp().string();
    fs::create_directories(tmp());
  }
  const fs::path& root() const { return dir_.path(); }
  fs::path bin_dir() const { return root() / "bin"; }
  fs::path documents() const { return root() / "docs"; }
  fs::path tmp() const { return root() / "tmp"; }

  bool start() {
    proc::SpawnOptions so;
    so.argv = launcher;
    so.argv.push_back((bin_dir() / "qyx-client").string());
    so.env = env;
    auto c = proc::Child::spawn(so);
    if (!c) return false;
    child = std::move(*c);
    return true;
  }
  // Waits until standard error holds the text.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return child->wait_output([&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
                              limit);
  }
  // Waits until standard output holds the text: the two streams are read apart, so a line on
  // one says nothing of what the other has delivered yet.
  bool wait_out(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return child->wait_output([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                              limit);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) { return child->wait_for(limit); }
  std::string log() const { return child->err(); }
  std::string out() const { return child->out(); }

  int ui_port;
  std::map<std::string, std::string> env;
  std::vector<std::string> launcher;  // what runs the client, e.g. {"unshare", "-rn"}
  std::unique_ptr<proc::Child> child;

 private:
  qyx::testing::TempDir dir_;
};

// A program on a port in a child of the test: a Python HTTP server in an empty folder, or a
// script of the test's.
inline std::unique_ptr<proc::Child> start_python(const std::vector<std::string>& args, const fs::path& cwd,
                                                 const std::map<std::string, std::string>& extra_env = {}) {
  proc::SpawnOptions so;
  so.argv = args;
  so.cwd = cwd;
  auto env = proc::current_environment();
  for (const auto& [k, v] : extra_env) env[k] = v;
  so.env = env;
  auto c = proc::Child::spawn(so);
  return c ? std::move(*c) : nullptr;
}

inline bool port_listens(int port) { return !qyx::testing::port_is_free(port); }

}  // namespace qyx::client::testing
