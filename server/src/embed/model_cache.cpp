/*
 * Locates, measures, imports, repairs and prunes the embedding model's cache folder. The folder
 * walks share one listing helper and one length helper, and a file counts as broken when its
 * length, read through links, is missing or 0. Repair matches the kind told by a broken file's
 * name with the kind told by a blob's first bytes. Dropping deletes the whole model folder, blobs
 * included, so repair has to run first for a damaged model to be saved.
 */
#include "embed/model_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/core/fs.hpp"

namespace qyx::embed {

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links
}

// The length of a file following links; nothing when its metadata cannot be read.
std::optional<std::uint64_t> file_len(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  // A dangling link ends here, whether the library reports an error or a file that does not exist,
  // and so counts as broken.
  if (ec || !fs::exists(st)) return std::nullopt;
  if (fs::is_directory(st)) return 0;
  auto n = fs::file_size(p, ec);
  if (ec) return 0;  // not a regular file: it adds nothing
  return n;
}

// Gathers the entries before the caller acts on them, so files can be deleted or linked without
// disturbing a running iteration. On a failure part way, the entries read so far are returned with
// ec set; import_cache_tree takes that as an error, the other callers use what they got.
std::vector<fs::directory_entry> list(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::directory_entry> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

void collect_broken(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  for (auto& e : list(dir, ec)) {
    if (is_dir(e.path())) {
      collect_broken(e.path(), out);
      continue;
    }
    auto n = file_len(e.path());
    if (!n || *n == 0) out.push_back(e.path());
  }
}

std::string read_head(const fs::path& p, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string buf(n, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(n));
  // A file shorter than n gives a shorter head, without the zero bytes the buffer was filled with.
  buf.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return buf;
}

}  // namespace

fs::path model_cache_dir() {
  auto v = core::env_get(kEmbedCacheEnv);
  if (v && !core::trim_unicode(*v).empty()) return fs::path(*v);
  return base::resolve_home_dir() / "models" / std::string(kEmbedEngineName);
}

bool model_cache_portable() {
  auto v = core::env_get(kEmbedCacheEnv);
  return !v || !core::is_valid_utf8(*v) || core::trim_unicode(*v).empty();
}

std::uint64_t dir_size_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  // A blob and a snapshot link to it both add their length: a blob of 90 MB with one link counts
  // as 180 MB.
  for (auto& e : list(dir, ec)) {
    if (is_dir(e.path())) {
      total += dir_size_bytes(e.path());
      continue;
    }
    if (auto n = file_len(e.path())) total += *n;
  }
  return total;
}

// Recurses folder by folder and stops at the first folder that fails. A file whose link cannot be
// made, for example across file systems, is passed over, so success does not mean that every file
// arrived.
std::expected<void, std::string> import_cache_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected("create " + target.string() + ": " + ec.message());
  auto entries = list(source, ec);
  if (ec) return std::unexpected("list " + source.string() + ": " + ec.message());
  for (auto& e : entries) {
    fs::path t = target / e.path().filename();
    if (is_dir(e.path())) {
      if (auto r = import_cache_tree(e.path(), t); !r) return r;
      continue;
    }
    auto n = file_len(e.path());
    std::error_code ex;
    // symlink_status looks at the link itself, so even a dangling link in the target counts as
    // present and is kept.
    if (!n || *n == 0 || fs::exists(fs::symlink_status(t, ex))) continue;
    // link(2) does not follow a symbolic source; the hub's snapshot links point at blobs, so
    // the link is made to what they name.
    std::error_code rc;
    fs::path real = fs::canonical(e.path(), rc);
    (void)::link((rc ? e.path() : real).c_str(), t.c_str());
  }
  return {};
}

