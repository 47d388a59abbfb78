/*
 * Installs plugin bundles from a folder or an archive link, sets them up on the desktop client and
 * takes them down again. A link passes the refusal rules, is downloaded, checked and unpacked into
 * a temporary folder, and then follows the same path as a local folder: staged beside the
 * installed version, swapped in by renames, recorded, and set up through hub jobs and the daemon.
 * The folder names left on disk are the only record of an unfinished swap, and
 * recover_plugin_installs reads them to complete or undo it. Work on one plugin id is serialized
 * by its install_lock.
 */
#include "plugins/plugin_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/diag_log.hpp"
#include "common/core/base64.hpp"
#include "common/core/digest.hpp"
#include "common/core/env.hpp"
#include "common/core/fault_points.hpp"
#include "common/core/copy_dir.hpp"
#include "common/core/fs.hpp"
#include "common/core/signature.hpp"
#include "common/core/os_error.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "common/platform/temp_files.hpp"
#include "hub/client_hub.hpp"
#include "plugins/daemons.hpp"
#include "plugins/left_takedowns.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_state.hpp"
#include "plugins/plugin_utils.hpp"

namespace qyx::plugins {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string err(std::string s) { return s; }

constexpr const char* kSignatureRequired =
    "нужна подпись плагина (QYX_PLUGIN_REQUIRE_SIGNATURE=1): передайте signature — подпись Ed25519 архива "
    "в base64, проверяемую ключом QYX_PLUGIN_PUBKEY";
constexpr const char* kSwitchOnByUser =
    "установлен выключенным: включит его пользователь (панель «Плагины» или кнопка на этой карточке); до "
    "этого его локальные инструменты не установлены, MCP-серверы выключены, daemon не запущен";
constexpr const char* kModelLinkRefused =
    "архив плагина по ссылке без sha256 и без подписи — это непроверенный код: установить его можно только "
    "с подтверждением пользователя (панель «Плагины», установка по ссылке); передайте sha256 или signature";
constexpr const char* kVerificationRequired =
    "архив плагина по ссылке — это код, который будет запущен: передайте sha256 (SHA-256 архива, 64 hex), "
    "signature (подпись Ed25519 в base64, ключ QYX_PLUGIN_PUBKEY) или allow_unsigned: true — согласие "
    "установить без проверки";

// Read from the environment on each call. "1" and "true" in any letter case switch it on; an unset
// variable or another value such as "yes" does not.
bool signature_required() {
  const auto v = core::env_get("QYX_PLUGIN_REQUIRE_SIGNATURE");
  return v && (*v == "1" || core::iequals(*v, "true"));
}

// A blank `expected` passes, since the digest is optional at this point; whether one had to be
// given is decided earlier, by link_install_refusal. Letter case and surrounding spaces do not
// matter.
std::expected<void, std::string> check_digest(std::string_view body, std::string_view expected) {
  const std::string_view want = core::trim(expected);
  if (want.empty()) return {};
  const std::string got = core::digest_hex(core::Digest::Sha256, body);
  if (want.size() != got.size() || !core::iequals(want, got)) return std::unexpected("sha256 mismatch: got " + got);
  return {};
}

// A blank signature fails only when signatures are required. One that was given is verified in
// either case, so a bad signature refuses the archive even where none was needed.
std::expected<void, std::string> check_signature(std::string_view body, std::string_view signature) {
  const std::string_view sig_text = core::trim(signature);
  if (sig_text.empty()) {
    if (signature_required()) return std::unexpected(err(kSignatureRequired));
    return {};
  }
  const auto key_text = core::env_get("QYX_PLUGIN_PUBKEY");
  if (!key_text || !core::is_valid_utf8(*key_text)) return std::unexpected(err("QYX_PLUGIN_PUBKEY не задан"));
  auto v = core::verify_detached_signature(core::trim(*key_text), body, sig_text);
  if (v) return {};
  switch (v.error().fault) {
    case core::SignatureFault::key_encoding: return std::unexpected("pubkey base64: " + v.error().detail);
    case core::SignatureFault::key_length: return std::unexpected(std::string("pubkey: нужно 32 байта"));
    case core::SignatureFault::signature_encoding: return std::unexpected("signature base64: " + v.error().detail);
    case core::SignatureFault::signature_length: return std::unexpected("signature: " + v.error().detail);
    case core::SignatureFault::mismatch: return std::unexpected(err("plugin signature invalid"));
    // Has no text of its own: it leaves the switch for the general "pubkey" message below.
    case core::SignatureFault::verifier: break;
  }
  return std::unexpected("pubkey: " + v.error().detail);
}

// An entry name that stays inside the extraction folder: relative, no "..", no NUL.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  // Refused outright, because on this platform a backslash is an ordinary character and "..\\x"
  // would pass the component check below as one harmless-looking name.
  if (name.find('\\') != std::string_view::npos) return false;
  // Compared by whole path component: "a/../b" is refused while "a..b/c" passes.
  for (const auto& part : fs::path(std::string(name)))
    if (part == "..") return false;
  return true;
}

