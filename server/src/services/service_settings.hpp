// The settings of the local services supervisor, the restart of a service and the repository
// indexing, read from the environment on every call.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qyx::services {

struct ServicesSettings {
  std::string sg_url = "http://127.0.0.1:7080";     // QYX_SG_URL
  std::string zoekt_url = "http://127.0.0.1:6070";  // QYX_ZOEKT_URL
  std::string searx_url = "http://127.0.0.1:8085";  // QYX_SEARX_URL
  std::string sg_compose;                            // QYX_SG_COMPOSE, a folder
  std::string sg_index_script = "scripts/sourcegraph_index.py";  // QYX_SG_INDEX_SCRIPT
  std::uint64_t interval = 10;  // QYX_SERVICES_INTERVAL_SECS, seconds, 5..300
  // The repositories that the indexing scans and the git daemon serves: QYX_REPOS_DIR, else
  // the folder "repos" in the data folder.
  std::filesystem::path repos_root;
  // Where the git daemon listens: QYX_GIT_DAEMON_LISTEN, else loopback only.
  std::string git_daemon_listen = "127.0.0.1";
  std::uint16_t git_daemon_port = 9418;
};

// Set text values are used as set, empty ones too; nothing is trimmed.
ServicesSettings load_services_settings();

// The interval rule: digits with at most one leading "+"; unreadable gives 10, then 5..300.
std::uint64_t services_interval_from(const char* value);

// QYX_SERVICES and QYX_SG_AUTO_INDEX: read as an unsigned 8-bit number, and only a value that
// reads as 0 ("0", "00", "+0") is off. Unset is on.
bool u8_switch_off(const char* name);
// QYX_SG_INDEX_ALL_ON_START: on only for an unsigned 8-bit number other than 0.
bool u8_switch_set_nonzero(const char* name);

// The interpreter of the indexing script (QYX_PYTHON, else "python3") and git (QYX_GIT, else
// "git"); both found on PATH when bare.
std::string python_program();
std::string git_program();

// The URL without its trailing "/" characters.
std::string without_trailing_slashes(std::string_view url);

}  // namespace qyx::services
