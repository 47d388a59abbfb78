#include "context/enrich_digests.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "common/core/plural.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::context {
namespace {

using nlohmann::json;

constexpr std::size_t kStderrLine = 180;
constexpr std::size_t kUrlShown = 180;
constexpr std::size_t kVisionShown = 280;
constexpr std::size_t kVisionErrorShown = 120;
constexpr std::size_t kVisionLines = 4;
constexpr int kCycleSteps = 101;
// The query travels in the same batch, so the embedder gets at most 25 texts per search.
constexpr std::size_t kWebTexts = 24;
// Bounds the pairwise vector comparison: 40 lessons already make 780 pairs.
constexpr std::size_t kSemanticLessonsMax = 40;
constexpr double kLessonDuplicateCosine = 0.86;

const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_blank(std::string_view s) { return core::trim_unicode(s).empty(); }

// The lines of a text, a carriage return at a line's end removed, no final empty piece.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The pieces are views into the caller's text, which has to outlive them. An empty line in the
  // middle counts, a final newline does not open a new one: "a", an empty line and "b", each ended
  // by a newline, give three pieces.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// A missing or non-integer code reads as 0, which the command digest treats as success.
std::int64_t exit_code(const json& result) {
  const json* c = member(result, "code");
  if (!c || !c->is_number_integer()) return 0;
  // is_number_integer is true for unsigned values as well. Those above the int64 maximum give 0
  // here, since a plain conversion would turn them into negative codes.
  if (c->is_number_unsigned()) {
    const auto u = c->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  return c->get<std::int64_t>();
}

std::string join_texts(const json& arr, std::string_view sep) {
  std::string out;
  // A flag and not out.empty(), because an empty first text must still be followed by a separator.
  bool first = true;
  for (const auto& v : arr) {
    if (!v.is_string()) continue;
    if (!first) out += sep;
    out += v.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

// Collects the distinct runs of letters and digits that have at least three characters. The length
// is counted in code points, so the Russian "для" qualifies with 3, not with its 6 bytes. Case is
// left alone: the caller lowers the text beforehand.
std::set<std::string> word_set(std::string_view text) {
  std::set<std::string> out;
  std::size_t i = 0;
  std::string word;
  std::size_t chars = 0;
  auto flush = [&] {
    if (chars >= 3) out.insert(word);
    word.clear();
    chars = 0;
  };
  while (i < text.size()) {
    const std::size_t start = i;
    auto c = core::decode_utf8(text, i);
    // Forces a step of one byte when the decoder consumed nothing, so broken UTF-8 cannot hold the
    // loop in place.
    if (i == start) ++i;
    if (c && core::is_alphanumeric(*c)) {
      word.append(text.substr(start, i - start));
      ++chars;
    } else {
      flush();
    }
  }
  // The last word has no separator after it to trigger the flush.
  flush();
  return out;
}

std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

bool semantic_on(const Embedder& embed) { return static_cast<bool>(embed); }

}  // namespace

std::size_t digest_line_count(std::string_view text) { return split_lines(text).size(); }

std::string lines_count(std::size_t n) { return core::ru_count(n, "строка", "строки", "строк"); }

// The dot product runs over the shared length, the norms over each full vector. Norms are floored
// at 1e-6, so an all-zero vector gives 0 and not a division by zero. For (1, 0) and (1, 1) the
// result is 1 / (1 × 1.414), about 0.71.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || b.empty()) return 0.0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
  for (float x : a) na += static_cast<double>(x) * x;
  for (float x : b) nb += static_cast<double>(x) * x;
  return dot / (std::max(std::sqrt(na), 1e-6) * std::max(std::sqrt(nb), 1e-6));
}

// Exit code 0 with a blank stderr ends in a single line. Anything else takes the detailed path, so
// a command that succeeded but wrote warnings is shown as "exit=0" together with its first stderr
// line.
void command_digest(std::string_view tool, const std::string& root, const json& result, Insights& out) {
  const std::int64_t code = exit_code(result);
  const std::string out_text = text_of(result, "stdout");
  const std::string err = text_of(result, "stderr");
  if (code == 0 && is_blank(err)) {
    out.push_back("command ok; stdout=" + lines_count(digest_line_count(out_text)));
    return;
  }
  const auto err_lines = split_lines(err);
  out.push_back("command exit=" + std::to_string(code) + "; stderr=" + lines_count(err_lines.size()));
  if (!is_blank(err))
    out.push_back("stderr: " + std::string(core::utf8_prefix(err_lines.empty() ? std::string_view() : err_lines[0], kStderrLine)));
  // Lowered by Unicode rules, since the Russian phrases have to match in any case as well.
  const std::string lower = core::unicode_lower(err);
  if (core::contains(lower, "timeout") || core::contains(lower, "таймаут"))
    out.push_back("timeout: для долгой операции используй job_start/job_output");
  if (core::contains(lower, "is not recognized") || core::contains(lower, "не распознан"))
    out.push_back("похоже на неверную оболочку: PowerShell-команду запускай с kind=ps1");
  if (const json* ai = member(result, "auto_installed"); ai && ai->is_array() && !ai->empty())
    out.push_back("auto-installed before run: " + join_texts(*ai, ", "));
  if (tool != "run_python") return;
  for (std::string_view line : err_lines) {
    const std::size_t at = line.find("line ");
    if (at == std::string_view::npos) continue;
    std::size_t end = at + 5;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    out.push_back("traceback: " + relative_slash_path(root, line) + " line " + std::string(line.substr(at + 5, end - at - 5)));
  }
}

void job_digest(const json& result, Insights& out) {
  const json* jid = member(result, "job_id");
  // A textual "job_id" is preferred, "id" is the fallback. Without either the status line is
  // dropped, but the output line below may still appear.
  const std::string id = jid && jid->is_string() ? jid->get<std::string>() : text_of(result, "id");
  if (!id.empty()) out.push_back("job " + id + " status=" + text_of(result, "status"));
  const std::string output = text_of(result, "output");
  if (!output.empty())
    out.push_back("job output: " + lines_count(digest_line_count(output)) + ", " +
                  std::to_string(core::utf8_length(output)) + " симв");
}

// Makes separate passes over the list for progress, parent links, repeated texts and cycles. The
// progress line appears for every non-empty list, the others only when their count is at least
// one.
void todo_digest(const json& result, Insights& out) {
  // todo_write answers the whole list under "todos"; "items" is the list as sent.
  const json* items = member(result, "todos");
  if (!items || !items->is_array()) items = member(result, "items");
  if (!items || !items->is_array() || items->empty()) return;
  std::size_t completed = 0;
  for (const auto& it : *items) completed += text_of(it, "status") == "completed";
  const std::size_t active = items->size() > completed ? items->size() - completed : 0;
  out.push_back("todo: " + core::ru_count(active, "активный", "активных", "активных") + ", " + std::to_string(completed) + " завершено");

  // All ids are gathered before a link is judged, because a child may stand ahead of its parent.
  // With ids a and b and parents a and z, the result is two links and one missing parent.
  std::set<std::string> ids;
  for (const auto& it : *items) ids.insert(text_of(it, "id"));
  std::size_t links = 0, missing = 0;
  for (const auto& it : *items) {
    const std::string parent = text_of(it, "parent_id");
    if (parent.empty()) continue;
    ++links;
    missing += !ids.contains(parent);
  }
  if (links >= 1)
    out.push_back("todo DAG: " + core::ru_count(links, "связь", "связи", "связей") + ", missing parents=" + std::to_string(missing));

  std::set<std::string> seen;
  std::size_t dups = 0;
  for (const auto& it : *items) {
    // The item's words as the todo tools read them: its content, else its text.
    const json* content = member(it, "content");
    std::string t = core::unicode_lower(
        core::trim_unicode(content && content->is_string() ? content->get<std::string>() : text_of(it, "text")));
    if (t.empty()) continue;
    // Counts repeats beyond the first occurrence: three items with the same text give 2. Texts are
    // trimmed and lowered before this, so "Fix " and "fix" are the same.
    if (!seen.insert(std::move(t)).second) ++dups;
  }
  if (dups >= 1) out.push_back("дубли todo: " + std::to_string(dups));

  std::map<std::string, std::string> parent_of;
  for (const auto& it : *items) {
    const json* id = member(it, "id");
    // When an id occurs twice, the later item's parent replaces the earlier one.
    if (id && id->is_string()) parent_of[id->get<std::string>()] = text_of(it, "parent_id");
  }
  std::size_t cycles = 0;
  // Climbs from each item through its parents and counts the item if the climb comes back to it.
  // Each member of a ring is counted, so a under b and b under a gives 2. An item that merely
  // leads into a ring never meets itself again; the step limit ends its walk. Rings of up to 101
  // items are recognised.
  for (const auto& [start, first_parent] : parent_of) {
    std::string cur = start;
    for (int step = 0; step < kCycleSteps; ++step) {
      auto found = parent_of.find(cur);
      // A parent that is not in the list, or no parent at all, ends the chain: no cycle from this
      // start.
      if (found == parent_of.end() || found->second.empty()) break;
      if (found->second == start) {
        ++cycles;
        break;
      }
      cur = found->second;
    }
  }
  if (cycles >= 1) out.push_back("todo cycles: " + std::to_string(cycles));
}

void page_digest(const json& result, Insights& out) {
  const json* t = member(result, "text");
  const std::string page = t && t->is_string() ? t->get<std::string>() : text_of(result, "content");
  if (page.empty()) return;
  const auto lines = split_lines(page);
  std::size_t headings = 0;
  for (std::string_view line : lines) {
    const std::string_view rest = core::trim_unicode(line);
    // Any line whose first visible character is "#" counts, so a shell comment in a code sample is
    // included.
    if (!rest.empty() && rest.front() == '#') ++headings;
  }
  std::size_t links = 0;
  // Counts the joint of a Markdown link, "](", without checking the rest. Images have it too,
  // which is why the figure is printed with "~". The search resumes after both characters.
  for (std::size_t pos = page.find("]("); pos != std::string::npos; pos = page.find("](", pos + 2)) ++links;
  out.push_back("web fetch: " + std::to_string(core::utf8_length(page)) + " симв, " + lines_count(lines.size()) +
                ", headings=" + std::to_string(headings) + ", links~" + std::to_string(links));
}

// Ranks the results twice: by how many query words appear in title and snippet, and by cosine to
// the query. The two lines may name different results.
void web_search_digest(const json& args, const json& result, const Embedder& embed, Insights& out) {
  const json* rs = member(result, "results");
  const json empty = json::array();
  const json& results = rs && rs->is_array() ? *rs : empty;
  const std::string raw_query = text_of(args, "query");
  const std::string q(core::trim_unicode(raw_query));
  const std::string query = core::unicode_lower(q);
  // These are views into query, which must stay unchanged while they are used.
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < query.size();) {
    if (std::size_t n = core::unicode_space_len(query, i)) {
      i += n;
      continue;
    }
    std::size_t end = i;
    while (end < query.size() && core::unicode_space_len(query, end) == 0) ++end;
    std::string_view w(query.data() + i, end - i);
    if (w.size() >= 3) words.push_back(w);
    i = end;
  }
  std::set<std::string> domains;
  int best_score = 0;
  std::string best_url;
  std::vector<std::string> texts;
  for (const auto& r : results) {
    const std::string url = text_of(r, "url");
    std::size_t a = url.find('/');
    if (a != std::string::npos) {
      std::size_t b = url.find('/', a + 1);
      if (b != std::string::npos) {
        std::size_t c = url.find('/', b + 1);
        domains.insert(url.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1));
      }
    }
    const std::string text = text_of(r, "title") + " " + text_of(r, "snippet");
    texts.push_back(text);
    const std::string hay = core::unicode_lower(text);
    int score = 0;
    // A word adds at most 1 however often it occurs, and it matches inside longer words too.
    for (auto w : words) score += core::contains(hay, w);
    // Strictly greater, so among equal scores the earliest result stays the best match.
    if (score >= 1 && score > best_score) {
      best_score = score;
      best_url = url;
    }
  }
  if (!results.empty())
    out.push_back("web: " + core::ru_count(results.size(), "результат", "результата", "результатов") + ", " +
                  core::ru_count(domains.size(), "домен", "домена", "доменов"));
  if (best_score >= 1) out.push_back("best match (" + std::to_string(best_score) + "): " + std::string(core::utf8_prefix(best_url, kUrlShown)));