bool is_symlink_entry(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  // Archives made on Unix keep the file mode in the upper 16 bits. For a link of mode 0120777 the
  // attribute is 0xA1FF0000; shifted it is 0xA1FF, and masked with S_IFMT it is 0xA000, which is
  // S_IFLNK.
  return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

// Unpacks entry by entry and stops at the first error, leaving what was already written in `root`;
// the caller owns that folder and removes it.
std::expected<void, std::string> extract_zip(std::string_view body, const fs::path& root, const DownloadLimits& limits) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The zero tells libzip not to free the buffer. It reads `body` in place, so the bytes must
  // outlive the archive handle.
  zip_source_t* src = zip_source_buffer_create(body.data(), body.size(), 0, &zerr);
  if (!src) {
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return std::unexpected("zip: " + text);
  }
  zip_t* raw = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!raw) {
    // The archive takes over the source only when the open succeeds; after a failure it still has
    // to be freed here.
    zip_source_free(src);
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return std::unexpected("zip: " + text);
  }
  zip_error_fini(&zerr);
  // Closed by discarding, as nothing is ever written back. Each entry's handle is declared inside
  // the loop and so is closed before the archive.
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(raw, &zip_discard);
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  if (n < 0 || static_cast<std::uint64_t>(n) > limits.entries)
    return std::unexpected("zip entry: более " + std::to_string(limits.entries) + " записей");
  // A running total over all entries, counted from bytes actually unpacked rather than from the
  // sizes the archive declares.
  std::uint64_t written = 0;
  std::vector<char> buf(8192);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    zip_file_t* zf = zip_fopen_index(za.get(), i, 0);
    if (!zf) return std::unexpected("zip entry: " + std::string(zip_strerror(za.get())));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zf, &zip_fclose);
    const char* cname = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    const std::string name = cname ? cname : "";
    // Such an entry is passed over and the rest is still unpacked; it does not fail the install.
    if (!safe_entry_name(name) || is_symlink_entry(za.get(), i)) continue;
    const fs::path out = root / name;
    std::error_code ec;
    if (name.ends_with('/')) {
      fs::create_directories(out, ec);
      continue;
    }
    fs::create_directories(out.parent_path(), ec);
    // A repeated name overwrites the earlier file. O_NOFOLLOW refuses a link as the last
    // component, and mode 0600 means that execute bits from the archive are not carried over.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("extract " + out.string() + ": " + core::os_error_text(errno));
    // Closes the descriptor on every way out of this pass, including the error returns in the read
    // loop.
    std::unique_ptr<int, void (*)(int*)> guard(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    for (;;) {
      const zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) return std::unexpected(std::string(zip_file_strerror(zf)));
      if (got == 0) break;
      written += static_cast<std::uint64_t>(got);
      // Tested before the block is written, so the bytes on disk never exceed the limit.
      if (written > limits.extracted_bytes) return std::unexpected("zip entry: " + name + ": архив распаковывается слишком большим");
      // A write may take only part of the block; the offset moves by what was taken and the rest
      // is tried again.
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

// Accepts a bundle at the top of the archive or one folder down, the usual shape when a folder was
// packed as a whole. Deeper levels are not searched.
std::expected<fs::path, std::string> find_manifest_dir(const fs::path& root) {
  std::error_code ec;
  if (fs::is_regular_file(root / "plugin.json", ec)) return root;
  std::vector<fs::path> subs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) subs.push_back(it->path());
  // Directory order is unspecified; sorting makes the choice repeatable, so with manifests in both
  // "a" and "b" the one in "a" is taken.
  std::sort(subs.begin(), subs.end());
  for (const auto& d : subs)
    if (fs::is_regular_file(d / "plugin.json", ec)) return d;
  return std::unexpected(err("в архиве нет plugin.json"));
}

