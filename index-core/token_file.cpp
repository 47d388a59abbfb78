// The token files (see token_file.hpp).
#include "index-core/token_file.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <thread>

#include "common/core/hash.hpp"
#include "common/platform/project_files.hpp"
#include "index-core/index_files.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/json_member.hpp"
#include "index-core/query_view.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

// Turns each layer's entries into one binary token file and reads it back as a searchable segment.
// Writing runs from write_token_files through token_files_of, which spreads layers over threads,
// to token_file_bytes, which lays out a header, the docs, then the sorted tokens with their
// postings. read_token_file walks the same fields in the same order, so a change to one side needs
// the same change on the other. A hash kept in the layer's record ties it to its file. A rewrite
// may load the previous file first, to take over the counts of docs whose text is unchanged.
constexpr std::string_view kHead = "qyx-tokens 1\n";

// A tally only, with nothing ordered by it, hence the relaxed loads and adds.
std::atomic<std::uint64_t> g_docs_read{0};

// Lowest byte first whatever the machine: 0x01020304 is written as 04 03 02 01, which Reader::u32
// puts back together.
void put32(std::string& out, std::uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, 4);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}
// Seven bits a byte, the lowest first; the high bit set on all but the last.
void put_varint(std::string& out, std::uint64_t v) {
  // 300 becomes AC 02: its low seven bits, 0x2c, with the high bit set, then the remaining 2. Zero
  // skips the loop and still takes one byte.
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  out += static_cast<char>(v);
}
void put_text(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out += s;
}

// A reader of the form that fails, once and for good, at the first field past the end.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  // A failed read yields zero or an empty view, so a caller may take several fields in a row and
  // check once, before it relies on any of them.
  bool ok() const { return ok_; }
  bool at_end() const { return i_ == b_.size(); }
  std::uint32_t u32() {
    // i_ never passes the size, so the subtraction can't wrap around.
    if (!ok_ || b_.size() - i_ < 4) return fail();
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b_[i_ + static_cast<std::size_t>(k)]);
    i_ += 4;
    return v;
  }
  std::uint64_t u64() {
    // The low half needs a statement of its own: within one expression the two reads could run in
    // either order.
    const std::uint64_t low = u32();
    return low | (static_cast<std::uint64_t>(u32()) << 32);
  }
  std::uint8_t u8() {
    if (!ok_ || i_ >= b_.size()) return static_cast<std::uint8_t>(fail());
    return static_cast<std::uint8_t>(b_[i_++]);
  }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    // Ten bytes at most, with shifts 0 to 63; a tenth byte that still has its high bit set fails
    // the reader.
    for (int shift = 0; shift < 64; shift += 7) {
      if (!ok_ || i_ >= b_.size()) return fail();
      const auto byte = static_cast<unsigned char>(b_[i_++]);
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return v;
    }
    return fail();
  }
  std::string_view text() {
    const std::uint64_t n = varint();
    // Compares with the bytes left rather than adding n to i_, since a huge length could overflow
    // the sum.
    if (!ok_ || b_.size() - i_ < n) return fail(), std::string_view();
    // A view into the reader's bytes, not a copy: it lasts only as long as they do.
    const std::string_view out = b_.substr(i_, n);
    i_ += n;
    return out;
  }

 private:
  std::uint32_t fail() {
    ok_ = false;
    return 0;
  }
  std::string_view b_;
  std::size_t i_ = 0;
  bool ok_ = true;
};

// r has to stay between 1 and 63, as a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

std::uint64_t word_at(const char* p) {
  std::uint64_t w;
  // Copied because p need not be aligned for a 64-bit read.
  std::memcpy(&w, p, 8);
  return w;
}

