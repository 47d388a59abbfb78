/*
 * Turns text into token ids with a Unigram vocabulary read from JSON. from_json checks the
 * document and fills an Impl, or returns an error text. encode then passes the text through
 * normalize, which runs the parsed steps in order, and pre_tokenize, which marks spaces and cuts
 * words; the Viterbi search in Impl splits each word into pieces, and the special ids go around
 * the result. After loading, the const methods only read Impl; the cached break iterator, which
 * does change, is kept per thread.
 */
#include "embed/unigram_tokenizer.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstring>
#include <limits>
#include <unordered_map>

#include "common/core/base64.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"

namespace qyx::embed {

using nlohmann::json;

namespace {

constexpr std::string_view kMetaspace = "\xE2\x96\x81";  // U+2581
// Viterbi's score for an unknown character: below every piece, as SentencePiece does.
constexpr double kUnknownPenalty = 10.0;

// SentencePiece's precompiled character map: a little-endian trie size, a double-array trie
// (darts-clone units) over UTF-8 byte sequences, then the pool of NUL-ended replacements.
class CharMap {
 public:
  // A trie size of 8 gives two units and a pool that starts at byte 12. An empty blob is no error:
  // it gives a map without units, and apply_charmap then returns the text unchanged.
  static std::expected<CharMap, std::string> parse(std::string_view blob) {
    CharMap m;
    if (blob.empty()) return m;
    if (blob.size() < 4) return std::unexpected("Precompiled: charsmap too short");
    std::uint32_t trie_bytes = 0;
    std::memcpy(&trie_bytes, blob.data(), 4);
    // The length check above keeps `size() - 4` from wrapping, so this bound holds the copy below
    // inside the blob.
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) return std::unexpected("Precompiled: bad trie size");
    m.units_.resize(trie_bytes / 4);
    std::memcpy(m.units_.data(), blob.data() + 4, trie_bytes);
    m.pool_ = std::string(blob.substr(4 + trie_bytes));
    return m;
  }
  bool empty() const { return units_.empty(); }

  // The replacement of the shortest key that begins `chunk`, as the model's own tokenizer
  // takes it; nothing when no key does.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    if (units_.empty()) return std::nullopt;
    std::size_t pos = 0;
    // The walk starts at unit 0. Each step XORs the position with the byte, checks the unit found
    // there, then XORs with that unit's offset to reach its children.
    pos ^= offset(units_[0]);
    for (unsigned char c : chunk) {
      pos ^= c;
      if (pos >= units_.size()) return std::nullopt;
      std::uint32_t u = units_[pos];
      // Bit 31 is part of the label, so a unit that has it set never passes for a byte.
      if (label(u) != c) return std::nullopt;
      pos ^= offset(u);
      if (has_leaf(u)) {
        if (pos >= units_.size()) return std::nullopt;
        // The leaf flag means that the unit at the children's offset holds a value: its low 31
        // bits are where the replacement starts in the pool. The returned view points into pool_
        // and lasts no longer than this map. It may be empty, which deletes the text, unlike
        // nullopt.
        std::size_t at = units_[pos] & 0x7FFFFFFFu;
        if (at >= pool_.size()) return std::nullopt;
        std::size_t end = pool_.find('\0', at);
        return std::string_view(pool_).substr(at, (end == std::string::npos ? pool_.size() : end) - at);
      }
    }
    return std::nullopt;
  }

 private:
  static bool has_leaf(std::uint32_t u) { return (u >> 8) & 1; }
  static std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
  // Bit 9 shifts the offset left by 8: 0x800 gives 2, while 0xA00 gives 2 << 8 = 512.
  static std::size_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
  std::vector<std::uint32_t> units_;
  std::string pool_;
};