// One mutex per id, created on first use and never removed, so the reference stays valid after
// `guard` is released. The mutex is not recursive: a function that takes it must not be called by
// one already holding it for the same id.
std::mutex& install_lock(const std::string& id) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(guard);
  auto& m = locks[id];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// An empty map becomes `{}`, not null, because the object is created up front.
json object_of(const std::map<std::string, std::string>& m) {
  json o = json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Without a hub the outcome has the same form as a failed dispatch, so callers judge both with
// job_done.
json hub_outcome(const hub::HubDispatchPtr& hub, std::string_view kind, const json& args, std::stop_token stop) {
  if (!hub) return step_outcome_json(std::unexpected(std::string(hub::kNoClientText)));
  return step_outcome_json(hub->dispatch_job(kind, args, kInstallJobSecs, stop));
}

// `plugin` names whose set-up registers the server or the tools: the client notes them as the
// plugin's, so that its removal takes them away and never a user's own of the same name.
json mcp_add_args(const McpSpec& s, const std::string& plugin) {
  // An `enabled` the manifest leaves out is sent as true; the model's install overrides it
  // afterwards.
  return json{{"args", s.args},       {"command", s.command}, {"enabled", s.enabled.value_or(true)},
              {"env", object_of(s.env)}, {"headers", object_of(s.headers)}, {"name", s.name},
              {"plugin", plugin},     {"transport", s.transport}, {"url", s.url}};
}

json local_tool_install_args(const std::vector<LocalToolSpec>& tools, const std::string& plugin) {
  json files = json::array();
  for (const auto& t : tools)
    files.push_back({{"name", t.name},
                     {"tool",
                      {{"command", t.command},
                       {"cwd", t.cwd ? json(*t.cwd) : json(nullptr)},
                       {"description", t.description},
                       {"kind", t.kind},
                       {"name", t.name}}}});
  return json{{"files", std::move(files)}, {"plugin", plugin}};
}

// A job that reached the client and was not refused by it.
bool job_done(const json& outcome) {
  // Examples: {"Ok": {"error": "x"}} is a refusal and gives false, {"Ok": "text"} gives true, and
  // an outcome with only "Err" gives false.
  const auto ok = outcome.find("Ok");
  return ok != outcome.end() && !(ok->is_object() && ok->contains("error"));
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : std::string()) + parts[i];
  return out;
}

// Errors are dropped and a missing path is not one, so callers use it to clear names that may not
// exist.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// An install builds the new version beside the installed one and swaps folders by rename, so a
// kill at any moment leaves the complete old version or the complete new one:
//   ".<id>.installing"  being copied (removed by the next start);
//   ".<id>.new"         complete and synced (the next start puts it in place);
//   ".<id>.old"         the replaced version (or an empty folder for a first install), kept until
//                       the new one is in place, active and audited;
//   ".<id>.done"        the backup once all that is done, being removed.
// Plugin ids hold no dot, so these names never meet an installed plugin's folder.
constexpr const char* kStagingSuffix = ".installing";
constexpr const char* kReadySuffix = ".new";
constexpr const char* kBackupSuffix = ".old";
constexpr const char* kDoneSuffix = ".done";

// For id "foo" and ".new" this is ".foo.new" inside the plugins folder, next to "foo" itself,
// which lets the swap be done with renames inside one directory.
fs::path swap_name(const std::string& id, const char* suffix) { return plugins_dir() / ("." + id + suffix); }

// A rename does not replace a folder that has content, so callers clear the target name first. The
// parent is synced to make the new name last; a failed sync does not fail the step.
std::expected<void, std::string> rename_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected("bundle " + to.filename().string() + ": " + core::os_error_text(ec));
  (void)core::sync_dir(to.parent_path());
  return {};
}