// What a match copies of an entry (see PreparedDoc::entry), as a JSON text; empty for an
// entry that is no object.
std::string match_entry_text(const json& entry) {
  if (!entry.is_object()) return {};
  json out = json::object();
  for (const char* key : {"dependents", "deps", "imports"}) {
    const json& v = json_member(entry, key);
    // Short lists and values that are no array go in whole. A list of seven keeps its first five
    // and adds a "_count" member of 7, so that member appears only where something was cut.
    if (!v.is_array() || v.size() <= 5) {
      out[key] = v;
      continue;
    }
    out[key] = json(v.begin(), v.begin() + 5);
    out[std::string(key) + "_count"] = v.size();
  }
  for (const char* key : {"doc", "ext", "symbols"}) out[key] = json_member(entry, key);
  return out.dump();
}

}  // namespace

bool is_token_file_name(std::string_view name) { return name.ends_with(".tok"); }

std::uint64_t token_file_docs_read() { return g_docs_read.load(std::memory_order_relaxed); }

// The constants, rotations and order of steps are part of the file format: with any of them
// changed, read_token_file would refuse the files already written.
std::string token_file_hash(std::string_view bytes) {
  // Four lanes of 64-bit words mixed by multiplication, then folded with the length and the tail.
  constexpr std::uint64_t k1 = 0x9e3779b185ebca87ULL, k2 = 0xc2b2ae3d27d4eb4fULL;
  std::uint64_t lane[4] = {k1 + k2, k2, 0, 0 - k1};
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // For 45 bytes, this loop takes 32, the next loop one word of 8, and the last one the 5 single
  // bytes left. Input under 32 bytes leaves the lanes at their start values.
  for (; i + 32 <= n; i += 32)
    for (int l = 0; l < 4; ++l) lane[l] = rotl(lane[l] + word_at(p + i + 8 * static_cast<std::size_t>(l)) * k2, 31) * k1;
  std::uint64_t h = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18);
  h ^= n;
  for (; i + 8 <= n; i += 8) h = rotl(h ^ (rotl(word_at(p + i) * k2, 31) * k1), 27) * k1 + k2;
  for (; i < n; ++i) h = rotl(h ^ (static_cast<unsigned char>(p[i]) * k1), 11) * k2;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  return core::hex64(h);
}

namespace {

// The counts of a doc of `seg` (a segment read from a token file) whose search text is the
// doc's, from the segment's inverted lists: an update tokenises only its changed files.
class EarlierTokens {
 public:
  // Turns the lists by token into lists by doc with a counting sort. Postings are counted one slot
  // ahead, then summed: docs with 2, 0 and 3 tokens give starts_ 0, 2, 2, 5. The segment is held
  // by reference and must outlive this object.
  explicit EarlierTokens(const ViewSegment& seg) : seg_(seg), starts_(seg.docs.size() + 1) {
    for (const auto& [d, count] : seg.postings) ++starts_[d + 1];
    for (std::size_t d = 0; d < seg.docs.size(); ++d) starts_[d + 1] += starts_[d];
    tokens_.resize(seg.postings.size());
    // A moving write position for each doc, copied so that starts_ keeps its bounds.
    std::vector<std::uint32_t> fill(starts_.begin(), starts_.end() - 1);
    for (std::uint32_t k = 0; k + 1 < seg.starts.size(); ++k)
      for (std::uint32_t p = seg.starts[k]; p < seg.starts[k + 1]; ++p)
        tokens_[fill[seg.postings[p].first]++] = {k, seg.postings[p].second};
  }
  // Fills in the doc's tokens and returns true only when the segment has the same path with the
  // same text; otherwise the doc is left untouched. The binary search relies on docs sorted by
  // path, which read_token_file enforces.
  bool operator()(PreparedDoc& doc) const {
    const auto it = std::lower_bound(seg_.docs.begin(), seg_.docs.end(), doc.path,
                                     [](const auto& d, const std::string& path) { return d->path < path; });
    if (it == seg_.docs.end() || (*it)->path != doc.path) return false;
    const auto d = static_cast<std::uint32_t>(it - seg_.docs.begin());
    if (seg_.text_of(d) != doc.text) return false;
    for (std::uint32_t i = starts_[d]; i < starts_[d + 1]; ++i) {
      const std::string_view token = seg_.sorted[tokens_[i].first];
      // Tokens are joined into one string, and each list item holds offset, length and count. The
      // offset is the string's size before the append below, so the order of the two matters.
      doc.token_list.push_back({static_cast<std::uint32_t>(doc.tokens.size()), static_cast<std::uint32_t>(token.size()),
                                tokens_[i].second});
      doc.tokens += token;
    }
    doc.token_count = (*it)->token_count;
    return true;
  }

