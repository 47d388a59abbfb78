// Shell globs matched against whole relative paths: `*` and `?` cross "/", `**/` stands for
// any number of folders, bracket classes ([a-z], [!x], [^x]) and brace alternatives ({a,b}).
// A backslash is an ordinary character. Case-sensitive.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace qyx::client::ui_server {

class GlobMatcher {
 public:
  // Nothing when the pattern does not compile (an unclosed class or brace, a reversed range).
  static std::optional<GlobMatcher> compile(std::string_view pattern);
  bool matches(std::string_view relative_path) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

// The regular expression a glob stands for (anchored at both ends), or nothing when the glob is
// malformed. Exposed for tests.
std::optional<std::string> glob_to_regex(std::string_view pattern);

}  // namespace qyx::client::ui_server
