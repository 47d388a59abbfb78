#include "store/chat_export.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/core/base64.hpp"

namespace qyx::store {
namespace {

// Extension from the data URL's header: the first listed name found in it wins.
const char* image_extension(std::string_view header) {
  if (header.find("jpeg") != std::string_view::npos || header.find("jpg") != std::string_view::npos) return "jpg";
  if (header.find("gif") != std::string_view::npos) return "gif";
  if (header.find("webp") != std::string_view::npos) return "webp";
  if (header.find("svg") != std::string_view::npos) return "svg";
  return "png";
}

// Frees the string's buffer (assigning an empty string would keep it).
void release(std::string& s) { std::string().swap(s); }

// Where libzip writes the archive: straight into one string, so the finished archive is never
// copied. A writable libzip source; the sink itself is owned by MemoryZip, not by libzip.
struct StringSink {
  std::string committed;
  std::string pending;
  std::uint64_t rpos = 0;
  std::uint64_t wpos = 0;
  std::size_t reserve = 0;  // expected archive size, so writing never regrows the buffer
  zip_error_t err;

  // libzip is C: nothing may be thrown through it, so a failed allocation becomes its error.
  static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) noexcept {
    auto* s = static_cast<StringSink*>(ud);
    try {
      return handle(s, data, len, cmd);
    } catch (...) {
      zip_error_set(&s->err, ZIP_ER_MEMORY, 0);
      return -1;
    }
  }

  static zip_int64_t handle(StringSink* s, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->err);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = s->committed.size();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        s->rpos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        std::uint64_t n = std::min<std::uint64_t>(len, s->committed.size() - s->rpos);
        if (n) std::memcpy(data, s->committed.data() + s->rpos, n);
        s->rpos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_SEEK: {
        zip_int64_t p = zip_source_seek_compute_offset(s->rpos, s->committed.size(), data, len, &s->err);
        if (p < 0) return -1;
        s->rpos = static_cast<std::uint64_t>(p);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->rpos);
      case ZIP_SOURCE_BEGIN_WRITE:
        s->pending.clear();
        s->pending.reserve(s->reserve);
        s->wpos = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        // Local headers are rewritten in place once an entry's sizes are known.
        if (len == 0) return 0;
        if (s->wpos + len > s->pending.size()) s->pending.resize(s->wpos + len);
        std::memcpy(s->pending.data() + s->wpos, data, len);
        s->wpos += len;
        return static_cast<zip_int64_t>(len);
      case ZIP_SOURCE_SEEK_WRITE: {
        zip_int64_t p = zip_source_seek_compute_offset(s->wpos, s->pending.size(), data, len, &s->err);
        if (p < 0) return -1;
        s->wpos = static_cast<std::uint64_t>(p);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(s->wpos);
      case ZIP_SOURCE_COMMIT_WRITE:
        s->committed.swap(s->pending);
        release(s->pending);
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
        release(s->pending);
        return 0;
      case ZIP_SOURCE_REMOVE:
        release(s->committed);
        return 0;
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->err, data, len);
      default:
        zip_error_set(&s->err, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// The content of one entry, held only while libzip reads it: an image's base64 is decoded at
// open, and owned bytes (chat.json) are freed at close, so the archive being written does not
// sit beside every decoded image and the whole record at once. libzip opens each entry once.
// Owned by its libzip source (deleted on ZIP_SOURCE_FREE); a base64 text must outlive it.
struct EntrySource {
  std::string bytes;
  std::string_view base64;  // when decoding is pending
  bool from_base64 = false;
  bool consumed = false;
  std::uint64_t size;  // of the content
  std::uint64_t pos = 0;
  zip_error_t err;

  EntrySource(std::string owned) : bytes(std::move(owned)), size(bytes.size()) { zip_error_init(&err); }
  EntrySource(std::string_view b64, std::uint64_t n) : base64(b64), from_base64(true), size(n) {
    zip_error_init(&err);
  }
  ~EntrySource() { zip_error_fini(&err); }

  bool open() {
    pos = 0;
    if (!from_base64) return !consumed;
    auto decoded = core::base64_decode_strict(base64);
    if (!decoded) return false;
    bytes = std::move(*decoded);
    return true;
  }

  // libzip is C: nothing may be thrown through it, so a failed allocation becomes its error.
  static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) noexcept {
    auto* s = static_cast<EntrySource*>(ud);
    try {
      return handle(s, data, len, cmd);
    } catch (...) {
      zip_error_set(&s->err, ZIP_ER_MEMORY, 0);
      return -1;
    }
  }

  static zip_int64_t handle(EntrySource* s, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->err);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = s->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        if (s->open()) return 0;
        zip_error_set(&s->err, ZIP_ER_INTERNAL, 0);
        return -1;
      case ZIP_SOURCE_READ: {
        std::uint64_t n = std::min<std::uint64_t>(len, s->bytes.size() - s->pos);
        if (n) std::memcpy(data, s->bytes.data() + s->pos, n);
        s->pos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        release(s->bytes);
        s->consumed = true;
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->err, data, len);
      case ZIP_SOURCE_FREE:
        delete s;
        return 0;
      default:
        zip_error_set(&s->err, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// An archive being written in memory. Entry bytes given by view must stay alive until finish():
// libzip reads every entry only when it writes the archive.
class MemoryZip {
 public:
  explicit MemoryZip(std::size_t expected_size) {
    zip_error_init(&err_);
    zip_error_init(&sink_.err);
    sink_.reserve = expected_size;
    zip_source_t* src = zip_source_function_create(&StringSink::callback, &sink_, &err_);
    if (!src) return;
    za_ = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err_);
    if (!za_) zip_source_free(src);
  }
  ~MemoryZip() {
    if (za_) zip_discard(za_);
    zip_error_fini(&sink_.err);
    zip_error_fini(&err_);
  }
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;

  bool ok() const { return za_ != nullptr; }
  std::string error() {
    const char* s = za_ ? zip_strerror(za_) : zip_error_strerror(&err_);
    return s ? s : "zip error";
  }

  bool add(const std::string& name, std::string_view data) {
    zip_source_t* s = zip_source_buffer(za_, data.data(), data.size(), 0);
    return s && add_source(name, s);
  }

  // Content handed over; freed as soon as libzip has read it.
  bool add_owned(const std::string& name, std::string bytes) { return add_entry(name, new EntrySource(std::move(bytes))); }

  // An image decoded only while libzip reads it; `base64` must be canonical and stay alive.
  bool add_base64(const std::string& name, std::string_view base64, std::uint64_t size) {
    return add_entry(name, new EntrySource(base64, size));
  }

  // Writes the central directory and hands over the archive's bytes.
  std::expected<std::string, std::string> finish() {
    if (zip_close(za_) != 0) return std::unexpected(error());
    za_ = nullptr;
    return std::move(sink_.committed);
  }

 private:
  bool add_entry(const std::string& name, EntrySource* e) {
    zip_source_t* s = zip_source_function(za_, &EntrySource::callback, e);
    if (!s) {
      delete e;
      return false;
    }
    return add_source(name, s);
  }

  bool add_source(const std::string& name, zip_source_t* s) {
    zip_int64_t idx = zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(s);
      return false;
    }
    auto i = static_cast<zip_uint64_t>(idx);
    // 1980-01-01 00:00:00 in MS-DOS form: time 0, date (year-1980)<<9 | month<<5 | day.
    constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
    return zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 0) == 0 &&
           zip_file_set_dostime(za_, i, 0, kDosDate, 0) == 0;
  }