// ".<id>.new" to the plugin's folder, the installed version (if any) going to ".<id>.old".
std::expected<void, std::string> put_ready_in_place(const std::string& id) {
  const fs::path dest = plugins_dir() / id, backup = swap_name(id, kBackupSuffix);
  std::error_code ec;
  // symlink_status looks at the name itself, so even a dangling link counts as present and is
  // moved aside.
  if (fs::exists(fs::symlink_status(dest, ec))) {
    // The backup is dropped only while an installed version exists. When that is missing, a kill
    // may have fallen between the two renames, and the backup is then the sole copy of the old
    // version; the other branch leaves it alone.
    remove_tree(backup);
    if (auto r = rename_dir(dest, backup); !r) return r;
  } else if (!fs::exists(fs::symlink_status(backup, ec))) {
    // A first install: the empty backup still marks the steps after the swap as due.
    fs::create_directory(backup, ec);
    (void)core::sync_dir(plugins_dir());
  }
  core::check_fault_point("plugin_install_old_moved");
  if (auto r = rename_dir(swap_name(id, kReadySuffix), dest); !r) {
    if (fs::is_regular_file(backup / "plugin.json", ec)) (void)rename_dir(backup, dest);
    return r;
  }
  core::check_fault_point("plugin_install_swapped");
  return {};
}

// Turns a filled staging folder into the installed version. On an error from the first rename the
// installed version has not been touched.
std::expected<void, std::string> swap_in_plugin(const std::string& id, const fs::path& staging) {
  // Synced before the rename to ".new": recovery takes that name as proof of a complete copy and
  // installs it without looking inside.
  if (auto r = core::sync_tree(staging); !r) return std::unexpected(r.error());
  core::check_fault_point("plugin_install_copied");
  const fs::path ready = swap_name(id, kReadySuffix);
  remove_tree(ready);
  if (auto r = rename_dir(staging, ready); !r) return r;
  core::check_fault_point("plugin_install_ready");
  return put_ready_in_place(id);
}

// The steps after the swap: the plugin is active, the install audited, the backup removed.
std::expected<void, std::string> finish_plugin_swap(const std::string& id, std::string_view detail) {
  // Added only when absent, so running these steps again after an interruption leaves a single
  // entry.
  if (auto r = update_active_plugins([&](std::vector<std::string>& ids) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      });
      !r)
    return std::unexpected(r.error());
  append_plugin_audit("install", id, detail);
  // Renamed before it is removed, so a kill in the removal never audits the install twice.
  const fs::path done = swap_name(id, kDoneSuffix);
  remove_tree(done);
  // This rename closes the install: recovery repeats the steps above for as long as the ".old"
  // name exists beside the plugin, and has nothing left to finish once it is gone.
  if (auto r = rename_dir(swap_name(id, kBackupSuffix), done); !r) return r;
  core::check_fault_point("plugin_install_recorded");
  remove_tree(done);
  return {};
}

}  // namespace

DownloadedBundle::~DownloadedBundle() {
  // Runs on success and failure alike, so `dir`, which lies inside `root`, can be used only while
  // the bundle object lives. An empty root means there is nothing to remove.
  if (!root.empty()) remove_tree(root);
}

