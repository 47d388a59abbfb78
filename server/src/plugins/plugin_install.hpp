// Installing a plugin bundle: from a folder on this machine (copied, or linked through
// `.source`) or from a zip archive at an http(s) URL, held to a SHA-256 digest and an Ed25519
// signature before anything is extracted. An install activates the plugin, registers its MCP
// servers and local tools on the desktop client through the hub and starts its daemon.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/platform/temp_files.hpp"
#include "hub/hub_dispatch.hpp"
#include "plugins/manifest.hpp"

namespace qyx::plugins {

inline constexpr const char* kInstallNote = "manifest перечитывается на каждом раунде; новые tools доступны без перезапуска";
// Each registration job on the desktop client may take this long.
inline constexpr std::uint64_t kInstallJobSecs = 900;

// What a download may cost; tests make them small.
struct DownloadLimits {
  std::chrono::milliseconds total{300'000};
  std::size_t body_bytes = 256ull * 1024 * 1024;
  std::uint64_t extracted_bytes = 1024ull * 1024 * 1024;
  std::uint64_t entries = 10'000;
};

// The extraction folders are temp_dir()/"qyx-plugin-<16 hex digits>"; a start removes those that
// killed runs left (remove_stale_plugin_extractions).
inline constexpr const char* kExtractionPrefix = "qyx-plugin-";

// An extracted bundle; its folder is held while it lives and removed with it.
struct DownloadedBundle {
  std::filesystem::path root;  // the private extraction folder
  std::filesystem::path dir;   // the folder holding plugin.json: `root` or one folder below it
  platform::HeldFolder hold;

  DownloadedBundle(std::filesystem::path r, std::filesystem::path d)
      : root(std::move(r)), dir(std::move(d)), hold(root) {}
  DownloadedBundle(DownloadedBundle&& o) noexcept
      : root(std::exchange(o.root, {})), dir(std::move(o.dir)), hold(std::move(o.hold)) {}
  DownloadedBundle& operator=(DownloadedBundle&&) = delete;
  ~DownloadedBundle();
};

// The text a failed download of a bundle begins with (the download's own failure, not the
// bundle's): "скачивание <url>: <why>".
inline constexpr std::string_view kDownloadFailurePrefix = "скачивание ";

// Why a link may not be installed as asked, before anything is fetched: a downloaded bundle runs
// as code on this machine, so it needs a SHA-256 digest, an Ed25519 signature or the caller's
// explicit consent to install it unchecked (unless QYX_PLUGIN_REQUIRE_SIGNATURE is "0"/"false"),
// and a signature whenever QYX_PLUGIN_REQUIRE_SIGNATURE is "1"/"true". The text says how to give
// what is missing; nothing when the request may go on (or the target is no link).
std::optional<std::string> unverified_link_refusal(std::string_view target, std::string_view sha256,
                                                   std::string_view signature, bool allow_unsigned);

// Who asks for an install. The model (its plugin_manager tool) cannot consent for the user: its
// links install only with a digest or a signature, and what it installs is stored switched off
// (its MCP servers too, its local tools and daemon not set up) for the user to switch on. The
// user's links without either install only with `allow_unsigned`, the page's question answered.
struct InstallRequester {
  bool by_model = true;
  bool allow_unsigned = false;
  // The user answered this very call's question (an install asked so still waits switched off;
  // a switch-on asked so is the user's).
  bool approved = false;
};
inline constexpr InstallRequester kUserInstall{false, false};
// unverified_link_refusal for this requester; the model is told that the user must confirm.
std::optional<std::string> link_install_refusal(std::string_view target, std::string_view sha256,
                                                std::string_view signature, const InstallRequester& who);

// A target beginning with "http://" or "https://" is downloaded, installed as a copy and its
// extraction folder removed; anything else is a folder, installed as `link` asks (the digest and
// signature are not looked at then). The install result object, or the failure's text.
// A link is refused first as link_install_refusal says.
std::expected<nlohmann::json, std::string> install_plugin_from_url(std::string_view target, std::string_view sha256,
                                                                   std::string_view signature, bool link,
                                                                   const hub::HubDispatchPtr& hub,
                                                                   const InstallRequester& who,
                                                                   std::stop_token stop = {});
// Fetches and checks the archive and extracts it into a private folder under the temporary
// folder; on failure nothing of it is left.
std::expected<DownloadedBundle, std::string> download_plugin(std::string_view url, std::string_view sha256,
                                                             std::string_view signature, std::stop_token stop = {},
                                                             const DownloadLimits& limits = {});
// Installs the bundle folder into the plugins folder. One install of an id at a time; a source
// that is, lies in or holds the destination is refused before anything is deleted.
std::expected<nlohmann::json, std::string> install_plugin_bundle(const std::filesystem::path& dir, bool link,
                                                                 const hub::HubDispatchPtr& hub,
                                                                 std::stop_token stop = {},
                                                                 const InstallRequester& who = kUserInstall);

// What a plugin sets up on this machine: its MCP servers and local tools registered on the desktop
// client (one outcome object each) and its daemon started. `complete` when every job reached the
// client and was not refused.
struct PluginSetUp {
  nlohmann::json mcp = nlohmann::json::array();
  nlohmann::json local_tools = nlohmann::json::array();
  nlohmann::json daemon_pid = nullptr;
  bool complete = true;
};
// The set-up an install does, for the manifest of a plugin whose files are in `dir`.
PluginSetUp set_up_plugin(const Manifest& m, const std::filesystem::path& dir, const hub::HubDispatchPtr& hub,
                          std::stop_token stop = {});
// For a plugin just switched on whose install left its set-up to the switch-on (the model's): does
// that set-up, once, and records it when complete; nothing when none was due.
std::optional<PluginSetUp> set_up_switched_on_plugin(std::string_view id, const hub::HubDispatchPtr& hub,
                                                     std::stop_token stop = {});

// What a removal takes off this machine before the plugin's folder goes: the MCP servers and local
// tools its set-up registered on the desktop client (one job each, "local_mcp_remove" and
// "local_tool_remove"; the client takes only what it noted as this plugin's, never the user's
// own entry of the same name). What no client got is kept for the next client that polls
// (left_takedowns.hpp). `left` says what stayed on the client, or waits for it, and why; empty
// when all went. Nothing for an id with no readable manifest.
struct PluginTakeDown {
  nlohmann::json mcp = nlohmann::json::array();
  nlohmann::json local_tools = nlohmann::json::array();
  std::string left;
  bool any = false;  // the plugin had something on the client to take away
};
PluginTakeDown take_down_plugin(std::string_view id, const hub::HubDispatchPtr& hub, std::stop_token stop = {});
// One job of a removal on the client: `kind` of the plugin's `names`; its outcome object.
nlohmann::json plugin_takedown_job(const hub::HubDispatchPtr& hub, std::string_view kind, const std::string& plugin,
                                   const std::vector<std::string>& names, std::stop_token stop = {});

// What a start does before any plugin is looked at: finishes or undoes the swaps of plugin
// installs a kill interrupted (each plugin ends as its complete old or complete new version,
// active and audited when new), and removes the extraction folders killed runs left.
void recover_plugin_installs();

// Starts the daemon of a plugin just installed into `dir`; its process id, nothing when it has
// none.
std::expected<std::optional<long>, std::string> start_installed_plugin_daemon(const Manifest& m,
                                                                               const std::filesystem::path& dir);

}  // namespace qyx::plugins
