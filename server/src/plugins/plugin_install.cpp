#include "plugins/plugin_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "common/core/base64.hpp"
#include "common/core/digest.hpp"
#include "common/core/env.hpp"
#include "common/core/copy_dir.hpp"
#include "common/core/fs.hpp"
#include "common/core/os_error.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "common/platform/temp_files.hpp"
#include "hub/client_hub.hpp"
#include "plugins/daemons.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_state.hpp"
#include "plugins/plugin_utils.hpp"

namespace qyx::plugins {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string err(std::string s) { return s; }

bool signature_required() {
  const auto v = core::env_get("QYX_PLUGIN_REQUIRE_SIGNATURE");
  return v && (*v == "1" || core::iequals(*v, "true"));
}

std::expected<void, std::string> check_digest(std::string_view body, std::string_view expected) {
  const std::string_view want = core::trim(expected);
  if (want.empty()) return {};
  const std::string got = core::digest_hex(core::Digest::Sha256, body);
  if (want.size() != got.size() || !core::iequals(want, got)) return std::unexpected("sha256 mismatch: got " + got);
  return {};
}

std::expected<void, std::string> check_signature(std::string_view body, std::string_view signature) {
  const std::string_view sig_text = core::trim(signature);
  if (sig_text.empty()) {
    if (signature_required()) return std::unexpected(err("plugin signature required (QYX_PLUGIN_REQUIRE_SIGNATURE=1)"));
    return {};
  }
  const auto key_text = core::env_get("QYX_PLUGIN_PUBKEY");
  if (!key_text || !core::is_valid_utf8(*key_text)) return std::unexpected(err("QYX_PLUGIN_PUBKEY не задан"));
  auto key_bytes = core::base64_decode(core::trim(*key_text));
  if (!key_bytes) return std::unexpected("pubkey base64: " + key_bytes.error());
  auto key = pubkey_length_error(std::move(*key_bytes));
  if (!key) return std::unexpected(key.error());
  auto sig = signature_base64_error(core::base64_decode(sig_text));
  if (!sig) return std::unexpected(sig.error());
  if (auto v = core::ed25519_verify(*key, body, *sig); !v) {
    if (sig->size() != 64) return std::unexpected("signature: " + v.error());
    if (v.error() == "signature does not verify") return std::unexpected(err("plugin signature invalid"));
    return std::unexpected("pubkey: " + v.error());
  }
  return {};
}

// An entry name that stays inside the extraction folder: relative, no "..", no NUL.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  for (const auto& part : fs::path(std::string(name)))
    if (part == "..") return false;
  return true;
}

bool is_symlink_entry(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

std::expected<void, std::string> extract_zip(std::string_view body, const fs::path& root, const DownloadLimits& limits) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(body.data(), body.size(), 0, &zerr);
  if (!src) {
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return std::unexpected("zip: " + text);
  }
  zip_t* raw = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!raw) {
    zip_source_free(src);
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return std::unexpected("zip: " + text);
  }
  zip_error_fini(&zerr);
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(raw, &zip_discard);
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  if (n < 0 || static_cast<std::uint64_t>(n) > limits.entries)
    return std::unexpected("zip entry: более " + std::to_string(limits.entries) + " записей");
  std::uint64_t written = 0;
  std::vector<char> buf(8192);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    zip_file_t* zf = zip_fopen_index(za.get(), i, 0);
    if (!zf) return std::unexpected("zip entry: " + std::string(zip_strerror(za.get())));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zf, &zip_fclose);
    const char* cname = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    const std::string name = cname ? cname : "";
    if (!safe_entry_name(name) || is_symlink_entry(za.get(), i)) continue;
    const fs::path out = root / name;
    std::error_code ec;
    if (name.ends_with('/')) {
      fs::create_directories(out, ec);
      continue;
    }
    fs::create_directories(out.parent_path(), ec);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("extract " + out.string() + ": " + core::os_error_text(errno));
    std::unique_ptr<int, void (*)(int*)> guard(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    for (;;) {
      const zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) return std::unexpected(std::string(zip_file_strerror(zf)));
      if (got == 0) break;
      written += static_cast<std::uint64_t>(got);
      if (written > limits.extracted_bytes) return std::unexpected("zip entry: " + name + ": архив распаковывается слишком большим");
      for (zip_int64_t off = 0; off < got;) {
        const ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(got - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected("extract " + out.string() + ": " + core::os_error_text(errno));
        off += w;
      }
    }
  }
  return {};
}