 private:
  const ViewSegment& seg_;
  std::vector<std::uint32_t> starts_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tokens_;  // (token number, count) by doc
};

}  // namespace

std::string token_file_bytes(std::string_view layer, const std::vector<json::const_iterator>& members,
                             const ViewSegment* earlier) {
  std::optional<EarlierTokens> known;
  if (earlier) known.emplace(*earlier);
  // Wrapped by reference, so the by-doc lists aren't copied; `known` has to live as long as
  // `take`.
  const KnownTokens take = known ? KnownTokens(std::cref(*known)) : KnownTokens();
  std::vector<std::shared_ptr<const PreparedDoc>> docs;
  docs.reserve(members.size());
  for (const auto& it : members) docs.push_back(prepare_doc(it.key(), *it, nullptr, take));
  const auto seg = make_view_segment(std::string(layer), docs);
  std::vector<std::pair<std::string_view, std::uint32_t>> tokens(seg->ids.begin(), seg->ids.end());
  // Sorted so that equal content gives equal bytes, and because read_token_file accepts only
  // strictly ascending tokens.
  std::sort(tokens.begin(), tokens.end());
  std::string out(kHead);
  put_text(out, layer);
  put32(out, static_cast<std::uint32_t>(seg->docs.size()));
  put32(out, static_cast<std::uint32_t>(tokens.size()));
  put64(out, seg->tokens);
  // members[k] and seg->docs[k] must be the same doc, and paths must strictly ascend, or the
  // reader refuses the file.
  for (std::size_t k = 0; k < seg->docs.size(); ++k) {
    const PreparedDoc* d = seg->docs[k].get();
    put_text(out, d->path);
    out += static_cast<char>(d->layer_is_string ? 1 : 0);
    put_text(out, d->layer);
    put_text(out, match_entry_text(*members[k]));
    put_text(out, d->text);
    put_varint(out, d->token_count);
  }
  for (const auto& [token, id] : tokens) {
    put_text(out, token);
    put_varint(out, seg->doc_freq[id]);
    std::uint32_t last = 0;
    for (std::uint32_t p = seg->starts[id]; p < seg->starts[id + 1]; ++p) {
      // Docs 3, 7 and 8 are written as 3, 4, 1, small numbers that mostly fit one byte. `last`
      // starts at 0, so the first is the doc number itself.
      put_varint(out, seg->postings[p].first - last);
      put_varint(out, seg->postings[p].second);
      last = seg->postings[p].first;
    }
  }
  return out;
}

TokenFileBytes token_files_of(const std::map<std::string, std::vector<json::const_iterator>>& layers,
                              const std::map<std::string, std::shared_ptr<const ViewSegment>>& earlier) {
  // Tokenising is most of a writer's share here.
  std::vector<std::pair<const std::string*, const std::vector<json::const_iterator>*>> todo;
  for (const auto& [layer, members] : layers) todo.emplace_back(&layer, &members);
  std::vector<std::string> bytes(todo.size());
  {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      // Each index is handed to one thread only, so the slots of `bytes` are written without a
      // lock.
      for (std::size_t k; (k = next.fetch_add(1)) < todo.size();) {
        const auto e = earlier.find(*todo[k].first);
        bytes[k] = token_file_bytes(*todo[k].first, *todo[k].second, e == earlier.end() ? nullptr : e->second.get());
      }
    };
    std::vector<std::jthread> helpers;
    // Counts from 1 because the calling thread works too: three layers and four workers start two
    // helpers. The helpers join at the end of this block, before the results are moved out.
    for (std::size_t t = 1; t < std::min(index_workers(), todo.size()); ++t) helpers.emplace_back(work);
    work();
  }
  TokenFileBytes out;
  for (std::size_t k = 0; k < todo.size(); ++k) out.emplace(*todo[k].first, std::move(bytes[k]));
  return out;
}

