// Stand-in until the glob and the line diff are built.
#include "ui_server/glob_diff.hpp"

namespace qyx::client::ui_server {

nlohmann::json glob_files(const std::filesystem::path&, std::string_view) {
  return {{"error", "glob: not available in this build yet"}};
}
nlohmann::json make_line_diff(std::string_view, std::string_view) {
  return {{"error", "diff: not available in this build yet"}};
}

}  // namespace qyx::client::ui_server