struct Pcre2Free {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// apply_replace takes the literal only when regex is null. Copies of the struct share one compiled
// pattern, freed with the last of them.
struct Replace {
  std::string literal;  // when the pattern is a plain string
  std::shared_ptr<pcre2_code> regex;
  std::string content;
};

struct Normalizer {
  enum class Kind { Precompiled, Replace } kind;
  CharMap map;
  Replace replace;
};

// Flattens the normalizer tree into a list in running order: a Sequence appends the steps of each
// child, nested ones too, and the first child that fails ends the parse. A null normalizer gives
// an empty list.
std::expected<std::vector<Normalizer>, std::string> parse_normalizers(const json& n) {
  std::vector<Normalizer> out;
  if (n.is_null()) return out;
  if (!n.is_object()) return std::unexpected("normalizer is not an object");
  std::string type = n.value("type", "");
  if (type == "Sequence") {
    if (!n.contains("normalizers") || !n["normalizers"].is_array()) return std::unexpected("Sequence without normalizers");
    for (auto& sub : n["normalizers"]) {
      auto r = parse_normalizers(sub);
      if (!r) return r;
      out.insert(out.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
    }
    return out;
  }
  if (type == "Precompiled") {
    // A missing map counts as an empty one, a step that changes nothing; a map that is given must
    // decode and parse.
    std::string b64 = n.contains("precompiled_charsmap") && n["precompiled_charsmap"].is_string()
                          ? n["precompiled_charsmap"].get<std::string>()
                          : "";
    std::string blob;
    if (!b64.empty()) {
      auto d = core::base64_decode(b64);
      if (!d) return std::unexpected("Precompiled: " + d.error());
      blob = std::move(*d);
    }
    auto m = CharMap::parse(blob);
    if (!m) return std::unexpected(m.error());
    out.push_back({Normalizer::Kind::Precompiled, std::move(*m), {}});
    return out;
  }
  if (type == "Replace") {
    Replace r;
    const json& p = n.value("pattern", json::object());
    r.content = n.value("content", "");
    if (p.contains("String") && p["String"].is_string()) {
      r.literal = p["String"].get<std::string>();
      // An empty literal would match without moving the search on, and apply_replace would loop
      // forever.
      if (r.literal.empty()) return std::unexpected("Replace: empty pattern");
    } else if (p.contains("Regex") && p["Regex"].is_string()) {
      auto pat = p["Regex"].get<std::string>();
      int err = 0;
      PCRE2_SIZE at = 0;
      pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(), PCRE2_UTF, &err, &at, nullptr);
      if (!c) return std::unexpected("Replace: bad pattern " + pat);
      r.regex = std::shared_ptr<pcre2_code>(c, Pcre2Free{});
    } else {
      return std::unexpected("Replace: pattern is neither String nor Regex");
    }
    out.push_back({Normalizer::Kind::Replace, {}, std::move(r)});
    return out;
  }
  return std::unexpected("normalizer kind not supported: " + (type.empty() ? std::string("(none)") : type));
}

// Replaces matches from left to right; inserted content is not searched again and goes in as it
// stands. With content "-", the pattern `x*` turns "ab" into "-a-b-", as it matches empty at 0, 1
// and 2.
std::string apply_replace(const Replace& r, std::string_view s) {
  std::string out;
  if (!r.regex) {
    std::size_t i = 0;
    for (;;) {
      std::size_t j = s.find(r.literal, i);
      if (j == std::string_view::npos) break;
      out.append(s.substr(i, j - i)).append(r.content);
      i = j + r.literal.size();
    }
    out.append(s.substr(i));
    return out;
  }
  // Matching writes to this block, so each call has its own and threads share only the compiled
  // pattern.
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
      pcre2_match_data_create_from_pattern(r.regex.get(), nullptr), pcre2_match_data_free);
  std::size_t i = 0;
  while (i <= s.size()) {
    int rc = pcre2_match(r.regex.get(), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), i, 0, md.get(), nullptr);
    // No match and a match error are both negative; either way the rest of the text is kept as it
    // is.
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    out.append(s.substr(i, ov[0] - i)).append(r.content);
    if (ov[1] == ov[0]) {  // an empty match moves on by one character
      if (ov[0] >= s.size()) {
        i = s.size() + 1;
        break;
      }
      std::size_t n = 1;
      while (ov[0] + n < s.size() && (static_cast<unsigned char>(s[ov[0] + n]) & 0xC0) == 0x80) ++n;
      out.append(s.substr(ov[0], n));
      i = ov[0] + n;
    } else {
      i = ov[1];
    }
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

// Grapheme clusters of a UTF-8 text (ICU's character break rules). Opening a break iterator
// costs far more than encoding a short text, so each thread keeps one.
std::vector<std::string_view> graphemes(std::string_view s) {
  // A failed open leaves bi null, and each call on this thread then takes the fallback below.
  struct Breaker {
    UBreakIterator* bi = nullptr;
    UText* ut = nullptr;
    Breaker() {
      UErrorCode st = U_ZERO_ERROR;
      bi = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &st);
      if (U_FAILURE(st)) bi = nullptr;
    }
    ~Breaker() {
      if (bi) ubrk_close(bi);
      if (ut) utext_close(ut);
    }
  };
  thread_local Breaker b;
  std::vector<std::string_view> out;
  UErrorCode st = U_ZERO_ERROR;
  if (b.bi) {
    // Handing the last UText back lets ICU reuse it; on the first call it is null and ICU
    // allocates one.
    b.ut = utext_openUTF8(b.ut, s.data(), static_cast<int64_t>(s.size()), &st);
    if (U_SUCCESS(st)) ubrk_setUText(b.bi, b.ut, &st);
  }
  if (!b.bi || U_FAILURE(st)) {
    out.push_back(s);
    return out;
  }
  // Over a UTF-8 UText the boundaries are byte offsets, so they can cut the view directly.
  std::int32_t prev = ubrk_first(b.bi);
  for (std::int32_t next = ubrk_next(b.bi); next != UBRK_DONE; prev = next, next = ubrk_next(b.bi))
    out.push_back(s.substr(static_cast<std::size_t>(prev), static_cast<std::size_t>(next - prev)));
  return out;
}