// Gives every layer that has an object record its file, and puts the file's name and hash into
// that record; other layers are skipped. After an error, `records` and `names` may already hold
// new values.
std::expected<void, std::string> write_token_files(const fs::path& dir,
                                                   const std::map<std::string, std::vector<json::const_iterator>>& layers,
                                                   json& records, std::set<std::string>& names, const TokenFileBytes* made,
                                                   const json* earlier_records) {
  std::map<std::string, std::vector<json::const_iterator>> missing;
  std::map<std::string, std::shared_ptr<const ViewSegment>> earlier;
  for (const auto& [layer, members] : layers) {
    auto record = records.find(layer);
    // Layers already in `made` are not tokenised again.
    if (record == records.end() || !record->is_object() || (made && made->contains(layer))) continue;
    missing.emplace(layer, members);
    // The layer's file before, when it is there whole: the counts of its unchanged docs.
    if (!earlier_records || !earlier_records->is_object()) continue;
    const auto old = earlier_records->find(layer);
    if (old == earlier_records->end()) continue;
    const json& name = json_member(*old, kTokenFileKey);
    const json& hash = json_member(*old, kTokenHashKey);
    // The name comes from stored JSON, so it must pass as a plain file name before it is joined to
    // the directory. If the old file can't be read, the layer is simply tokenised without it.
    if (name.is_string() && hash.is_string() && is_plain_shard_name(name.get_ref<const std::string&>()))
      if (auto seg = read_token_file(dir / name.get_ref<const std::string&>(), hash.get_ref<const std::string&>()))
        earlier.emplace(layer, std::move(seg));
  }
  const TokenFileBytes more = token_files_of(missing, earlier);
  std::vector<std::pair<const std::string*, const std::string*>> todo;
  for (const auto& [layer, members] : layers)
    if (auto record = records.find(layer); record != records.end() && record->is_object()) {
      auto m = more.find(layer);
      // A layer absent from `more` was passed over above because `made` holds it, so `made` isn't
      // null here.
      todo.emplace_back(&layer, m != more.end() ? &m->second : &made->find(layer)->second);
    }
  ShardBatch batch(dir);
  bool any = false;
  for (const auto& [layer, bytes] : todo) {
    std::string hash = token_file_hash(*bytes);
    // Eight digits of the hash in the name give changed content a new name in nearly every case;
    // the record keeps the full hash.
    std::string name = shard_file_stem(*layer) + "." + hash.substr(0, 8) + ".tok";
    // A file already there with the very same bytes is not written again.
    if (auto there = platform::read_qyx_file(dir / name); !there || *there != *bytes) {
      if (auto r = batch.add(name, *bytes, hash); !r) return std::unexpected("tokens " + (dir / name).string() + ": " + r.error());
      any = true;
    }
    json& record = records[*layer];
    record[kTokenFileKey] = name;
    record[kTokenHashKey] = std::move(hash);
    names.insert(std::move(name));
  }
  if (any)
    if (auto r = batch.commit(); !r) return std::unexpected("tokens " + batch.failed().string() + ": " + r.error());
  return {};
}

