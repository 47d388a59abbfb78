// What the updater's benchmarks share: a release server on loopback that streams package files
// from disk (so its own memory stays out of the figures) and serves a manifest signed by the
// build's test key, and a package file of pseudo-random bytes.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "common/core/base64.hpp"
#include "common/core/fs.hpp"
#include "common/net/http_server.hpp"
#include "tests/fixtures/build_paths.hpp"

namespace qyx::bench {

// Answers the manifest path from manifest_ and other paths from files_, both guarded by mutex_
// because publish() runs on the caller's thread. The route captures this, so the object must stay
// in place while the server runs.
class ReleaseFiles {
 public:
  explicit ReleaseFiles(fs::path scratch) : scratch_(std::move(scratch)) {
    auto router = std::make_shared<net::Router>();
    router->fallback([this](net::Request& req) {
      std::lock_guard lock(mutex_);
      if (req.path == "/download/stable.json") return net::Response::text(200, manifest_);
      auto it = files_.find(req.path);
      if (it == files_.end()) return net::Response::text(404, "");
      // The stream callback shares ownership of the open file, since it is used after the handler
      // has returned and released the lock.
      auto in = std::make_shared<std::ifstream>(it->second, std::ios::binary);
      net::Response r;
      r.stream = std::make_shared<net::BodyStream>([in](const net::BodyStream::Write& write) {
        // Each call sends at most 256 KiB, and gcount trims the last piece to what was really
        // read. A 1 MiB file gives four full chunks, then an empty read that returns false; a
        // refused write returns false too.
        std::string chunk(256 * 1024, '\0');
        in->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.resize(static_cast<std::size_t>(in->gcount()));
        return !chunk.empty() && write(chunk);
      });
      return r;
    });
    server_ = std::move(*net::Server::bind(router, "127.0.0.1", 0));
    server_->start();
  }
  // Stops the server before the members its handler uses are destroyed.
  ~ReleaseFiles() { server_->stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Serves `file` at `url_path` and publishes it as `version` with its SHA-256.
  void publish(const std::string& url_path, const fs::path& file, const std::string& version, const std::string& sha) {
    // Serialised once and kept as text: the signature covers these exact bytes, and the same
    // string is base64-encoded into the manifest below.
    const std::string payload =
        nlohmann::json{{"latest", {{"version", version}, {"sha256", sha}, {"download_url", url_path},
                                   {"size_bytes", fs::file_size(file)}}}}.dump();
    const fs::path in = scratch_ / "payload.bin", out = scratch_ / "sig.bin";
    (void)core::write_atomic(in, payload);
    const fs::path key = fs::path(qyx::testing::server_bin()).parent_path().parent_path() / "update-signing-key.pem";
    const std::string cmd = "openssl pkeyutl -sign -rawin -inkey '" + key.string() + "' -in '" + in.string() +
                            "' -out '" + out.string() + "'";
    // Without a signature there is no manifest to serve, so the whole benchmark process ends here.
    if (std::system(cmd.c_str()) != 0) std::abort();
    // Taken only after the slow signing step, and held over both updates, so a request sees the
    // new file and its manifest together.
    std::lock_guard lock(mutex_);
    files_[url_path] = file;
    manifest_ = nlohmann::json{{"schema", "qyx-update-v1"}, {"key_id", "qyx-release-v1"},
                               {"payload", core::base64_encode(payload)},
                               {"sig", core::base64_encode(core::read_file(out).value_or(""))}}.dump();
  }

 private:
  fs::path scratch_;
  std::mutex mutex_;
  std::string manifest_;
  std::map<std::string, fs::path> files_;
  std::unique_ptr<net::Server> server_;
};

// `mb` MB of pseudo-random bytes at `path`.
inline void write_random_file(const fs::path& path, std::size_t mb, unsigned seed) {
  // A fixed seed gives the same bytes on every run, while different seeds keep two files distinct.
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < mb; ++i) {
    // The generator yields 8 bytes at a time, so a 1 MiB chunk takes 131,072 steps and is filled
    // exactly.
    for (std::size_t j = 0; j + 8 <= chunk.size(); j += 8) {
      const std::uint64_t v = rng();
      std::memcpy(chunk.data() + j, &v, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

// Seconds `command` takes through the shell.
inline double shell_seconds(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  // A failing command gives -1 instead of a time. The measured time includes starting the shell.
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qyx::bench
