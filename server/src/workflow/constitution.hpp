// The project's constitution: the principles and quality gates kept in
// <project>/.qyx/spec/constitution.md, shown to the model with every turn of the project.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::workflow {

inline constexpr std::size_t kConstitutionReadChars = 8000;

std::filesystem::path constitution_path(std::string_view project);

// The first 8000 characters of the file as stored; nothing when it cannot be read or holds only
// white space. Creates nothing.
std::optional<std::string> read_constitution(std::string_view project);

}  // namespace qyx::workflow
