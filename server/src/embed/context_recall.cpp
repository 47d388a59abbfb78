#include "embed/context_recall.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "embed/embed_client.hpp"
#include "store/context_index_file.hpp"
#include "store/trace.hpp"

namespace qyx::embed {

namespace {

using nlohmann::json;

constexpr std::size_t kNewestMessagesSkipped = 2;
constexpr std::size_t kMinMessageBytes = 24;
constexpr std::size_t kMessageChunkChars = 1400;
constexpr std::size_t kToolEventsExamined = 250;
constexpr std::size_t kMinPreviewBytes = 32;
constexpr std::size_t kPreviewChunkChars = 1200;
constexpr std::size_t kOverlapChars = 120;
constexpr std::size_t kMaxCandidates = 1200;
constexpr std::size_t kMaxEntries = 1600;
constexpr std::size_t kHashedLength = 512;
constexpr std::size_t kMostChunks = 12;
constexpr float kMinScore = 0.12f;
constexpr std::size_t kReturnedChars = 900;
constexpr std::uint64_t kToolSeqBase = 100000;

void add_chunks(std::vector<store::IndexEntry>& out, std::string_view text, std::size_t size, const std::string& prefix,
                const std::string& role, std::uint64_t seq) {
  std::size_t j = 0;
  for (std::string& chunk : chunk_chars_with_overlap(text, size)) {
    store::IndexEntry e;
    e.id = prefix + ":" + std::to_string(j++);
    e.role = role;
    e.seq = seq;
    e.hash = chunk_hash(chunk);
    e.text = std::move(chunk);
    out.push_back(std::move(e));
  }
}

std::vector<store::IndexEntry> candidates_of(const store::Chat& chat) {
  std::vector<store::IndexEntry> out;
  const std::size_t n = chat.messages.size();
  const std::size_t chunked = n > kNewestMessagesSkipped ? n - kNewestMessagesSkipped : 0;
  // Candidates past the cap would be dropped: the walk stops once it is reached.
  for (std::size_t i = 0; i < chunked && out.size() < kMaxCandidates; ++i) {
    const store::Message& m = chat.messages[i];
    if (m.role == "compact" || m.role == "reasoning") continue;
    const std::string_view content = core::trim_unicode(m.content);
    if (content.size() < kMinMessageBytes) continue;
    add_chunks(out, content, kMessageChunkChars, "m" + std::to_string(i), m.role, i);
  }
  const std::size_t events = std::min(chat.tool_events.size(), kToolEventsExamined);
  for (std::size_t k = 0; k < events && out.size() < kMaxCandidates; ++k) {
    const json& ev = chat.tool_events[chat.tool_events.size() - 1 - k];
    if (!ev.is_object()) continue;
    auto kind = ev.find("kind");
    auto preview = ev.find("preview");
    if (kind == ev.end() || *kind != "result" || preview == ev.end() || !preview->is_string()) continue;
    const std::string_view text = core::trim_unicode(preview->get_ref<const std::string&>());
    if (text.size() < kMinPreviewBytes) continue;
    auto name_it = ev.find("name");
    const std::string name = name_it != ev.end() && name_it->is_string() ? name_it->get<std::string>() : "tool";
    // Listings of tool schemas say nothing about the work done.
    if (name == "mcp_status" || name == "mcp_list" || core::contains(text, "\"input_schema\"")) continue;
    add_chunks(out, text, kPreviewChunkChars, "e" + std::to_string(k), "tool:" + name, kToolSeqBase + k);
  }
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

std::string chunk_hash(std::string_view text) {
  const std::string full = core::hex64(core::fnv1a64(text));
  const std::size_t first = full.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : full.substr(first);
}

std::vector<std::string> chunk_chars_with_overlap(std::string_view text, std::size_t size) {
  // Most texts are one chunk: their characters are counted, not indexed.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars <= size; ++chars) (void)core::decode_utf8(text, i);
  if (chars > 0 && chars <= size) return {std::string(text)};
  std::vector<std::size_t> starts;  // byte offset of every character, and the end
  starts.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    (void)core::decode_utf8(text, i);
  }
  const std::size_t n = starts.size();
  starts.push_back(text.size());
  std::vector<std::string> out;
  if (n == 0 || size == 0) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(start + size, n);
    out.emplace_back(text.substr(starts[start], starts[end] - starts[start]));
    if (start + size >= n) break;
    // A size within the overlap would never move on.
    start = end > start + kOverlapChars ? end - kOverlapChars : start + 1;
  }
  return out;
}

std::vector<float> hashed_lexical_vector(std::string_view text, std::size_t length) {
  std::vector<float> v(length, 0.0f);
  if (length == 0) return v;
  const std::string lower = core::unicode_lower(text);
  const std::string_view s = lower;
  auto add_token = [&](std::size_t from, std::size_t to, std::size_t chars) {
    if (chars < 2) return;
    const std::string_view tok = s.substr(from, to - from);
    const std::uint64_t h = core::fnv1a64(tok);
    const float weight = 1.0f + std::max(std::log(static_cast<float>(tok.size())), 0.0f);
    float& slot = v[static_cast<std::size_t>(h % length)];
    if (h >> 63) slot -= weight;
    else slot += weight;
  };
  std::size_t tok_start = 0, chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const auto cp = core::decode_utf8(s, i);
    const bool word = cp && (*cp == U'_' || *cp == U'-' || core::is_alphanumeric(*cp));
    if (word) {
      if (chars == 0) tok_start = at;
      ++chars;
    } else {
      add_token(tok_start, at, chars);
      chars = 0;
    }
  }
  add_token(tok_start, s.size(), chars);
  float norm = 0.0f;
  for (float x : v) norm += x * x;
  norm = std::sqrt(norm);
  if (norm > 0.0f)
    for (float& x : v) x /= norm;
  return v;
}

