/*
 * Finds the model's files in the cache or fetches them from the hub. Files named by refs/main come
 * first, then ones placed by hand, and only then is the network used. A download goes into blobs
 * under its content id, gets a link in the snapshot folder, and refs/main is written after all
 * links stand, so an interrupted run never makes it name a half-built snapshot.
 */
#include "embed/model_hub.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"

namespace qyx::embed {

using nlohmann::json;

namespace {

// The repository's files we keep: the two the engine needs, and the small ones beside them
// that the cache repair recognises.
constexpr std::string_view kRequiredFiles[] = {kModelOnnxFile, "tokenizer.json"};
// These may be absent from the hub's list, but once listed, a failed download of one fails the
// whole call.
constexpr std::string_view kOptionalFiles[] = {"config.json", "tokenizer_config.json", "special_tokens_map.json"};

// Trailing slashes go because callers append paths that begin with one; a blank variable counts as
// unset.
std::string hub_base() {
  auto v = core::env_get(kEmbedHubEnv);
  std::string base = v && !core::trim(*v).empty() ? std::string(core::trim(*v)) : std::string(kDefaultHubUrl);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

bool usable(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);  // follows links
  return !ec && n > 0;
}

// A revision or file name from the hub may name nothing outside its own folder.
bool safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  // Whole parts are compared, so "v1..2" passes while "a/../b" is refused.
  for (auto part : fs::path(name)) {
    if (part == ".." || part == ".") return false;
  }
  return name.find('\0') == std::string_view::npos;
}

struct Wanted {
  std::string name;
  std::string blob;    // content id: sha256 for large files, the git blob id otherwise
  bool lfs = false;
  // Limits the download, and for files outside LFS is also part of the hashed data.
  std::uint64_t size = 0;
};

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Two lower-case digits a byte, high half first (0x3f gives "3f"), since the result is compared as
// text with the hub's lower-case id.
std::string hex(const unsigned char* d, unsigned n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

// Downloads one file into blobs/<id>; the temporary is removed on any failure.
std::expected<void, std::string> fetch_blob(const net::HttpClient& http, const std::string& url, const Wanted& w,
                                            const fs::path& blob) {
  // Lies beside the blob, so the final rename stays within one folder and the blob's own name
  // never shows a partial file.
  fs::path tmp = blob;
  tmp += ".incomplete";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("cannot write " + tmp.string());
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), w.lfs ? EVP_sha256() : EVP_sha1(), nullptr);
  // A git blob id is the SHA-1 of "blob <size>", a NUL and the content. For 12 bytes the header is
  // "blob 12" plus the NUL that ends the string's buffer, 8 bytes in all.
  if (!w.lfs) {
    std::string head = "blob " + std::to_string(w.size);
    EVP_DigestUpdate(md.get(), head.data(), head.size() + 1);  // with its NUL
  }
  std::uint64_t got = 0;
  bool write_failed = false;
  net::HttpRequest req;
  req.url = url;
  req.timeouts.connect = std::chrono::seconds(30);
  req.timeouts.read = std::chrono::seconds(60);
  auto r = http.send_streamed(
      req, [](const net::HttpResponse& h) { return h.success(); },
      [&](std::string_view chunk) {
        got += chunk.size();
        // Stops as soon as the hub sends more than it announced; got keeps the excess, so the size
        // check below cannot pass either.
        if (got > w.size) return false;
        EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
        // write may take fewer bytes than it was given, so the rest is offered again.
        for (std::size_t off = 0; off < chunk.size();) {
          auto n = ::write(fd, chunk.data() + off, chunk.size() - off);
          if (n <= 0) {
            write_failed = true;
            return false;
          }
          off += static_cast<std::size_t>(n);
        }
        return true;
      });
  // Flushed before the rename, so that a crash does not leave the final name on data that never
  // reached the disk.
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::unexpected(w.name + ": " + why);
  };
  if (!r) return fail("download failed: " + r.error().text);
  if (!r->success()) return fail("hub answered " + std::to_string(r->status));
  if (write_failed || !synced) return fail("cannot write " + tmp.string());
  if (got != w.size) return fail("download incomplete: " + std::to_string(got) + " of " + std::to_string(w.size) + " bytes");
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(md.get(), d, &n);
  // Checked while the file still has its temporary name; a mismatch deletes it and no blob
  // appears.
  if (hex(d, n) != w.blob) return fail("checksum mismatch");
  std::error_code ec;
  fs::rename(tmp, blob, ec);
  if (ec) return fail("cannot rename " + tmp.string() + ": " + ec.message());
  return {};
}

}  // namespace

fs::path model_repo_dir(const fs::path& cache_dir) {
  std::string name = "models--" + std::string(kModelRepo);
  // "owner/repo" becomes "models--owner--repo". The search resumes at the replacement, which holds
  // no slash, so the loop ends.
  for (std::size_t i = 0; (i = name.find('/', i)) != std::string::npos;) name.replace(i, 1, "--");
  return cache_dir / name;
}