  if (texts.empty() || q.empty() || !semantic_on(embed)) return;
  // The query goes first: vector 0 belongs to it, and vector i to result i - 1.
  std::vector<std::string> batch{q};
  for (std::size_t i = 0; i < texts.size() && i < kWebTexts; ++i) batch.push_back(texts[i]);
  auto vectors = embed(batch);
  // With fewer than two vectors there is nothing to compare the query with.
  if (!vectors || vectors->size() < 2) return;
  double best = -std::numeric_limits<double>::infinity();
  std::size_t at = 0;
  for (std::size_t i = 1; i < vectors->size(); ++i) {
    const double c = cosine((*vectors)[0], (*vectors)[i]);
    if (c > best) {
      best = c;
      at = i - 1;
    }
  }
  // Guards the index in case the embedder returned more vectors than there are results, or no
  // comparison set a best one within range.
  if (at < results.size())
    out.push_back("semantic best (" + two_decimals(best) + "): " +
                  std::string(core::utf8_prefix(text_of(results[at], "url"), kUrlShown)));
}

// Each field gives its line independently of the others, so a failed vision step still leaves size
// and type.
void image_digest(const json& result, Insights& out) {
  if (auto size = unsigned_member(result, "size")) out.push_back("image: " + std::to_string(*size) + " байт");
  if (const json* m = member(result, "mime"); m && m->is_string()) out.push_back("mime: " + m->get<std::string>());
  if (const json* v = member(result, "vision"); v && v->is_string()) {
    const auto lines = split_lines(v->get_ref<const std::string&>());
    std::string joined;
    // The first four lines are joined before the text is cut, so the 280 characters include the
    // separators.
    for (std::size_t i = 0; i < lines.size() && i < kVisionLines; ++i) {
      if (i) joined += " / ";
      joined += lines[i];
    }
    if (!is_blank(joined)) out.push_back("vision/OCR: " + std::string(core::utf8_prefix(joined, kVisionShown)));
  }
  if (const json* e = member(result, "vision_error"); e && e->is_string())
    out.push_back("vision error: " + std::string(core::utf8_prefix(e->get_ref<const std::string&>(), kVisionErrorShown)));
}