std::vector<fs::path> legacy_cache_candidates(const fs::path& cwd, const fs::path& exe_dir) {
  std::vector<fs::path> bases;
  if (!cwd.empty()) bases.push_back(cwd);
  if (!exe_dir.empty()) {
    bases.push_back(exe_dir);
    // The root is its own parent, so the comparison ends the climb there.
    if (exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir) {
      fs::path parent = exe_dir.parent_path();
      bases.push_back(parent);
      if (parent.has_parent_path() && parent.parent_path() != parent) bases.push_back(parent.parent_path());
    }
  }
  std::vector<fs::path> out;
  for (auto& b : bases) {
    fs::path c = (b / std::string(kLegacyCacheDirName)).lexically_normal();
    // With /srv/app as current folder and /srv/app/bin as executable folder, the bases are
    // /srv/app, /srv/app/bin, /srv/app and /srv; the third is dropped here. Paths are compared as
    // text, so two names for one folder through a link both stay.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

std::vector<fs::path> collect_broken_files(const fs::path& dir) {
  std::vector<fs::path> out;
  collect_broken(dir, out);
  return out;
}

std::size_t count_broken_files(const fs::path& dir) { return collect_broken_files(dir).size(); }

ModelFileKind kind_of_name(std::string_view file_name) {
  std::string n = core::ascii_lower(file_name);
  if (n.ends_with(".onnx")) return ModelFileKind::Model;
  if (n == "config.json") return ModelFileKind::Config;
  if (n == "tokenizer_config.json") return ModelFileKind::TokenizerConfig;
  if (n == "special_tokens_map.json") return ModelFileKind::SpecialTokens;
  if (n == "tokenizer.json") return ModelFileKind::Tokenizer;
  return ModelFileKind::Other;
}

// The first test that matches decides, so their order matters: a head with both "tokenizer_class"
// and "mask_token" is a TokenizerConfig, not SpecialTokens. The head may end in the middle of a
// character, hence the lossy conversion.
ModelFileKind kind_of_content(std::string_view head) {
  if (!head.empty() && static_cast<unsigned char>(head[0]) == 0x08) return ModelFileKind::Model;
  std::string t = core::utf8_lossy(head);
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  if (has("\"architectures\"") || has("\"_name_or_path\"")) return ModelFileKind::Config;
  if (has("clean_up_tokenization_spaces") || has("\"tokenizer_class\"") || has("do_lower_case"))
    return ModelFileKind::TokenizerConfig;
  if (has("additional_special_tokens") || has("\"mask_token\"")) return ModelFileKind::SpecialTokens;
  if (has("\"truncation\"")) return ModelFileKind::Tokenizer;
  return ModelFileKind::Other;
}

std::size_t repair_model_snapshots(const fs::path& cache_dir) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto& e : list(cache_dir, ec)) {
    if (!is_dir(e.path()) || !e.path().filename().string().starts_with("models--")) continue;
    auto ref = core::read_file(e.path() / "refs" / "main");
    if (!ref) continue;
    // Only the revision named by refs/main is repaired; a model without that file is left as it
    // is.
    fs::path snap = e.path() / "snapshots" / std::string(core::trim_unicode(*ref));
    if (!is_dir(snap)) continue;
    std::vector<fs::path> blobs;
    std::error_code bec;
    for (auto& b : list(e.path() / "blobs", bec)) {
      if (b.path().filename().string().ends_with(".lock")) continue;
      auto n = file_len(b.path());
      if (n && *n > 0 && !is_dir(b.path())) blobs.push_back(b.path());
    }
    // Directory order is unspecified; sorting makes the same blob win on every run when several
    // are of one kind.
    std::sort(blobs.begin(), blobs.end());
    for (auto& broken : collect_broken_files(snap)) {
      auto kind = kind_of_name(broken.filename().string());
      for (auto it = blobs.begin(); it != blobs.end(); ++it) {
        if (kind_of_content(read_head(*it, 8192)) != kind) continue;
        // Copied first, because erase destroys the element. The blob leaves the list even if
        // linking fails, so no two broken files get the same one, and the loop must end afterwards
        // since its iterator is no longer valid.
        fs::path blob = *it;
        blobs.erase(it);
        std::error_code rm;
        // link(2) refuses a name that exists, so the broken file has to go first.
        fs::remove(broken, rm);
        if (::link(blob.c_str(), broken.c_str()) == 0) ++count;
        break;
      }
    }
  }
  return count;
}

std::size_t drop_incomplete_models(const fs::path& cache_dir) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto& e : list(cache_dir, ec)) {
    if (!is_dir(e.path()) || !e.path().filename().string().starts_with("models--")) continue;
    // A model folder without a readable snapshots folder shows no broken files and is kept.
    if (count_broken_files(e.path() / "snapshots") == 0) continue;
    std::error_code rm;
    fs::remove_all(e.path(), rm);
    if (!rm) ++count;
  }
  return count;
}

}  // namespace qyx::embed
