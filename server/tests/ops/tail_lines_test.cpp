// The backward tail reader over files whose lines cross its read blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ops/tail_lines.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::testing {
namespace {

using Lines = std::vector<std::optional<std::string>>;

TEST(TailLines, LastLinesOldestFirst) {
  TempDir dir;
  const auto path = dir / "log.jsonl";
  const std::string long_line(200000, 'a');  // crosses several read blocks
  struct Case {
    std::string text;
    std::size_t n;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"", 5, {}},
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\r\nb", 5, {"a", "b"}},
      {"\n\nx\n", 5, {"", "", "x"}},
      {"a\n\xff\nb\n", 5, {"a", std::nullopt, "b"}},
      {long_line + "\n" + long_line + "b\nc", 2, {long_line + "b", "c"}},
      {"x\n" + long_line + "\n", 3, {"x", long_line}},
  };
  for (const auto& c : cases) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text; }
    EXPECT_EQ(ops::read_last_lines(path, c.n), c.want) << c.text.substr(0, 20);
  }
  EXPECT_TRUE(ops::read_last_lines(dir / "missing", 5).empty());
  EXPECT_TRUE(ops::read_last_lines(dir.path(), 5).empty());
}

}  // namespace
}  // namespace qyx::testing
