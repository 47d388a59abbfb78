// The project's documents through the desktop client: a line on top of CHANGELOG.md, a new
// decision record under docs/adr, a document's text copied into the data folder's document
// index, and the CODEOWNERS text.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

inline constexpr std::size_t kDocChars = 200000;

// "<project>/docs/adr/<stamp>-<slug>.md": `stamp` the UTC minute as %Y%m%d%H%M, the slug the
// lower-cased title with every character that is no letter or number of any script turned into
// "-", and "-" trimmed from both ends.
std::string adr_path(std::string_view project, std::string_view stamp, std::string_view title);

// changelog_add, adr_create, docs_import, code_owners, code_owners_all; nothing for any other name.
std::optional<tools::ArmReply> doc_tools(const T2Call& call);

}  // namespace qyx::tier2