// A cluster under 6 bytes is looked up whole first, and a hit replaces all of it, even when the
// key covers only its first bytes. So `e` plus a combining accent (1 + 2 bytes) can become one
// letter.
std::string apply_charmap(const CharMap& m, std::string_view s) {
  if (m.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (auto g : graphemes(s)) {
    if (g.size() < 6) {
      if (auto t = m.transform(g)) {
        out.append(*t);
        continue;
      }
    }
    // Longer clusters, and short ones without a hit, go character by character; what the map does
    // not know is copied.
    for (std::size_t i = 0; i < g.size();) {
      std::size_t n = 1;
      while (i + n < g.size() && (static_cast<unsigned char>(g[i + n]) & 0xC0) == 0x80) ++n;
      auto part = g.substr(i, n);
      if (auto t = m.transform(part)) out.append(*t);
      else out.append(part);
      i += n;
    }
  }
  return out;
}

// Pieces are looked up by views of the word, without a string made for each try.
struct PieceHash {
  using is_transparent = void;
  // Lookup by view relies on a string and a view of the same text having equal hashes, which the
  // standard promises. It needs both is_transparent here and equal_to<> in the map.
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using PieceMap = std::unordered_map<std::string, std::pair<std::int64_t, double>, PieceHash, std::equal_to<>>;

// Byte length of the character at i: C3 A9 gives 2. It is at least 1 even on malformed input, so
// loops that add it always advance.
std::size_t char_len(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

struct UnigramTokenizer::Impl {
  std::vector<Normalizer> normalizers;
  bool metaspace = false;
  std::string replacement{kMetaspace};
  bool prepend = true;
  bool split = true;
  PieceMap pieces;
  // Length of the longest piece, which bounds the inner loop of viterbi.
  std::size_t max_piece_bytes = 0;
  std::int64_t unk_id = -1;
  double unk_score = 0;
  std::vector<std::int64_t> prefix, suffix;
  std::int64_t pad = 0;

  // Finds the split of w with the highest sum of scores. best[j] is the best sum for the first j
  // bytes, from[j] the start of its last piece, id[j] that piece's id. With a = -2, b = -3 and ab
  // = -4, best[2] is set to -4 by ab; a then b gives -5 and loses. On a tie the earlier start
  // stays, so the longer last piece wins.
  std::vector<std::int64_t> viterbi(std::string_view w) const {
    const double none = -std::numeric_limits<double>::infinity();
    std::vector<double> best(w.size() + 1, none);
    std::vector<std::size_t> from(w.size() + 1, 0);
    std::vector<std::int64_t> id(w.size() + 1, -1);
    best[0] = 0;
    for (std::size_t i = 0; i < w.size(); i += char_len(w, i)) {
      if (best[i] == none) continue;
      std::size_t first = char_len(w, i);
      bool single = false;
      // Ends move by whole characters, so no candidate is cut inside one.
      for (std::size_t j = i + first; j <= w.size() && j - i <= max_piece_bytes; j += char_len(w, j)) {
        auto it = pieces.find(w.substr(i, j - i));
        if (it != pieces.end()) {
          if (j == i + first) single = true;
          double cand = best[i] + it->second.second;
          if (cand > best[j]) {
            best[j] = cand;
            from[j] = i;
            id[j] = it->second.first;
          }
        }
        if (j == w.size()) break;
      }
      // A character that is no piece by itself gets an unknown edge. So each character boundary
      // can be reached, and the walk back from the end arrives at 0.
      if (!single) {
        std::size_t j = i + first;
        double cand = best[i] + unk_score;
        if (cand > best[j]) {
          best[j] = cand;
          from[j] = i;
          id[j] = unk_id;
        }
      }
    }
    std::vector<std::int64_t> out;
    for (std::size_t j = w.size(); j > 0; j = from[j]) out.push_back(id[j]);
    std::reverse(out.begin(), out.end());
    // Neighbouring unknown characters make one unknown token.
    std::vector<std::int64_t> fused;
    // With unknown id 0, the ids 5 0 0 7 become 5 0 7. The list is new for each word, so unknowns
    // of neighbouring words stay apart.
    for (auto t : out)
      if (!(t == unk_id && !fused.empty() && fused.back() == unk_id)) fused.push_back(t);
    return fused;
  }
};

// The moves and the destructor are defined here, where Impl is complete, because unique_ptr needs
// the full type to delete it. A moved-from tokenizer has no Impl, so its methods must not be
// called.
UnigramTokenizer::UnigramTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnigramTokenizer::UnigramTokenizer(UnigramTokenizer&&) noexcept = default;
UnigramTokenizer& UnigramTokenizer::operator=(UnigramTokenizer&&) noexcept = default;
UnigramTokenizer::~UnigramTokenizer() = default;

namespace {

// Ids listed in the template's own table win, and there may be several; otherwise the name is
// looked up in the vocabulary. The 0 returned only means success. An error can leave `into` half
// filled, but from_json then drops the whole Impl.
std::expected<std::int64_t, std::string> special_id(const json& specials, const std::string& name,
                                                    const PieceMap& pieces,
                                                    std::vector<std::int64_t>& into) {
  if (specials.is_object() && specials.contains(name) && specials[name].contains("ids") &&
      specials[name]["ids"].is_array()) {
    for (auto& v : specials[name]["ids"]) {
      if (!v.is_number_integer()) return std::unexpected("special token " + name + ": bad id");
      into.push_back(v.get<std::int64_t>());
    }
    return 0;
  }
  auto it = pieces.find(name);
  if (it == pieces.end()) return std::unexpected("special token not in the vocabulary: " + name);
  into.push_back(it->second.first);
  return 0;
}

}  // namespace

// The vocabulary is loaded first because the unknown id is checked against its size, and special
// tokens and padding may be looked up in it.
std::expected<UnigramTokenizer, std::string> UnigramTokenizer::from_json(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("tokenizer.json: not a JSON object");
  auto impl = std::make_unique<Impl>();
  // value() returns a copy; the const reference keeps it alive to the end of the scope, here and
  // below.
  const json& model = doc.value("model", json::object());
  std::string mtype = model.value("type", "");
  if (mtype != "Unigram") return std::unexpected("tokenizer model kind not supported: " + (mtype.empty() ? std::string("(none)") : mtype));
  if (!model.contains("vocab") || !model["vocab"].is_array() || model["vocab"].empty())
    return std::unexpected("tokenizer.json: Unigram without vocab");
  double min_score = std::numeric_limits<double>::infinity();
  std::int64_t idx = 0;
  for (auto& row : model["vocab"]) {
    if (!row.is_array() || row.size() != 2 || !row[0].is_string() || !row[1].is_number())
      return std::unexpected("tokenizer.json: bad vocab entry " + std::to_string(idx));
    auto piece = row[0].get<std::string>();
    double score = row[1].get<double>();
    min_score = std::min(min_score, score);
    impl->max_piece_bytes = std::max(impl->max_piece_bytes, piece.size());
    // A row's position is its id. For a repeated piece emplace keeps the first id, while idx still
    // counts the row, so later ids do not shift.
    impl->pieces.emplace(std::move(piece), std::make_pair(idx, score));
    ++idx;
  }
  if (model.contains("unk_id") && model["unk_id"].is_number_integer()) impl->unk_id = model["unk_id"].get<std::int64_t>();
  // unk_id starts at -1, so a missing one fails here too; with 100 rows, 0 to 99 pass.
  if (impl->unk_id < 0 || impl->unk_id >= idx) return std::unexpected("tokenizer.json: Unigram without a valid unk_id");
  impl->unk_score = min_score - kUnknownPenalty;

  auto norms = parse_normalizers(doc.value("normalizer", json()));
  if (!norms) return std::unexpected(norms.error());
  impl->normalizers = std::move(*norms);

  // Without a pre-tokenizer metaspace stays false, and pre_tokenize returns the whole text as one
  // word.
  const json& pre = doc.value("pre_tokenizer", json());
  if (!pre.is_null()) {
    std::string ptype = pre.is_object() ? pre.value("type", "") : "";
    if (ptype != "Metaspace")
      return std::unexpected("pre-tokenizer kind not supported: " + (ptype.empty() ? std::string("(none)") : ptype));
    impl->metaspace = true;
    impl->replacement = pre.value("replacement", std::string(kMetaspace));
    if (impl->replacement.empty()) return std::unexpected("Metaspace: empty replacement");
    if (pre.contains("prepend_scheme") && pre["prepend_scheme"].is_string())
      impl->prepend = pre["prepend_scheme"].get<std::string>() != "never";
    else
      impl->prepend = pre.value("add_prefix_space", true);
    impl->split = pre.value("split", true);
  }

  const json& post = doc.value("post_processor", json());
  if (!post.is_null()) {
    std::string ptype = post.is_object() ? post.value("type", "") : "";
    if (ptype == "TemplateProcessing") {
      const json& single = post.value("single", json::array());
      const json& specials = post.value("special_tokens", json::object());
      // Special tokens before the first Sequence go to the prefix, later ones to the suffix:
      // `<s>`, sequence, `</s>` puts one on each side.
      bool seen_seq = false;
      for (auto& item : single) {
        if (item.contains("Sequence")) {
          seen_seq = true;
        } else if (item.contains("SpecialToken") && item["SpecialToken"].contains("id") &&
                   item["SpecialToken"]["id"].is_string()) {
          auto r = special_id(specials, item["SpecialToken"]["id"].get<std::string>(), impl->pieces,
                              seen_seq ? impl->suffix : impl->prefix);
          if (!r) return std::unexpected(r.error());
        } else {
          return std::unexpected("TemplateProcessing: bad item");
        }
      }
    } else if (ptype == "RobertaProcessing" || ptype == "BertProcessing") {
      // Each field is a pair whose second element is the id; the first is not used.
      for (auto [key, into] : {std::pair{"cls", &impl->prefix}, std::pair{"sep", &impl->suffix}}) {
        const json& t = post.value(key, json());
        if (!t.is_array() || t.size() != 2 || !t[1].is_number_integer()) return std::unexpected(ptype + ": bad " + key);
        into->push_back(t[1].get<std::int64_t>());
      }
    } else {
      return std::unexpected("post-processor kind not supported: " + (ptype.empty() ? std::string("(none)") : ptype));
    }
  }

  // The padding section decides first, then a `<pad>` piece; with neither the id stays 0.
  const json& padding = doc.value("padding", json());
  if (padding.is_object() && padding.contains("pad_id") && padding["pad_id"].is_number_integer())
    impl->pad = padding["pad_id"].get<std::int64_t>();
  else if (auto it = impl->pieces.find("<pad>"); it != impl->pieces.end())
    impl->pad = it->second.first;
  return UnigramTokenizer(std::move(impl));
}

// Each step works on the output of the one before, so the order from the file matters.
std::string UnigramTokenizer::normalize(std::string_view text) const {
  std::string s(text);
  for (const auto& n : impl_->normalizers)
    s = n.kind == Normalizer::Kind::Precompiled ? apply_charmap(n.map, s) : apply_replace(n.replace, s);
  return s;
}

std::vector<std::string> UnigramTokenizer::pre_tokenize(std::string_view normalized) const {
  std::vector<std::string> words;
  if (normalized.empty()) return words;
  if (!impl_->metaspace) {
    words.emplace_back(normalized);
    return words;
  }
  const std::string& rep = impl_->replacement;
  std::string s;
  // Only the ASCII space becomes the marker; tabs and other blanks pass through.
  for (char c : normalized) {
    if (c == ' ') s += rep;
    else s += c;
  }
  // A text that began with a space already has its marker and gets no second one.
  if (impl_->prepend && !s.starts_with(rep)) s.insert(0, rep);
  if (!impl_->split) {
    words.push_back(std::move(s));
    return words;
  }
  // Each word keeps the marker in front of it.
  std::size_t start = 0;
  // The search starts at 1 because a marker at 0 opens the first word. "▁Hello▁world" is cut at
  // byte 8 (3 + 5); two markers in a row give a word that is the marker alone.
  for (std::size_t j = s.find(rep, 1); j != std::string::npos; j = s.find(rep, j + rep.size())) {
    words.push_back(s.substr(start, j - start));
    start = j;
  }
  words.push_back(s.substr(start));
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  return words;
}

std::vector<std::int64_t> UnigramTokenizer::encode(std::string_view text, std::size_t max_tokens) const {
  std::vector<std::int64_t> ids;
  for (auto& w : pre_tokenize(normalize(text))) {
    auto part = impl_->viterbi(w);
    ids.insert(ids.end(), part.begin(), part.end());
  }
  std::size_t room = impl_->prefix.size() + impl_->suffix.size();
  // The test keeps the unsigned subtraction from wrapping. With max_tokens 512 and two special
  // ids, the first 510 ids of the text stay.
  room = max_tokens > room ? max_tokens - room : 0;
  if (ids.size() > room) ids.resize(room);
  std::vector<std::int64_t> out(impl_->prefix);
  out.insert(out.end(), ids.begin(), ids.end());
  out.insert(out.end(), impl_->suffix.begin(), impl_->suffix.end());
  return out;
}

std::int64_t UnigramTokenizer::pad_id() const { return impl_->pad; }

}  // namespace qyx::embed
