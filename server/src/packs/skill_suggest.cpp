/*
 * Ranks the skill catalogue for a text by adding a word-match score to a weighted embedding
 * similarity. The catalogue is loaded first; a blank text returns its first entries at once,
 * without statistics or embeddings. Otherwise the word scores are computed, then the similarities,
 * then the skills that may not be offered are filtered out and the rest sorted and cut to the
 * limit. The two score arrays run parallel to the catalogue, so an index means the same skill in
 * all three. When embedding fails, the similarities stay at 0 and the word scores decide.
 */
#include "packs/skill_suggest.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "common/core/vector_math.hpp"
#include "common/rt/detached_thread.hpp"
#include "common/rt/one_shot.hpp"
#include "context/word_set.hpp"
#include "packs/skill_catalog.hpp"
#include "packs/skill_stats.hpp"
#include "packs/skill_vectors.hpp"

namespace qyx::packs {

using nlohmann::json;
using Vectors = std::vector<std::vector<float>>;

namespace {

// The embedding similarity from which a skill reads close to a text that shares no word with it.
constexpr float kCloseSimilarity = 0.4f;

std::mutex& embedder_mutex() {
  static std::mutex m;
  return m;
}

SkillEmbedder& embedder_slot() {
  static SkillEmbedder e;
  return e;
}

// Hands out a copy, so the callbacks run without the mutex held and a replacement installed
// meanwhile does not disturb a running call.
SkillEmbedder embedder() {
  std::lock_guard lock(embedder_mutex());
  return embedder_slot();
}

// The variable is read again on each call, so a change applies to the next text. A value of "A,
// ,b" adds "a" and "b": blank items are dropped, because an empty word would be found in any text.
std::vector<std::string> domain_words() {
  std::vector<std::string> words = {"tilbrek", "0052"};
  if (auto extra = core::env_get("QYX_SKILL_DOMAIN_WORDS")) {
    std::string_view rest = *extra;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view w = core::trim_unicode(rest.substr(0, comma));
      if (!w.empty()) words.push_back(core::unicode_lower(w));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return words;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// name, short, description, when_to_use and the tags, one blank between.
std::string embedding_text(const agent::SkillEntry& s) {
  return s.name + " " + s.short_ + " " + s.description + " " + s.when_to_use + " " + joined(s.tags);
}

json list_json(const std::vector<std::string>& v) { return v.empty() ? json::array() : json(v); }

double round1(double v) { return std::round(v * 10.0) / 10.0; }

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Uses weigh a quarter of a vote and are capped at 20, votes at 10 each way. With 9 uses, 3
// helpful and 1 bad the result is 9/4 + 3 - 1 = 4; the best case, 5 + 10 = 15, is cut to 10.
std::int64_t stats_adjustment(const SkillStats& stats, const std::string& name) {
  auto count = [&](const std::map<std::string, std::uint64_t>& m) {
    auto it = m.find(name);
    // The count is capped before the cast, so a huge stored number cannot turn negative.
    return it == m.end() ? std::int64_t{0} : static_cast<std::int64_t>(std::min<std::uint64_t>(it->second, INT64_MAX));
  };
  std::int64_t adj = std::min<std::int64_t>(count(stats.uses), 20) / 4 + std::min<std::int64_t>(count(stats.helpful), 10) -
                     std::min<std::int64_t>(count(stats.bad), 10);
  return std::clamp<std::int64_t>(adj, -10, 10);
}

std::int64_t lexical_score(const agent::SkillEntry& s, const context::WordSet& query,
                           const std::function<const SkillStats&()>& stats) {
  const context::WordSet words = context::word_set(embedding_text(s) + " " + joined(s.triggers));
  const std::string lower_name = core::unicode_lower(s.name);
  std::int64_t raw = 0;
  for (const auto& q : query) {
    // The size is in bytes: a three-letter Cyrillic word already takes 6 in UTF-8 and earns 8
    // points. The name test below is a separate substring match, so a word that passes both adds
    // 20.
    if (words.contains(q)) raw += q.size() >= 6 ? 8 : 5;
    if (core::contains(lower_name, q)) raw += 12;
  }
  if (raw == 0) return 0;  // priority and statistics only lift a skill the text already touches
  // The sum can fall to 0 or below: raw 5 with priority 0 and an adjustment of -10 gives -5, and
  // such a skill no longer counts as a word match in suggest_skills.
  return raw + s.priority + stats_adjustment(stats(), s.name);
}

// The embedder's answer within its limit; nothing on failure or when the limit passes first.
std::optional<Vectors> embed_within_limit(const SkillEmbedder& e, std::vector<std::string> inputs) {
  auto [tx, rx] = rt::one_shot<std::expected<Vectors, std::string>>();
  // The thread is detached and may outlive this call after a timeout, so it shares ownership of
  // the sender and carries its own copies of the callback and the texts.
  auto sender = std::make_shared<rt::OneShotSender<std::expected<Vectors, std::string>>>(std::move(tx));
  auto embed = e.embed;
  auto started = rt::start_detached_thread(
      [sender, embed, inputs = std::move(inputs)] { sender->set(embed(inputs)); });
  if (!started) return std::nullopt;
  std::optional<std::expected<Vectors, std::string>> got;
  // Four outcomes end here as "no answer": the deadline passed, the channel was not ready for
  // another reason, it held nothing, or the embedder returned an error.
  if (rx.recv_until(got, std::chrono::steady_clock::now() + e.limit) != rt::OneShotStatus::Ready || !got || !*got)
    return std::nullopt;
  return std::move(**got);
}

// Returns one similarity per catalogue entry, in catalogue order. Vectors still valid in the store
// are reused, and the others are embedded in the same call as the text and then stored.
std::vector<float> semantic_scores(const std::vector<agent::SkillEntry>& catalog, std::string_view text) {
  std::vector<float> out(catalog.size(), 0.0f);
  const SkillEmbedder e = embedder();
  if (!e.ready || !e.embed || !e.ready()) return out;
  const SkillVectorStore store = load_skill_vectors();
  std::vector<std::optional<std::vector<float>>> vec(catalog.size());
  std::vector<std::size_t> queued;
  // The text goes first, so the skill at queued[k] gets answer k + 1. If entry 0 of three is
  // stored, queued is {1, 2} and answer 2 belongs to entry 2. The text itself is embedded every
  // time.
  std::vector<std::string> inputs{std::string(text)};
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    auto it = store.vectors.find(catalog[i].name);
    // An edited SKILL.md or another model label makes the stored vector stale, since vectors of
    // different models cannot be compared.
    if (it != store.vectors.end() && it->second.hash == catalog[i].hash && it->second.model == kSkillEmbedModel) {
      vec[i] = it->second.vector;
    } else {
      queued.push_back(i);
      inputs.push_back(embedding_text(catalog[i]));
    }
  }
  auto got = embed_within_limit(e, std::move(inputs));
  if (!got) return out;
  std::vector<NamedSkillVector> fresh;
  // The second bound covers an answer shorter than the request: skills without a vector keep
  // similarity 0 and are not stored.
  for (std::size_t k = 0; k < queued.size() && k + 1 < got->size(); ++k) {
    const agent::SkillEntry& s = catalog[queued[k]];
    vec[queued[k]] = (*got)[k + 1];
    fresh.push_back({s.name, SkillVector{s.hash, std::string(kSkillEmbedModel), (*got)[k + 1]}});
  }
  store_skill_vectors(std::move(fresh));
  if (got->empty()) return out;
  const std::vector<float>& query = got->front();
  for (std::size_t i = 0; i < catalog.size(); ++i)
    if (vec[i]) out[i] = core::cosine_similarity(query, *vec[i]);
  return out;
}

}  // namespace

void install_skill_embedder(SkillEmbedder e) {
  std::lock_guard lock(embedder_mutex());
  embedder_slot() = std::move(e);
}

bool skill_applies(const agent::SkillEntry& skill, std::string_view text) {
  if (!skill.project) return true;
  if (!skill.auto_) return false;
  const std::string lower = core::unicode_lower(text);
  for (const auto& w : domain_words())
    if (core::contains(lower, w)) return true;
  // This is a substring match, so the tag "git" is also found in "digital". The minimum of 3
  // characters keeps very short tags from matching nearly any text; domain words have no such
  // minimum.
  auto mentions = [&](std::string_view word) {
    const std::string w = core::unicode_lower(word);
    return core::utf8_length(w) >= 3 && core::contains(lower, w);
  };
  for (const auto& t : skill.tags)
    if (mentions(t)) return true;
  for (const auto& t : skill.triggers)
    if (mentions(t)) return true;
  return mentions(skill.name);
}

std::vector<json> suggest_skills(std::string_view text, std::string_view project, std::size_t limit) {
  const std::vector<agent::SkillEntry> catalog = load_skill_catalog(project);
  const std::size_t keep = std::max<std::size_t>(limit, 1);
  std::vector<json> out;
  if (catalog.empty()) return out;
  const std::string_view trimmed = core::trim_unicode(text);
  // This branch does not ask skill_applies, so project skills with `auto` off can appear here, and
  // its objects have no description, project or hash.
  if (trimmed.empty()) {
    for (std::size_t i = 0; i < catalog.size() && i < keep; ++i) {
      const auto& s = catalog[i];
      out.push_back(json{{"name", s.name},
                         {"short", s.short_},
                         {"scope", skill_scope_word(s.scope)},
                         {"tags", list_json(s.tags)},
                         {"score", s.priority},
                         {"lexical", s.priority},
                         {"semantic", 0.0},
                         {"why", s.when_to_use.empty() ? s.short_ : s.when_to_use},
                         {"related", list_json(s.related)},
                         {"category", s.category}});
    }
    return out;
  }

  const context::WordSet query = context::word_set(trimmed);
  std::optional<SkillStats> stats;
  // The statistics file is read at most once per suggestion, and not at all when no skill shares a
  // word with the text.
  const std::function<const SkillStats&()> stats_once = [&]() -> const SkillStats& {
    if (!stats) stats = load_skill_stats();
    return *stats;
  };
  std::vector<std::int64_t> lexical(catalog.size());
  for (std::size_t i = 0; i < catalog.size(); ++i) lexical[i] = lexical_score(catalog[i], query, stats_once);
  const std::vector<float> semantic = semantic_scores(catalog, trimmed);

  struct Scored {
    std::size_t index;
    double score;
  };
  // Only a skill the text or the project points to is offered: one that shares a word with the
  // text, reads close to it, or belongs to the project. Listing the rest at score 0 put the
  // catalogue's first skills under every prompt.
  auto pointed_to = [&](std::size_t i) {
    return lexical[i] > 0 || semantic[i] >= kCloseSimilarity || catalog[i].project.has_value();
  };
  std::vector<Scored> ranked;
  // Similarity adds up to about 60 points: lexical 13 with similarity 0.5 scores 13 + 30 = 43. A
  // negative similarity adds nothing rather than lowering the word score.
  for (std::size_t i = 0; i < catalog.size(); ++i)
    if (skill_applies(catalog[i], trimmed) && pointed_to(i))
      ranked.push_back({i, static_cast<double>(lexical[i]) + 60.0 * std::max(0.0, static_cast<double>(semantic[i]))});
  // The stable sort leaves equal scores in catalogue order, so the same input gives the same list.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (ranked.size() > keep) ranked.resize(keep);

  for (const Scored& r : ranked) {
    const auto& s = catalog[r.index];
    const std::string& why_source =
        !s.when_to_use.empty() ? s.when_to_use : !s.short_.empty() ? s.short_ : s.description;
    // The similarity is reported as a percentage with one decimal, 0.4237 becoming 42.4, while the
    // score is rounded to one decimal only after sorting.
    out.push_back(json{{"name", s.name},
                       {"short", s.short_},
                       {"description", s.description},
                       {"scope", skill_scope_word(s.scope)},
                       {"project", s.project ? json(*s.project) : json(nullptr)},
                       {"tags", list_json(s.tags)},
                       {"score", finite_or_null(round1(r.score))},
                       {"lexical", lexical[r.index]},
                       {"semantic", finite_or_null(std::round(static_cast<double>(semantic[r.index]) * 1000.0) / 10.0)},
                       {"why", std::string(core::utf8_prefix(why_source, 300))},
                       {"hash", s.hash},
                       {"related", list_json(s.related)},
                       {"category", s.category}});
  }
  return out;
}

}  // namespace qyx::packs