// Brings each plugin with leftover swap folders to one complete version. It first collects the
// ids, then drops folders that hold nothing needed, puts a ready version in place, and finishes or
// reverts according to whether the plugin's folder exists.
void recover_plugin_installs() {
  std::error_code ec;
  // Gathered before any change, since the second loop renames and removes entries of the folder
  // being listed. A set, as one id may have several leftovers.
  std::set<std::string> ids;
  for (fs::directory_iterator it(plugins_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 2 || name[0] != '.') continue;
    // In ".foo.new" the second dot is at 4, so the id is the 3 characters from 1: "foo". A name
    // such as ".foo" has no second dot and is ignored.
    const auto dot = name.find('.', 1);
    if (dot == std::string::npos || !is_plugin_id(name.substr(1, dot - 1))) continue;
    ids.insert(name.substr(1, dot - 1));
  }
  for (const std::string& id : ids) {
    std::lock_guard guard(install_lock(id));
    // Neither is needed: ".installing" may be a partial copy, and ".done" is left from an install
    // already recorded.
    remove_tree(swap_name(id, kStagingSuffix));
    remove_tree(swap_name(id, kDoneSuffix));
    const fs::path dest = plugins_dir() / id, backup = swap_name(id, kBackupSuffix);
    std::error_code sec;
    // A ready folder is complete, so the interrupted install goes forward rather than back.
    if (fs::exists(fs::symlink_status(swap_name(id, kReadySuffix), sec))) {
      if (auto r = put_ready_in_place(id); !r) {
        base::diag_log("WARN", "plugin install " + id + " not completed: " + r.error());
        // The remaining folders stay as they are for another attempt at the next start.
        continue;
      }
    }
    // No backup means that no swap is waiting for its final steps.
    if (!fs::exists(fs::symlink_status(backup, sec))) continue;
    // Plugin and backup side by side: the swap took place, but its activation, audit or clean-up
    // may not have.
    if (fs::exists(fs::symlink_status(dest, sec))) {
      if (auto r = finish_plugin_swap(id, "completed at start"); !r)
        base::diag_log("WARN", "plugin install " + id + ": " + r.error());
      else
        base::diag_log("WARN", "plugin install " + id + ": an interrupted install was completed");
    } else if (fs::is_regular_file(backup / "plugin.json", sec) || fs::exists(backup / ".source", sec)) {
      (void)rename_dir(backup, dest);  // the old version back under its name
    } else {
      // Neither a manifest nor a link record inside: this is the empty marker of a first install,
      // with no version to bring back.
      remove_tree(backup);
    }
  }
  if (const std::size_t n = platform::prune_unheld_work_dirs(kExtractionPrefix); n > 0)
    base::diag_log("INFO", "plugin extraction folders of earlier runs removed: " + std::to_string(n));
}

// Decides from what was supplied, before anything is fetched; the values themselves are checked on
// the downloaded bytes in download_plugin. A local path is never refused here, and a digest or
// signature made of blanks counts as absent.
std::optional<std::string> unverified_link_refusal(std::string_view target, std::string_view sha256,
                                                   std::string_view signature, bool allow_unsigned) {
  if (!target.starts_with("http://") && !target.starts_with("https://")) return std::nullopt;
  const bool signed_ = !core::trim_unicode(signature).empty();
  // Comes first because neither a digest nor `allow_unsigned` can stand in for a signature that is
  // required.
  if (signature_required() && !signed_) return std::string(kSignatureRequired);
  if (signed_ || !core::trim_unicode(sha256).empty() || allow_unsigned) return std::nullopt;
  if (!core::env_switch("QYX_PLUGIN_REQUIRE_SIGNATURE")) return std::nullopt;
  return std::string(kVerificationRequired);
}

std::optional<std::string> link_install_refusal(std::string_view target, std::string_view sha256,
                                                std::string_view signature, const InstallRequester& who) {
  // Consent is the user's to give, so `allow_unsigned` from the model is dropped before the rules
  // are applied.
  auto refusal = unverified_link_refusal(target, sha256, signature, who.by_model ? false : who.allow_unsigned);
  // The general text offers allow_unsigned as a way out, which the model does not have; it gets a
  // text pointing to the user instead. The signature-required text is passed on unchanged.
  if (refusal && who.by_model && *refusal == kVerificationRequired) return std::string(kModelLinkRefused);
  return refusal;
}

// Three outcomes: an empty optional when the manifest has no daemon, a pid when it started, and an
// error when it did not.
std::expected<std::optional<long>, std::string> start_installed_plugin_daemon(const Manifest& m, const fs::path& dir) {
  if (!m.daemon) return std::optional<long>{};
  auto pid = plugin_daemon_start(m, dir);
  if (!pid) return std::unexpected(pid.error());
  return std::optional<long>{static_cast<long>(*pid)};
}

// Sends one job per MCP server, one for all local tools together, and then starts the daemon. A
// failed job does not stop the rest. It takes no lock itself, as both callers here already hold
// the plugin's.
PluginSetUp set_up_plugin(const Manifest& m, const fs::path& dir, const hub::HubDispatchPtr& hub,
                          std::stop_token stop) {
  PluginSetUp done;
  auto job = [&](std::string_view kind, const json& args) {
    json outcome = hub_outcome(hub, kind, args, stop);
    // Can only go from true to false: one failed job marks the whole set-up incomplete.
    done.complete = done.complete && job_done(outcome);
    return outcome;
  };
  for (const auto& s : m.mcp)
    done.mcp.push_back({{"name", s.name}, {"result", job("local_mcp_add", mcp_add_args(s, m.id))}});
  if (!m.local_tools.empty())
    done.local_tools.push_back(job("local_tool_install", local_tool_install_args(m.local_tools, m.id)));
  // A daemon that fails to start leaves `daemon_pid` unset but does not make the set-up
  // incomplete, which concerns the client jobs alone.
  if (m.daemon)
    if (auto pid = start_installed_plugin_daemon(m, dir); pid && *pid) done.daemon_pid = **pid;
  return done;
}