namespace {

// A file of version 1 written after a fallback to hashed vectors, in the compact form this
// module writes: its entries are dropped whatever they hold, so its head alone is read, and the
// vectors of every chunk are not parsed for nothing on each turn while the model is away.
bool hashed_file_of_version_one(std::string_view text) {
  constexpr std::string_view head = R"({"version":1,"model":")";
  constexpr std::string_view source = R"(","source":")";
  if (!text.starts_with(head)) return false;
  const std::size_t at = text.find(source, head.size());
  return at != std::string_view::npos && text.substr(at + source.size()).starts_with(R"(hash","entries":)");
}

}  // namespace

json index_chat_context(const store::Chat& chat, std::string_view query, std::size_t limit, std::stop_token stop,
                        const TextEmbedder& embedder) {
  if (core::trim_unicode(query).empty()) return json{{"chunks", json::array()}, {"indexed", 0}, {"source", "none"}};
  const TextEmbedder& embed = embedder ? embedder : TextEmbedder(embed_if_loaded);
  const std::string marker(store::kEmbedEngineMarker);
  const std::filesystem::path path = store::context_index_dir(chat.id);

  store::IndexFile index;
  if (auto text = store::read_index_text(path); text && !hashed_file_of_version_one(*text))
    if (auto parsed = store::parse_index_file(*text)) index = std::move(*parsed);
  if (index.version == 0) index.version = 1;
  if (index.source != marker || index.model != store::kContextIndexModel) index.entries.clear();
  std::string source = marker;
  std::string fallback_reason;  // why the model's vectors were not used, when they were not

  std::vector<store::IndexEntry> fresh = candidates_of(chat);
  store::trace_event(chat.id, "semantic_recall_start",
                     json{{"candidates", fresh.size()}, {"indexed", index.entries.size()}});
  {
    std::unordered_set<std::string> known;
    for (const auto& e : index.entries) known.insert(e.hash);
    std::erase_if(fresh, [&](const store::IndexEntry& c) { return known.contains(c.hash); });
  }
  if (!fresh.empty()) {
    store::trace_event(chat.id, "semantic_recall_embedding_start",
                       json{{"indexed", index.entries.size()}, {"texts", fresh.size()}});
    std::vector<std::string> texts;
    texts.reserve(fresh.size());
    for (const auto& c : fresh) texts.push_back(c.text);
    auto vecs = embed(texts);
    if (!vecs) {
      source = store::kHashSource;
      fallback_reason = vecs.error();
      store::trace_event(chat.id, "semantic_recall_embedding_fallback",
                         json{{"reason", fallback_reason}, {"texts", fresh.size()}});
    } else {
      for (std::size_t i = 0; i < fresh.size() && i < vecs->size(); ++i) fresh[i].vec = std::move((*vecs)[i]);
      store::trace_event(chat.id, "semantic_recall_embedding_done", json{{"texts", fresh.size()}});
    }
  }
  const bool none_kept = index.entries.empty();
  for (auto& c : fresh) {
    if (c.vec.empty()) c.vec = hashed_lexical_vector(c.text, kHashedLength);
    index.entries.push_back(std::move(c));
  }
  if (index.entries.size() > kMaxEntries)
    index.entries.erase(index.entries.begin(),
                        index.entries.begin() + static_cast<std::ptrdiff_t>(index.entries.size() - kMaxEntries));
  index.model = store::kContextIndexModel;
  index.source = source;

  store::trace_event(chat.id, "semantic_recall_query_start", json{{"indexed", index.entries.size()}, {"source", source}});
  // Model vectors are compared only with model vectors of the same length; anything else is
  // scored lexically, hashed query against hashed chunk texts.
  std::vector<float> qvec;
  bool lexical = true;
  if (source == marker) {
    if (auto q = embed({std::string(query)}); q && !q->empty() && !q->back().empty()) {
      qvec = std::move(q->back());
      lexical = !std::all_of(index.entries.begin(), index.entries.end(),
                             [&](const store::IndexEntry& e) { return e.vec.size() == qvec.size(); });
    } else if (!q) {
      fallback_reason = q.error();
    }
  }
  if (lexical) qvec = hashed_lexical_vector(query, kHashedLength);

  std::vector<std::pair<float, const store::IndexEntry*>> scored;
  scored.reserve(index.entries.size());
  // After a fallback that kept no model vectors, every entry's vector is the hashed one of its
  // text: scored as it is, not hashed again.
  const bool hashed = source == store::kHashSource && none_kept;
  for (const auto& e : index.entries) {
    const bool as_stored = !lexical || (hashed && e.vec.size() == kHashedLength);
    const float s = as_stored ? dot(qvec, e.vec) : dot(qvec, hashed_lexical_vector(e.text, kHashedLength));
    if (std::isfinite(s)) scored.emplace_back(s, &e);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json chunks = json::array();
  const std::size_t take = std::min({limit, kMostChunks, scored.size()});
  for (std::size_t i = 0; i < take; ++i) {
    const auto& [s, e] = scored[i];
    if (!(s > kMinScore)) continue;
    chunks.push_back(json{{"role", e->role},
                          {"score", std::round(static_cast<double>(s) * 1000.0) / 1000.0},
                          {"seq", e->seq},
                          {"source", e->seq < kToolSeqBase ? "message" : "tool"},
                          {"text", std::string(core::utf8_prefix(e->text, kReturnedChars))}});
  }
  // A file of hashed vectors is never read back for them (the next call drops its entries): they
  // are left out, some 5 KB a chunk less to write, and to hold, on every turn while the model is
  // away. The entries stay, so the index's view still counts them.
  if (source == store::kHashSource)
    for (auto& e : index.entries) e.vec = {};
  // An abandoned call leaves the file as it found it.
  if (!stop.stop_requested()) store::write_index_file_soon(path, index);
  json done{{"chunks", chunks.size()}, {"indexed", index.entries.size()}, {"source", source}};
  if (!fallback_reason.empty()) done["reason"] = fallback_reason;
  store::trace_event(chat.id, "semantic_recall_done", done);
  const std::size_t indexed = index.entries.size();
  json out{{"chunks", std::move(chunks)},
           {"engine", store::kEmbedEngineLabel},
           {"indexed", indexed},
           {"model", store::kContextIndexModel},
           {"source", source}};
  if (!fallback_reason.empty()) out["reason"] = std::move(fallback_reason);
  return out;
}

}  // namespace qyx::embed