void lesson_digest(const json& result, const Embedder& embed, Insights& out) {
  const json* list = member(result, "items");
  if (!list || !list->is_array()) list = member(result, "lessons");
  if (!list || !list->is_array() || list->empty()) return;
  out.push_back("lessons: " + std::to_string(list->size()));
  std::vector<std::string> texts;
  for (const auto& l : *list) {
    const json* rule = member(l, "rule");
    std::string t = core::unicode_lower(rule && rule->is_string() ? rule->get<std::string>() : text_of(l, "text"));
    // Lessons without text are left out of both comparisons, although the count above includes
    // them.
    if (!t.empty()) texts.push_back(std::move(t));
  }
  std::vector<std::set<std::string>> sets;
  for (const auto& t : texts) sets.push_back(word_set(t));
  std::size_t lexical = 0;
  for (std::size_t i = 0; i < sets.size(); ++i)
    for (std::size_t j = i + 1; j < sets.size(); ++j) {
      std::size_t both = 0;
      for (const auto& w : sets[i]) both += sets[j].contains(w);
      // Words of both sets together, with the shared ones counted once.
      const std::size_t either = sets[i].size() + sets[j].size() - both;
      // Shared words as an integer percentage of all words of the pair. Sets of 4 and 3 words with
      // 3 in common give 300 / 4 = 75 and count as duplicates. The floor of 1 avoids dividing by
      // zero when neither lesson has a word long enough.
      if (both * 100 / std::max<std::size_t>(either, 1) >= 75) ++lexical;
    }
  if (lexical >= 1) out.push_back("possible duplicate lessons (lexical): " + std::to_string(lexical));
  // One text has no partner, and above the limit the vector pass is skipped whole, not run on a
  // part of the list.
  if (texts.size() < 2 || texts.size() > kSemanticLessonsMax || !semantic_on(embed)) return;
  auto vectors = embed(texts);
  if (!vectors) return;
  std::size_t semantic = 0;
  for (std::size_t i = 0; i < vectors->size(); ++i)
    for (std::size_t j = i + 1; j < vectors->size(); ++j) semantic += cosine((*vectors)[i], (*vectors)[j]) >= kLessonDuplicateCosine;
  if (semantic >= 1) out.push_back("possible duplicate lessons (semantic): " + std::to_string(semantic));
}

}  // namespace qyx::context