// Does the set-up that an install put off. Nothing is returned when there is nothing to do: a bad
// id, no install record, a set-up already recorded, or no readable manifest.
std::optional<PluginSetUp> set_up_switched_on_plugin(std::string_view id, const hub::HubDispatchPtr& hub,
                                                     std::stop_token stop) {
  if (!is_plugin_id(id)) return std::nullopt;
  const std::string key(id);
  std::lock_guard guard(install_lock(key));
  auto record = read_install_record(id);
  // Read under the lock, so of two switch-ons at once the second sees the first one's result and
  // does not repeat a completed set-up.
  if (!record || record->set_up) return std::nullopt;
  auto dir = resolve_plugin_dir(id);
  if (!dir) return std::nullopt;
  auto m = load_plugin_manifest(*dir);
  if (!m) return std::nullopt;
  PluginSetUp done = set_up_plugin(*m, *dir, hub, stop);
  // Done once: a later switch-on only starts the daemon again. What did not reach the client is
  // tried again at the next one.
  if (done.complete) {
    record->set_up = true;
    if (auto r = write_install_record(id, *record); !r)
      base::diag_log("WARN", "plugin " + key + ": set-up not recorded: " + r.error());
  }
  return done;
}

json plugin_takedown_job(const hub::HubDispatchPtr& hub, std::string_view kind, const std::string& plugin,
                         const std::vector<std::string>& names, std::stop_token stop) {
  return hub_outcome(hub, kind, json{{"names", names}, {"plugin", plugin}}, stop);
}

// The names to remove come from the installed manifest, so this has to run while the plugin's
// folder is still there. Without a folder or a readable manifest the result is returned untouched
// and no job is sent.
PluginTakeDown take_down_plugin(std::string_view id, const hub::HubDispatchPtr& hub, std::stop_token stop) {
  PluginTakeDown down;
  if (!is_plugin_id(id)) return down;
  const std::string key(id);
  std::lock_guard guard(install_lock(key));
  auto dir = resolve_plugin_dir(id);
  if (!dir) return down;
  auto m = load_plugin_manifest(*dir);
  if (!m) return down;
  std::vector<std::string> left, later;
  // One job for all its servers and one for all its tools. What no client got is asked of the
  // next client that polls; what a client refused stays on it, and is said.
  auto job = [&](std::string_view kind, const std::vector<std::string>& names, const char* what) {
    json outcome = plugin_takedown_job(hub, kind, key, names, stop);
    if (!job_done(outcome)) {
      // The reason is the client's own "error" inside "Ok" if there is one, otherwise the
      // dispatch's "Err", otherwise an empty text.
      const auto ok = outcome.find("Ok");
      const json& why = ok != outcome.end() && ok->is_object() && ok->contains("error") ? (*ok)["error"]
                                                                                         : outcome.value("Err", json(""));
      const std::string text = why.is_string() ? why.get<std::string>() : why.dump();
      const std::string listed = std::string(what) + " " + joined(names, ", ");
      // Only a missing client leads to a kept request. If keeping it fails, the names go to
      // `left`, so the user is still told about them.
      if (hub::is_no_client_text(text) && keep_left_takedown(key, kind, names)) later.push_back(listed);
      else left.push_back(listed + " (" + text + ")");
    }
    return outcome;
  };
  if (!m->mcp.empty()) {
    std::vector<std::string> names;
    for (const auto& s : m->mcp) names.push_back(s.name);
    down.mcp.push_back(job("local_mcp_remove", names, "MCP-серверы"));
  }
  if (!m->local_tools.empty()) {
    std::vector<std::string> names;
    for (const auto& t : m->local_tools) names.push_back(t.name);
    down.local_tools.push_back(job("local_tool_remove", names, "локальные инструменты"));
  }
  std::vector<std::string> said;
  if (!later.empty())
    said.push_back("клиент не подключён: " + joined(later, " и ") + " будут сняты с клиента, когда он подключится");
  if (!left.empty())
    said.push_back("на клиенте остались " + joined(left, "; ") +
                   ": удалите их там сами (панель MCP, папка локальных инструментов клиента)");
  down.left = joined(said, "; ");
  // Says that the manifest declared something on the client, whether or not its removal succeeded.
  down.any = !m->mcp.empty() || !m->local_tools.empty();
  return down;
}