std::expected<ModelFiles, std::string> ensure_model_files(const fs::path& cache_dir) {
  fs::path repo = model_repo_dir(cache_dir);
  auto files_of = [&](const std::string& rev) {
    fs::path snap = repo / "snapshots" / rev;
    return ModelFiles{snap / std::string(kModelOnnxFile), snap / "tokenizer.json"};
  };
  if (auto ref = core::read_file(repo / "refs" / "main")) {
    std::string rev(core::trim(*ref));
    if (safe_relative(rev)) {
      auto f = files_of(rev);
      // Both files must be there and not empty; otherwise the search goes on and the snapshot may
      // be built anew.
      if (usable(f.model) && usable(f.tokenizer)) return f;
    }
  }
  // Files a user placed by hand straight in the cache folder: model.onnx (or onnx/model.onnx)
  // beside tokenizer.json.
  for (const fs::path& model : {cache_dir / "model.onnx", cache_dir / std::string(kModelOnnxFile)})
    if (usable(model) && usable(cache_dir / "tokenizer.json")) return ModelFiles{model, cache_dir / "tokenizer.json"};

  net::HttpClient http;
  std::string base = hub_base();
  net::HttpRequest info_req;
  info_req.url = base + "/api/models/" + std::string(kModelRepo) + "/revision/main?blobs=true";
  info_req.timeouts.connect = std::chrono::seconds(30);
  info_req.timeouts.total = std::chrono::seconds(60);
  auto info = http.send(info_req);
  if (!info) return std::unexpected("model hub: " + info.error().text);
  if (!info->success()) return std::unexpected("model hub answered " + std::to_string(info->status) + " for the model's files");
  // With exceptions off, a body that is not JSON gives a discarded value, caught by the next test.
  json doc = json::parse(info->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("sha") || !doc["sha"].is_string() ||
      !doc.contains("siblings") || !doc["siblings"].is_array())
    return std::unexpected("model hub: unreadable file list");
  std::string rev = doc["sha"].get<std::string>();
  // The revision becomes one folder name under snapshots and the content of refs/main, so it may
  // hold no slash, unlike file names, which may lie in a subfolder.
  if (!safe_relative(rev) || rev.find('/') != std::string::npos) return std::unexpected("model hub: bad revision");

  std::vector<Wanted> wanted;
  // Returns nothing both for a file that is not listed and for one without a well-formed id: 64
  // hex digits for LFS, 40 for the rest. A required file then ends the call, an optional one is
  // left out.
  auto find = [&](std::string_view name) -> std::optional<Wanted> {
    for (auto& s : doc["siblings"]) {
      if (!s.is_object() || s.value("rfilename", "") != name) continue;
      Wanted w{std::string(name), {}, false, 0};
      if (s.contains("lfs") && s["lfs"].is_object()) {
        w.lfs = true;
        w.blob = s["lfs"].value("sha256", "");
        w.size = s["lfs"].value("size", std::uint64_t{0});
        if (!core::is_lower_hex(w.blob, 64)) return std::nullopt;
      } else {
        w.blob = s.value("blobId", "");
        w.size = s.value("size", std::uint64_t{0});
        if (!core::is_lower_hex(w.blob, 40)) return std::nullopt;
      }
      return w;
    }
    return std::nullopt;
  };
  for (auto name : kRequiredFiles) {
    auto w = find(name);
    if (!w) return std::unexpected("model hub: no checksummed " + std::string(name) + " in " + std::string(kModelRepo));
    wanted.push_back(*w);
  }
  for (auto name : kOptionalFiles)
    if (auto w = find(name)) wanted.push_back(*w);

  fs::path blobs = repo / "blobs", snap = repo / "snapshots" / rev;
  if (auto r = core::ensure_dir(blobs); !r) return std::unexpected(r.error());
  for (auto& w : wanted) {
    fs::path blob = blobs / w.blob;
    std::error_code ec;
    auto have = fs::file_size(blob, ec);
    // A blob of the right size is kept without fetching it again, so a run after a failure
    // downloads just what is still lacking.
    if (ec || have != w.size) {
      auto r = fetch_blob(http, base + "/" + std::string(kModelRepo) + "/resolve/" + rev + "/" + w.name, w, blob);
      if (!r) return std::unexpected(r.error());
    }
    fs::path link = snap / w.name;
    if (auto r = core::ensure_dir(link.parent_path()); !r) return std::unexpected(r.error());
    // create_symlink fails on a name that exists, such as a dangling link from an earlier run.
    fs::remove(link, ec);
    // The target is relative, for example ../../../blobs/<id> from a subfolder of the snapshot, so
    // the links still hold when the cache folder is moved.
    fs::create_symlink(fs::relative(blob, link.parent_path()), link, ec);
    if (ec) return std::unexpected("cannot link " + link.string() + ": " + ec.message());
  }
  if (auto r = core::write_atomic(repo / "refs" / "main", rev, 0644); !r) return std::unexpected(r.error());
  return files_of(rev);
}

}  // namespace qyx::embed