// All or nothing: a missing file, a wrong hash or any field out of its rules gives nullptr, never
// a partly filled segment.
std::shared_ptr<const ViewSegment> read_token_file(const fs::path& file, std::string_view hash) {
  auto text = platform::read_qyx_file(file);
  if (!text || !text->starts_with(kHead) || token_file_hash(*text) != hash) return nullptr;
  auto seg = std::make_shared<ViewSegment>();
  const std::string_view all = *text;
  Reader r(all.substr(kHead.size()));
  seg->name = std::string(r.text());
  const std::uint32_t doc_count = r.u32(), token_count = r.u32();
  const std::uint64_t total = r.u64();
  // Counts past what the bytes could hold are a damaged file, not an allocation to try.
  if (!r.ok() || doc_count > all.size() / 5 || token_count > all.size() / 4) return nullptr;
  seg->docs.reserve(doc_count);
  seg->text_starts.reserve(doc_count + std::size_t{1});
  std::uint64_t sum = 0;
  for (std::uint32_t d = 0; d < doc_count && r.ok(); ++d) {
    auto doc = std::make_shared<PreparedDoc>();
    doc->path = r.text();
    const std::uint8_t is_string = r.u8();
    doc->layer_is_string = is_string == 1;
    doc->layer = r.text();
    doc->entry = r.text();
    const std::string_view doc_text = r.text();
    doc->token_count = r.varint();
    // A zero byte ends each text in seg->texts, so no text may contain one. Strictly ascending
    // paths also rule out duplicates.
    if (is_string > 1 || doc_text.find('\0') != std::string_view::npos ||
        (!seg->docs.empty() && !(seg->docs.back()->path < doc->path)))
      return nullptr;
    sum += doc->token_count;
    // Texts "ab" and "c" get starts 0 and 3, and the closing start after the loop is 5, so each
    // text's end follows from the next start.
    seg->text_starts.push_back(static_cast<std::uint32_t>(seg->texts.size()));
    seg->texts += doc_text;
    seg->texts += '\0';
    seg->docs.push_back(std::move(doc));
  }
  seg->text_starts.push_back(static_cast<std::uint32_t>(seg->texts.size()));
  if (!r.ok() || sum != total) return nullptr;
  seg->tokens = total;
  seg->sorted.reserve(token_count);
  seg->doc_freq.reserve(token_count);
  seg->starts.reserve(token_count + std::size_t{1});
  seg->starts.push_back(0);
  for (std::uint32_t k = 0; k < token_count && r.ok(); ++k) {
    const std::string_view token = r.text();
    const std::uint64_t df = r.varint();
    if (!r.ok() || (!seg->sorted.empty() && !(seg->sorted.back() < token)) || df == 0 || df > doc_count) return nullptr;
    // Still a view into the file's bytes, until the tokens are copied at the end.
    seg->sorted.push_back(token);
    seg->doc_freq.push_back(static_cast<std::uint32_t>(df));
    std::uint64_t d = 0;
    for (std::uint64_t p = 0; p < df; ++p) {
      // Each doc after the first as its distance from the one before.
      const std::uint64_t step = r.varint(), count = r.varint();
      d += step;
      // Only the first step may be 0, meaning doc 0; a later 0 would repeat a doc.
      if (!r.ok() || (p > 0 && step == 0) || d >= doc_count || count == 0 || count > UINT32_MAX) return nullptr;
      seg->postings.emplace_back(static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(count));
    }
    seg->starts.push_back(static_cast<std::uint32_t>(seg->postings.size()));
  }
  if (!r.ok() || !r.at_end()) return nullptr;
  // The tokens into a string of their own: the file's bytes go.
  std::size_t token_bytes = 0;
  for (const auto t : seg->sorted) token_bytes += t.size();
  auto held = std::make_shared<std::string>();
  // Reserved in full up front: if an append moved the buffer, the views already set below would
  // dangle.
  held->reserve(token_bytes);
  for (auto& t : seg->sorted) {
    const std::size_t at = held->size();
    held->append(t);
    t = std::string_view(held->data() + at, t.size());
  }
  // The segment shares ownership of the string, which keeps the views in `sorted` valid.
  seg->held = std::move(held);
  g_docs_read.fetch_add(doc_count, std::memory_order_relaxed);
  return seg;
}

}  // namespace qyx::index