// Fetches the archive, checks it, and unpacks it only after both checks pass. The result owns the
// temporary folder.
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
  const std::string failed = std::string(kDownloadFailurePrefix) + u + ": ";
  if (!resp) {
    if (resp.error().kind == net::HttpError::Kind::TooLarge) return std::unexpected(failed + "слишком большой архив");
    return std::unexpected(failed + resp.error().text);
  }
  if (!resp->success()) {
    // The standard phrase for the status is preferred; the server's own is used for a status that
    // has none.
    std::string reason(net::reason_phrase(resp->status));
    if (reason.empty()) reason = resp->reason;
    return std::unexpected(failed + "HTTP " + std::to_string(resp->status) + (reason.empty() ? "" : " " + reason));
  }
  const std::string& body = resp->body;
  // Both checks cover the archive exactly as received, and run before a folder is made or an entry
  // is read.
  if (auto r = check_digest(body, sha256); !r) return std::unexpected(r.error());
  if (auto r = check_signature(body, signature); !r) return std::unexpected(r.error());
  auto root = platform::make_private_work_dir(kExtractionPrefix);
  if (!root) return std::unexpected(root.error());
  // From here on the bundle owns the folder, so each error return below removes it together with
  // whatever was unpacked.
  DownloadedBundle got(*root, *root);
  auto extracted = extract_zip(body, got.root, limits);
  if (!extracted) return std::unexpected(extracted.error());
  auto dir = find_manifest_dir(got.root);
  if (!dir) return std::unexpected(dir.error());
  got.dir = *dir;
  return got;
}