std::expected<fs::path, std::string> find_manifest_dir(const fs::path& root) {
  std::error_code ec;
  if (fs::is_regular_file(root / "plugin.json", ec)) return root;
  std::vector<fs::path> subs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) subs.push_back(it->path());
  std::sort(subs.begin(), subs.end());
  for (const auto& d : subs)
    if (fs::is_regular_file(d / "plugin.json", ec)) return d;
  return std::unexpected(err("в архиве нет plugin.json"));
}

std::mutex& install_lock(const std::string& id) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(guard);
  auto& m = locks[id];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

json object_of(const std::map<std::string, std::string>& m) {
  json o = json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

json hub_outcome(const hub::HubDispatchPtr& hub, std::string_view kind, const json& args, std::stop_token stop) {
  if (!hub) return step_outcome_json(std::unexpected(std::string(hub::kNoClientText)));
  return step_outcome_json(hub->dispatch_job(kind, args, kInstallJobSecs, stop));
}

json mcp_add_args(const McpSpec& s) {
  return json{{"args", s.args},       {"command", s.command}, {"enabled", s.enabled.value_or(true)},
              {"env", object_of(s.env)}, {"headers", object_of(s.headers)}, {"name", s.name},
              {"transport", s.transport}, {"url", s.url}};
}

json local_tool_install_args(const std::vector<LocalToolSpec>& tools) {
  json files = json::array();
  for (const auto& t : tools)
    files.push_back({{"name", t.name},
                     {"tool",
                      {{"command", t.command},
                       {"cwd", t.cwd ? json(*t.cwd) : json(nullptr)},
                       {"description", t.description},
                       {"kind", t.kind},
                       {"name", t.name}}}});
  return json{{"files", std::move(files)}};
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

std::expected<std::optional<long>, std::string> start_installed_plugin_daemon(const Manifest& m, const fs::path& dir) {
  if (!m.daemon) return std::optional<long>{};
  auto pid = plugin_daemon_start(m, dir);
  if (!pid) return std::unexpected(pid.error());
  return std::optional<long>{static_cast<long>(*pid)};
}

std::expected<DownloadedBundle, std::string> download_plugin(std::string_view url, std::string_view sha256,
                                                             std::string_view signature, std::stop_token stop,
                                                             const DownloadLimits& limits) {
  const std::string u(url);
  net::ClientOptions opts;
  opts.body_limit = limits.body_bytes;
  opts.timeouts.total = limits.total;
  opts.follow_redirects = true;
  net::HttpClient client(opts);
  net::HttpRequest req;
  req.url = u;
  req.stop = stop;
  auto resp = client.send(req);
  if (!resp) {
    if (resp.error().kind == net::HttpError::Kind::TooLarge) return std::unexpected(err("download body: слишком большой архив"));
    return std::unexpected("download " + u + ": " + resp.error().text);
  }
  if (!resp->success()) {
    std::string reason(net::reason_phrase(resp->status));
    if (reason.empty()) reason = resp->reason;
    return std::unexpected("download " + u + ": HTTP " + std::to_string(resp->status) + (reason.empty() ? "" : " " + reason));
  }
  const std::string& body = resp->body;
  if (auto r = check_digest(body, sha256); !r) return std::unexpected(r.error());
  if (auto r = check_signature(body, signature); !r) return std::unexpected(r.error());
  auto root = platform::make_private_work_dir("qyx-plugin-");
  if (!root) return std::unexpected(root.error());
  auto extracted = extract_zip(body, *root, limits);
  if (!extracted) {
    remove_tree(*root);
    return std::unexpected(extracted.error());
  }
  auto dir = find_manifest_dir(*root);
  if (!dir) {
    remove_tree(*root);
    return std::unexpected(dir.error());
  }
  return DownloadedBundle{*root, *dir};
}

std::expected<json, std::string> install_plugin_bundle(const fs::path& dir, bool link, const hub::HubDispatchPtr& hub,
                                                       std::stop_token stop) {
  std::error_code ec;
  const fs::path src = fs::canonical(dir, ec);
  if (ec) return std::unexpected("bundle " + dir.string() + ": " + core::os_error_text(ec));
  auto manifest = load_plugin_manifest(src);
  if (!manifest) return std::unexpected(err("bundle: нет корректного plugin.json"));
  Manifest& m = *manifest;
  const fs::path dest = plugins_dir() / m.id;
  const fs::path dest_real = fs::weakly_canonical(dest, ec);
  // Deleting the destination first would delete the source, or copy the tree into itself.
  if (ec || core::path_is_within(src, dest_real) || core::path_is_within(dest_real, src))
    return std::unexpected("bundle " + dir.string() + ": источник и папка плагина пересекаются");
  append_plugin_audit("install", m.id, link ? "link" : "copy");

  std::lock_guard guard(install_lock(m.id));
  fs::remove_all(dest, ec);
  if (ec) return std::unexpected("старый bundle " + m.id + ": " + core::os_error_text(ec));
  if (auto r = core::ensure_dir(dest); !r) return std::unexpected(r.error());
  if (link) {
    if (auto r = core::write_atomic(dest / ".source", src.string()); !r)
      return std::unexpected("link " + m.id + ": " + r.error());
  } else {
    if (auto r = core::copy_dir_recursive(src, dest, core::CopyLinks::inside_source); !r) return std::unexpected(r.error());
    m.enabled = true;
    std::lock_guard mlock(detail::plugin_manifest_lock(m.id));
    if (auto r = core::write_atomic(dest / "plugin.json", render_plugin_manifest(m)); !r)
      return std::unexpected(manifest_write_error(m.id, r.error()));
  }
  if (auto r = update_active_plugins([&](std::vector<std::string>& ids) {
        if (std::find(ids.begin(), ids.end(), m.id) == ids.end()) ids.push_back(m.id);
      });
      !r)
    return std::unexpected(r.error());

  json mcp = json::array(), local = json::array(), daemon_pid = nullptr;
  // A linked bundle that is switched off stays off: nothing of it is registered or started.
  const bool live = !(link && m.enabled == false);
  if (live) {
    for (const auto& s : m.mcp)
      mcp.push_back({{"name", s.name}, {"result", hub_outcome(hub, "local_mcp_add", mcp_add_args(s), stop)}});
    if (!m.local_tools.empty())
      local.push_back(hub_outcome(hub, "local_tool_install", local_tool_install_args(m.local_tools), stop));
    if (m.daemon)
      if (auto pid = start_installed_plugin_daemon(m, link ? src : dest); pid && *pid) daemon_pid = **pid;
  }
  json tools = json::array();
  for (const auto& t : m.tools) tools.push_back(plugin_tool_name(m.id, t.name));
  for (const auto& t : m.local_tools) tools.push_back(plugin_tool_name(m.id, t.name));
  return json{{"daemon_pid", daemon_pid}, {"id", m.id},     {"link", link},           {"local_tools", local},
              {"mcp", mcp},               {"note", kInstallNote}, {"ok", true}, {"path", dest.string()},
              {"tools", tools}};
}

std::expected<json, std::string> install_plugin_from_url(std::string_view target, std::string_view sha256,
                                                         std::string_view signature, bool link,
                                                         const hub::HubDispatchPtr& hub, std::stop_token stop) {
  if (!target.starts_with("http://") && !target.starts_with("https://"))
    return install_plugin_bundle(fs::path(std::string(target)), link, hub, stop);
  auto got = download_plugin(target, sha256, signature, stop);
  if (!got) return std::unexpected(got.error());
  auto result = install_plugin_bundle(got->dir, false, hub, stop);
  remove_tree(got->root);
  return result;
}

}  // namespace qyx::plugins
