#include "index-core/index_files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/core/hash.hpp"

namespace qyx::index {
namespace {

TEST(IndexFiles, ShardStemsKeepLettersAndDigitsOfAnyScriptAndHashEveryChangedName) {
  struct Case {
    std::string layer, stem;
  } cases[] = {
      {"core", "core"},
      {"src/ui", "src-ui-34ab3155"},
      {"(root)", "-root--139331c8"},
      {"", "all-cbf29ce4"},
      {"a.b", "a-b-e61d9919"},
      {"a-b", "a-b"},  // '-' for '-' changes nothing: no suffix
      {"my lib", "my-lib-390f1edb"},
      {"snake_case_9", "snake_case_9"},
      {"ядро", "ядро"},
      {"界面２", "界面２"},  // a full-width digit is a digit
      {std::string(60, 'x'), std::string(60, 'x')},  // no cut at any length
      {"x\xFFy", "x-y-" + core::fnv1a64_hex("x\xFFy").substr(0, 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(shard_file_stem(c.layer), c.stem) << c.layer;
}

}  // namespace
}  // namespace qyx::index