  zip_error_t err_;
  StringSink sink_;
  zip_t* za_ = nullptr;
};

}  // namespace

std::expected<std::string, net::ErrorReply> export_chat_zip(const Chat& chat, std::string_view markdown) {
  auto fail = [](std::string text) { return std::unexpected(net::error_reply(500, std::move(text))); };
  std::string json = chat_to_export(chat);

  struct Image {
    std::string name;
    std::string_view base64;
    std::uint64_t size;
  };
  std::vector<Image> images;
  std::size_t total = markdown.size() + json.size();
  for (std::size_t m = 0; m < chat.messages.size(); ++m) {
    const auto& list = chat.messages[m].images;
    for (std::size_t k = 0; k < list.size(); ++k) {
      std::string_view url = list[k];
      std::size_t comma = url.find(',');
      if (comma == std::string_view::npos) continue;
      std::string_view payload = url.substr(comma + 1);
      auto size = core::base64_decoded_size(payload);
      if (!size) continue;
      char name[64];
      std::snprintf(name, sizeof name, "images/%03zu_%zu.%s", m, k, image_extension(url.substr(0, comma)));
      images.push_back({name, payload, *size});
      total += *size;
    }
  }

  // Deflate never grows data by more than a few bytes per 16 KiB block; headers come on top.
  MemoryZip zip(total + total / 1000 + (images.size() + 2) * 128 + 1024);
  if (!zip.ok()) return fail(zip.error());
  if (!zip.add("chat.md", markdown) || !zip.add_owned("chat.json", std::move(json))) return fail(zip.error());
  for (const Image& img : images)
    if (!zip.add_base64(img.name, img.base64, img.size)) return fail(zip.error());
  auto bytes = zip.finish();
  if (!bytes) return fail(std::move(bytes.error()));
  return std::move(*bytes);
}

}  // namespace qyx::store
