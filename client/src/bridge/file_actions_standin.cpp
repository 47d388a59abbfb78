// Stand-in until the file actions are built.
#include "bridge/file_actions.hpp"

namespace qyx::client::bridge {

namespace {
nlohmann::json not_yet(const char* what) {
  return {{"error", std::string(what) + ": not available in this build yet"}};
}
}  // namespace

nlohmann::json local_fs(const nlohmann::json&) { return not_yet("local_fs"); }
nlohmann::json summarize_project(const std::string&) { return not_yet("local_project_info"); }
nlohmann::json check_project(const std::string&) { return not_yet("local_check_project"); }
std::optional<std::string> auto_check_file(const std::filesystem::path&, std::string_view) { return std::nullopt; }

}  // namespace qyx::client::bridge
