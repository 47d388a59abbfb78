#include "context/knowledge.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "context/word_set.hpp"

namespace qyx::context {

namespace {

using json = nlohmann::json;

struct Note {
  std::size_t line = 0;
  std::uint64_t score = 0;
  std::string text, tags, ts;
};

Note read_note(const json& v, std::size_t line) {
  return Note{line, 0, core::string_member(v, "text"), core::string_member(v, "tags"), core::string_member(v, "ts")};
}

// 2 for each query word that is a word of the note, 1 for one found only inside a longer word.
std::uint64_t score_note(const Note& n, const WordSet& query) {
  const std::string joined = n.text + " " + n.tags;
  std::string repaired;
  auto lower = core::unicode_lower_view(joined);
  if (!lower) {  // ill-formed text: repaired and lower-cased as word_set does it
    repaired = core::unicode_lower(joined);
    lower = repaired;
  }
  std::uint64_t score = 0;
  for (const auto& w : query) score += static_cast<std::uint64_t>(word_occurrence(*lower, w));
  return score;
}

// Best first: higher score, then the newer line.
bool better(const Note& a, const Note& b) { return a.score != b.score ? a.score > b.score : a.line > b.line; }

}  // namespace

std::filesystem::path knowledge_path() { return base::resolve_data_dir() / "knowledge.jsonl"; }

std::string build_knowledge_section(std::string_view query) {
  const std::string file = core::read_file(knowledge_path()).value_or(std::string());
  const WordSet query_words = word_set(query);

  // Only the few notes that can be shown are kept, however long the file.
  std::vector<Note> best;          // at most kKnowledgeNotes, best first
  std::deque<Note> newest;         // the last kKnowledgeNewest parsable lines, oldest first
  std::string_view rest(file);
  for (std::size_t line = 0; !rest.empty(); ++line) {
    const std::size_t nl = rest.find('\n');
    const std::string_view text = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto parsed = core::parse_json(text);
    if (!parsed) continue;
    Note n = read_note(*parsed, line);
    if (!query_words.empty()) n.score = score_note(n, query_words);
    if (n.score > 0 && (best.size() < kKnowledgeNotes || better(n, best.back()))) {
      best.insert(std::upper_bound(best.begin(), best.end(), n, better), n);
      if (best.size() > kKnowledgeNotes) best.pop_back();
    }
    if (best.empty()) {  // the newest are only needed while nothing matched
      newest.push_back(std::move(n));
      if (newest.size() > kKnowledgeNewest) newest.pop_front();
    }
  }
  std::vector<Note> selected;
  if (!best.empty()) selected = std::move(best);
  else selected.assign(newest.rbegin(), newest.rend());
  if (selected.empty()) return {};

  std::string out = kKnowledgeHeading;
  out += '\n';
  for (const Note& n : selected) {
    const std::string_view text = core::trim_unicode(n.text);
    const std::string_view tags = core::trim_unicode(n.tags);
    if (text.empty()) continue;
    out += "- ";
    if (!n.ts.empty()) {
      out += '[';
      out += n.ts;
      out += "] ";
    }
    out += text;
    if (!tags.empty()) {
      out += "  #";
      out += tags;
    }
    out += '\n';
  }
  const std::string_view cut = core::utf8_prefix(out, kKnowledgeMaxChars);
  if (cut.size() != out.size()) out.resize(cut.size());
  return out;
}

}  // namespace qyx::context