// Stages the bundle, swaps it in, records it, and only then touches the client or the daemon, so a
// failure before the swap has no outside effect. "ok" in the result speaks of the installed files;
// the outcome of each client job stands in "mcp" and "local_tools".
std::expected<json, std::string> install_plugin_bundle(const fs::path& dir, bool link, const hub::HubDispatchPtr& hub,
                                                       std::stop_token stop, const InstallRequester& who) {
  // A link would run the source folder's own manifest, switched on or not: the model's install
  // is a copy, stored switched off.
  if (who.by_model) link = false;
  std::error_code ec;
  // Resolves links and fails for a missing folder. The absolute result is needed for the overlap
  // test and is what a linked install stores.
  const fs::path src = fs::canonical(dir, ec);
  if (ec) return std::unexpected("bundle " + dir.string() + ": " + core::os_error_text(ec));
  // The loader applies the id rule, so `m.id` has no slash or dot and can be used as a folder
  // name.
  auto manifest = load_plugin_manifest(src);
  if (!manifest) return std::unexpected(err("bundle: нет корректного plugin.json"));
  Manifest& m = *manifest;
  const fs::path dest = plugins_dir() / m.id;
  // The weak form, because on a first install the destination does not exist yet.
  const fs::path dest_real = fs::weakly_canonical(dest, ec);
  // Deleting the destination first would delete the source, or copy the tree into itself.
  if (ec || core::path_is_within(src, dest_real) || core::path_is_within(dest_real, src))
    return std::unexpected("bundle " + dir.string() + ": источник и папка плагина пересекаются");
  // Held until the return, client jobs included, so a second install, switch-on or take-down of
  // this id waits for the whole of it.
  std::lock_guard guard(install_lock(m.id));
  const fs::path staging = swap_name(m.id, kStagingSuffix);
  remove_tree(staging);
  // Covers the error returns before the swap; once swap_in_plugin has renamed the folder, nothing
  // is left under this name.
  platform::RemoveOnExit staging_left(staging);
  if (auto r = core::ensure_dir(staging); !r) return std::unexpected(r.error());
  // A linked bundle that is switched off stays off: nothing of it is set up on this machine. The
  // model's install waits for the user to switch it on, which sets it up then.
  const bool live = !(link && m.enabled == false) && !who.by_model;
  // `live` is settled before the manifest is changed below. A link whose manifest says enabled:
  // false is not live, while a user's copy of the same bundle is, because copying switches it on.
  if (link) {
    // A linked install holds this path in place of the plugin's files, which stay in the source
    // folder.
    if (auto r = core::write_atomic(staging / ".source", src.string()); !r)
      return std::unexpected("link " + m.id + ": " + r.error());
  } else {
    if (auto r = core::copy_dir_recursive(src, staging, core::CopyLinks::inside_source); !r)
      return std::unexpected(r.error());
    // What the model installs waits switched off for the user.
    m.enabled = !who.by_model;
    std::lock_guard mlock(detail::plugin_manifest_lock(m.id));
    // Replaces the copied plugin.json, so the stored `enabled` depends on who installs and not on
    // what the bundle shipped.
    if (auto r = core::write_atomic(staging / "plugin.json", render_plugin_manifest(m)); !r)
      return std::unexpected(manifest_write_error(m.id, r.error()));
  }
  // Written over whatever the bundle brought under that name: the record is the installer's.
  if (auto r = core::write_atomic(staging / kInstallRecordFile,
                                  render_install_record({who.by_model ? "model" : "user", live}));
      !r)
    return std::unexpected(r.error());
  if (auto r = swap_in_plugin(m.id, staging); !r) return std::unexpected(r.error());
  // After the swap the new version stays in place even when this fails; a remaining ".old" folder
  // lets the next start complete the steps.
  if (auto r = finish_plugin_swap(m.id, link ? "link" : "copy"); !r) return std::unexpected(r.error());

  PluginSetUp done;
  // The model's install registers its MCP servers switched off, so the user sees them to switch on.
  if (who.by_model)
    for (const auto& s : m.mcp) {
      json args = mcp_add_args(s, m.id);
      // Overrides the manifest for this registration only. The record says that no set-up was
      // done, so switching the plugin on sends the servers again with their own `enabled` value.
      args["enabled"] = false;
      done.mcp.push_back({{"name", s.name}, {"result", hub_outcome(hub, "local_mcp_add", args, stop)}});
    }
  // A linked plugin's daemon is started from the source folder, a copied one's from the installed
  // folder.
  if (live) done = set_up_plugin(m, link ? src : dest, hub, stop);
  // Lists what the manifest declares, under the plugin's tool names, regardless of whether the
  // client accepted the local ones.
  json tools = json::array();
  for (const auto& t : m.tools) tools.push_back(plugin_tool_name(m.id, t.name));
  for (const auto& t : m.local_tools) tools.push_back(plugin_tool_name(m.id, t.name));
  json result{{"daemon_pid", done.daemon_pid}, {"id", m.id}, {"link", link}, {"local_tools", done.local_tools},
              {"mcp", done.mcp},               {"note", kInstallNote}, {"ok", true}, {"path", dest.string()},
              {"tools", tools}};
  if (who.by_model) {
    result["enabled"] = false;
    result["user_action"] = kSwitchOnByUser;
  }
  return result;
}

// A target without an http or https prefix is taken as a local folder, for which `sha256` and
// `signature` play no part. Only there does `link` have an effect.
std::expected<json, std::string> install_plugin_from_url(std::string_view target, std::string_view sha256,
                                                         std::string_view signature, bool link,
                                                         const hub::HubDispatchPtr& hub, const InstallRequester& who,
                                                         std::stop_token stop) {
  if (!target.starts_with("http://") && !target.starts_with("https://"))
    return install_plugin_bundle(fs::path(std::string(target)), link, hub, stop, who);
  // Refused before any request is sent.
  if (auto refusal = link_install_refusal(target, sha256, signature, who)) return std::unexpected(std::move(*refusal));
  auto got = download_plugin(target, sha256, signature, stop);
  if (!got) return std::unexpected(got.error());
  // Always a copy: the unpacked folder is removed when `got` goes out of scope, and a link would
  // then point at nothing.
  return install_plugin_bundle(got->dir, false, hub, stop, who);
}

}  // namespace qyx::plugins
