#include "index-core/entry_texts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/core/json_write.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;

// An entry of some hundreds of bytes: a few thousand of them fill several blocks of texts.
json entry_of(int n) {
  const std::string s = std::to_string(n);
  return json{{"path", "src/m" + s + ".py"},
              {"doc", std::string(400 + n % 50, static_cast<char>('a' + n % 26))},
              {"deps", json::array({"src/m" + std::to_string(n + 1) + ".py"})},
              {"symbols", json::array({"f" + s, "g" + s})},
              {"symbols_detail", json::array({{{"kind", "fn"}, {"line", n}, {"name", "f" + s}}})},
              {"size", n}};
}

// Every kept text of `map`'s members is the bytes the writers make for its value.
void expect_texts_of(EntryTexts& texts, const json& map) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    ASSERT_EQ(texts.text(EntryTexts::compact, it.key(), *it), core::json_compact(*it)) << it.key();
    ASSERT_EQ(texts.text(EntryTexts::query, it.key(), *it), core::json_compact(reduced_query_entry(it.key(), *it)))
        << it.key();
  }
  EXPECT_EQ(texts.size(EntryTexts::compact), map.size());
  EXPECT_EQ(texts.size(EntryTexts::query), map.size());
}

TEST(EntryTexts, TextsStayTheWritersBytesWhenMadeManyAtOnceOneByOneAndMovedTogether) {
  json map = json::object();
  for (int n = 0; n < 3000; ++n) map["src/m" + std::to_string(n) + ".py"] = entry_of(n);
  EntryTexts texts;
  texts.make_missing(EntryTexts::query, map);  // many at once, the compact texts with them
  expect_texts_of(texts, map);

  // Forgetting most leaves more bytes behind than are kept: the kept ones move together.
  json kept = json::object();
  int n = 0;
  for (auto it = map.begin(); it != map.end(); ++it, ++n) {
    if (n % 3 == 0)
      kept[it.key()] = *it;
    else
      texts.forget(it.key());
  }
  expect_texts_of(texts, kept);

  // retain() forgets by path; a changed entry's texts are made again, one by one.
  texts.retain(EntryTexts::compact, [](std::string_view path) { return !path.ends_with("0.py"); });
  texts.retain(EntryTexts::query, [](std::string_view path) { return !path.ends_with("0.py"); });
  const std::string changed = kept.begin().key();
  texts.forget(changed);
  kept[changed]["doc"] = "changed";
  expect_texts_of(texts, kept);

  texts.clear();
  EXPECT_EQ(texts.size(EntryTexts::compact), 0u);
  expect_texts_of(texts, kept);
}

}  // namespace
}  // namespace qyx::index
