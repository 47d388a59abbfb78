// The release server of the updater's tests (loopback, fixed answers by path, a request log)
// and a fixture that signs manifests with the build's test key and publishes them there.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/core/base64.hpp"
#include "common/core/digest.hpp"
#include "common/net/http_server.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "update/update_state.hpp"

namespace qyx::testing {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A release server on loopback: fixed answers by path, and the log of paths asked for.
class ReleaseServer {
 public:
  ReleaseServer() {
    auto router = std::make_shared<net::Router>();
    router->fallback([this](net::Request& req) {
      {
        // A held path answers once the hold is lifted (or the server closes).
        std::unique_lock wait_lock(slow_mutex_);
        if (held_ == req.path) {
          ++held_waiting_;
          slow_cv_.notify_all();
          slow_cv_.wait(wait_lock, [&] { return closing_ || held_ != req.path; });
        }
      }
      std::lock_guard lock(mutex_);
      log_.push_back(req.path + (req.query_string.empty() ? "" : "?" + req.query_string));
      if (req.path == "/slow/pkg.zip") {
        // A download that never ends: a first chunk, then a trickle until the peer leaves.
        net::Response r;
        r.stream = std::make_shared<net::BodyStream>([this](const net::BodyStream::Write& write) {
          if (!write(std::string(4096, 'z'))) return false;
          std::unique_lock wait_lock(slow_mutex_);
          slow_cv_.wait_for(wait_lock, std::chrono::milliseconds(50), [this] { return closing_; });
          return !closing_;
        });
        return r;
      }
      auto it = answers_.find(req.path);
      if (it == answers_.end()) return net::Response::text(404, "");
      net::Response r = net::Response::text(it->second.first, it->second.second);
      return r;
    });
    server_ = std::move(*net::Server::bind(router, "127.0.0.1", 0));
    server_->start();
  }
  ~ReleaseServer() {
    {
      std::lock_guard lock(slow_mutex_);
      closing_ = true;
    }
    slow_cv_.notify_all();
    server_->stop();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[path] = {status, std::move(body)};
  }
  // Requests for `path` wait from now on until release_hold().
  void hold(const std::string& path) {
    std::lock_guard lock(slow_mutex_);
    held_ = path;
    held_waiting_ = 0;
  }
  // Waits until a request waits at the hold.
  void wait_held() {
    std::unique_lock lock(slow_mutex_);
    slow_cv_.wait(lock, [this] { return held_waiting_ > 0; });
  }
  void release_hold() {
    {
      std::lock_guard lock(slow_mutex_);
      held_.clear();
    }
    slow_cv_.notify_all();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

 private:
  std::mutex mutex_;
  std::mutex slow_mutex_;
  std::condition_variable slow_cv_;
  bool closing_ = false;
  std::string held_;
  int held_waiting_ = 0;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> log_;
  std::unique_ptr<net::Server> server_;
};

struct UpdateFixture : ::testing::Test {
  TempHome t;
  ReleaseServer rel;
  const std::string package = "PK-package-bytes-0.3.61";
  const std::string package_sha = core::digest_hex(core::Digest::Sha256, package);

  void SetUp() override {
    t.env.set("QYX_PORTAL_URL", rel.base() + "/");
    t.env.set("TMPDIR", t.root().string());
    t.env.unset("QYX_DIAG_LOG");
    update::clear_update_status_for_tests();
  }
  void TearDown() override { update::clear_update_status_for_tests(); }

  // The signature of `payload` by the build's signing key, through the openssl CLI.
  std::string sign(const std::string& payload) {
    const fs::path in = t / "payload.bin", out = t / "sig.bin";
    write_text(in, payload);
    // The build keeps its signing key beside bin/.
    const fs::path key = fs::path(qyx::testing::server_bin()).parent_path().parent_path() / "update-signing-key.pem";
    const std::string cmd = "openssl pkeyutl -sign -rawin -inkey '" + key.string() + "' -in '" +
                            in.string() + "' -out '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_text(out);
  }
  json envelope(const std::string& payload) {
    return json{{"schema", "qyx-update-v1"}, {"key_id", "qyx-release-v1"},
                {"payload", core::base64_encode(payload)}, {"sig", core::base64_encode(sign(payload))}};
  }
  void publish(const json& latest) {
    rel.answer("/download/stable.json", 200, envelope(json{{"latest", latest}}.dump()).dump());
  }
  json release(const std::string& version = "0.3.61") {
    return json{{"version", version}, {"sha256", package_sha}, {"download_url", "/download/pkg-0.3.61.zip"},
                {"size_bytes", package.size()}, {"release_notes", "notes"}};
  }
  std::string log() const { return read_text(t / "h/data/logs/server.log"); }
  fs::path updates() const { return t / "h/updates"; }
};

}  // namespace qyx::testing
