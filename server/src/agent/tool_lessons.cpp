// Lessons file and lesson matching. Patterns are written by the model, so each runs on PCRE2
// under match and depth limits: a pattern that backtracks without end is given up, not waited for.
#include "agent/tool_lessons.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::agent {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 14> kLessonKeywords = {
    "docx", "word", "pdf", "подпис", "tekla", "beam", "solid", "powershell", "порт", "сервер", "docker", "ssh",
    "edit_file", "write_file"};

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

// True only for a clean match; compile errors, limits and every other failure are false.
bool pattern_matches(std::string_view pattern, std::string_view subject) {
  if (pattern.size() > kMaxLessonPatternBytes) return false;
  int err = 0;
  PCRE2_SIZE err_off = 0;
  std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                                           PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &err_off, nullptr));
  if (!code) return false;
  std::unique_ptr<pcre2_match_context, MatchContextFree> mctx(pcre2_match_context_create(nullptr));
  if (!mctx) return false;
  pcre2_set_match_limit(mctx.get(), kLessonMatchLimit);
  pcre2_set_depth_limit(mctx.get(), kLessonDepthLimit);
  std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!md) return false;
  const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(),
                             mctx.get());
  return rc >= 0;
}

bool keyword_applies(std::string_view rule, const std::string& lower_arguments) {
  const std::string lower_rule = core::unicode_lower(rule);
  for (std::string_view k : kLessonKeywords)
    if (lower_rule.find(k) != std::string::npos && lower_arguments.find(k) != std::string::npos) return true;
  return false;
}

std::optional<std::string> text_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The key lower-cases the path, so on Linux two projects whose paths differ only in letter
// case share one lessons file.
std::filesystem::path lessons_path_in(const std::filesystem::path& data_dir, std::string_view project) {
  return data_dir / "lessons" / (core::fnv1a64_hex(core::unicode_lower(core::trim_unicode(project))) + ".json");
}

std::filesystem::path lessons_path(std::string_view project) {
  return lessons_path_in(base::resolve_data_dir(), project);
}

namespace {

// The lessons of a file's text; nothing when the text is no valid lessons list.
std::optional<std::vector<Lesson>> parse_lessons_checked(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<Lesson> out;
  out.reserve(doc->size());
  for (const json& item : *doc) {
    if (!item.is_object()) return std::nullopt;
    auto id = text_member(item, "id");
    auto tool = text_member(item, "tool");
    auto rule = text_member(item, "rule");
    if (!id || !tool || !rule) return std::nullopt;
    Lesson l{std::move(*id), std::move(*tool), {}, std::move(*rule), 0};
    if (auto p = item.find("pattern"); p != item.end()) {
      if (!p->is_string()) return std::nullopt;
      l.pattern = p->get<std::string>();
    }
    if (auto h = item.find("hits"); h != item.end()) {
      if (!h->is_number_unsigned() && !(h->is_number_integer() && h->get<std::int64_t>() >= 0)) return std::nullopt;
      l.hits = h->get<std::uint64_t>();
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

std::vector<Lesson> parse_lessons(std::string_view text) { return parse_lessons_checked(text).value_or(std::vector<Lesson>{}); }

std::vector<Lesson> load_lessons(std::string_view project) {
  auto text = core::read_file(lessons_path(project));
  if (!text) return {};
  return parse_lessons(*text);
}

std::string lessons_file_text(const std::vector<Lesson>& lessons) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const Lesson& l : lessons)
    arr.push_back({{"id", l.id}, {"tool", l.tool}, {"pattern", l.pattern}, {"rule", l.rule}, {"hits", l.hits}});
  return core::json_compact(arr);
}

std::expected<void, std::string> save_lessons(std::string_view project, const std::vector<Lesson>& lessons) {
  const auto path = lessons_path(project);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return core::write_atomic(path, lessons_file_text(lessons));
}

std::expected<void, std::string> update_lessons(std::string_view project,
                                                const std::function<bool(std::vector<Lesson>&)>& change) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  const auto path = lessons_path(project);
  const auto text = core::read_file(path);
  auto parsed = text ? parse_lessons_checked(*text) : std::optional(std::vector<Lesson>{});
  std::vector<Lesson> lessons = parsed.value_or(std::vector<Lesson>{});
  if (!change(lessons)) return {};
  if (!parsed) {
    // The damaged text stays readable beside the file before the first save replaces it.
    if (auto kept = core::write_atomic(path.string() + ".bad", *text); !kept) return std::unexpected(kept.error());
  }
  return save_lessons(project, lessons);
}

std::vector<std::string> match_tool_lessons(const std::vector<Lesson>& lessons, std::string_view tool,
                                            std::string_view arguments) {
  std::vector<std::string> rules;
  std::optional<std::string> lower_arguments;  // only when a blank pattern needs it
  for (auto it = lessons.rbegin(); it != lessons.rend() && rules.size() < kMaxToolLessons; ++it) {
    const Lesson& l = *it;
    if (!l.tool.empty() && l.tool != tool) continue;
    bool applies;
    if (core::trim_unicode(l.pattern).empty()) {
      if (!lower_arguments) lower_arguments = core::unicode_lower(arguments);
      applies = keyword_applies(l.rule, *lower_arguments);
    } else {
      applies = pattern_matches(l.pattern, arguments);
    }
    if (applies) rules.emplace_back(core::utf8_prefix(l.rule, kLessonRuleChars));
  }
  return rules;
}

}  // namespace qyx::agent
