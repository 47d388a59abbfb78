/*
 * Converts a Base64 DOCX to Markdown by running pandoc in a work folder, then turns extracted
 * images into data URIs. The conversion checks the decoded size, then the declared unpacked size,
 * before it writes anything to disk. After pandoc exits, its output is checked as UTF-8, gets its
 * media inlined and is wrapped in JSON. The vision pass is a separate step on that JSON: it looks
 * for the data URIs the inlining put in, so it has to run afterwards.
 */
#include "docs/docx_convert.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <zip.h>

#include "agent/vision.hpp"
#include "common/core/base64.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/platform/temp_files.hpp"
#include "common/proc/run_limited.hpp"

namespace qyx::docs {

namespace {

using nlohmann::json;

// Every occurrence of `from`, left to right without overlap.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty: an empty one would be found at `at` again and again, and the loop
  // would not end.
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

json conversion_result(std::string markdown, std::string_view name) {
  // Counted before the move below, which gives the text away.
  const std::size_t chars = core::utf8_length(markdown);
  return json{{"chars", chars}, {"markdown", std::move(markdown)}, {"name", std::string(name)}};
}

// The Markdown with every media file it names by "media/<file name>" as a data URI, together
// with the "./" or the work folder's absolute path that pandoc may write before it (pandoc 2.17
// writes "./media/X"): left in place, either would turn the URI into a broken relative link. One
// pass over pandoc's text, which is small, never over the URIs already put in, which are large:
// where several files' names start at the same place, the first in listing order wins, as
// replacing them one file after another would have it.
void inline_media(std::string& md, const fs::path& work) {
  const fs::path media_dir = work / "media";
  const std::string work_prefix = work.string() + "/";
  std::vector<fs::path> files;
  collect_media_files(media_dir, files);
  struct Media {
    std::string needle;
    fs::path path;
    std::optional<std::string> uri;  // built on first use
    bool unreadable = false;
  };
  std::vector<Media> media;
  for (const fs::path& f : files) {
    // Just the last path component goes into the needle, so a file in a subfolder is also looked
    // for as "media/X".
    const std::string file_name = f.filename().string();
    if (core::is_valid_utf8(file_name)) media.push_back({"media/" + file_name, f, std::nullopt, false});
  }
  if (media.empty()) return;
  // Reads and encodes a file at most once, since either `uri` or `unreadable` is set afterwards.
  // Null means unreadable: the loop below then tries the next file, and without another match the
  // link stays as written.
  auto uri_of = [](Media& m) -> const std::string* {
    if (!m.uri && !m.unreadable) {
      auto bytes = core::read_file(m.path);
      if (bytes)
        m.uri = "data:" + docx_media_type(m.path) + ";base64," + core::base64_encode(*bytes);
      else
        m.unreadable = true;
    }
    return m.uri ? &*m.uri : nullptr;
  };
  std::string out;
  std::size_t at = 0;
  for (std::size_t pos = md.find("media/"); pos != std::string::npos;) {
    const std::string_view here = std::string_view(md).substr(pos);
    Media* hit = nullptr;
    for (Media& m : media)
      if (here.starts_with(m.needle) && uri_of(m)) {
        hit = &m;
        break;
      }
    if (!hit) {
      // `at` stays where it is, so the text passed over is copied with the next hit or at the end.
      pos = md.find("media/", pos + 1);
      continue;
    }
    std::size_t start = pos;
    const auto written_before = [&](std::string_view prefix) {
      // Measuring from `at` keeps the prefix within text not yet copied, so `start` cannot fall
      // before `at`.
      return pos - at >= prefix.size() && std::string_view(md).substr(pos - prefix.size(), prefix.size()) == prefix;
    };
    // For "![](./media/a.png)" `pos` is 6 and `start` 4: "![](" is copied, the URI follows, and
    // `at` becomes 6 + 11 = 17, the closing ")".
    if (written_before(work_prefix))
      start = pos - work_prefix.size();
    else if (written_before("./"))
      start = pos - 2;
    out.append(md, at, start - at);
    out += *hit->uri;
    at = pos + hit->needle.size();
    pos = md.find("media/", at);
  }
  if (at == 0 && out.empty()) return;
  out.append(md, at, std::string::npos);
  md = std::move(out);
}

}  // namespace

// The drive test matters for names without a separator after the colon: "C:plan.doc" gives
// "plan.doc.docx", while "C:\a\Plan.DOCX" is already cut to "Plan.DOCX" and gives "input.docx". No
// separator is left, so the file lands directly in the work folder.
std::string docx_input_name(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) name.remove_prefix(2);
  if (core::ascii_lower(name).ends_with(".docx")) return "input.docx";
  return std::string(name) + ".docx";
}

std::string docx_media_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  // The empty test has to come first, as substr(1), which drops the dot, throws on an empty
  // string.
  const std::string e = ext.empty() || !core::is_valid_utf8(ext) ? "png" : core::ascii_lower(ext.substr(1));
  if (e == "jpeg" || e == "jpg") return "image/jpeg";
  if (e == "webp") return "image/webp";
  if (e == "gif") return "image/gif";
  if (e == "svg") return "image/svg+xml";
  return "image/png";
}

void collect_media_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    // An entry whose type cannot be determined counts as a file, because is_directory then returns
    // false.
    std::error_code sec;
    if (fs::is_directory(p, sec))
      collect_media_files(p, out);
    else
      out.push_back(p);
  }
}

std::string pandoc_spawn_error(std::string_view error) { return "pandoc не запустился: " + std::string(error); }

std::optional<std::uint64_t> zip_declared_size(std::string_view data) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 tells libzip not to free the buffer: it stays the caller's and must outlive the archive.
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &zerr);
  if (!src) {
    zip_error_fini(&zerr);
    return std::nullopt;
  }
  // An opened archive takes over the source; after a failed open it is still ours and has to be
  // freed here.
  zip_t* raw = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  zip_error_fini(&zerr);
  if (!raw) {
    zip_source_free(src);
    return std::nullopt;
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(raw, &zip_discard);
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // A member without a known size adds nothing to the sum.
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      continue;
    // Saturating: a member declaring near 2^64 must not wrap the sum round to a small one.
    total = st.size > UINT64_MAX - total ? UINT64_MAX : total + st.size;
  }
  return total;
}

namespace {

// pandoc's error output without its own "pandoc: " at the start, which our text already says.
std::string pandoc_error_text(const std::string& err) {
  // `text` is a view into `lossy`, so the result is copied out before this string goes.
  const std::string lossy = core::utf8_lossy(err);
  std::string_view text = core::trim_unicode(lossy);
  if (text.starts_with("pandoc: ")) text.remove_prefix(8);
  return std::string(core::utf8_prefix(text, 500));
}

// The GHC runtime's words when the address-space limit stops its heap (exit 251 is its heap
// overflow code).
bool out_of_memory(const proc::LimitedRun& run) {
  // Without an exit code the error text alone decides.
  if (run.code && *run.code == 251) return true;
  for (std::string_view word : {"out of memory", "Heap exhausted", "mmap", "Cannot allocate memory"})
    if (run.err.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::expected<json, std::string> docx_to_markdown(std::string_view name, std::string_view data, std::stop_token stop,
                                                  std::chrono::milliseconds pandoc_limit) {
  auto doc = core::base64_decode(core::trim_unicode(data));
  if (!doc) return std::unexpected("base64: " + doc.error());
  if (doc->size() > kDocxMaxBytes) return std::unexpected(std::string("docx больше 30 МБ"));
  // Bytes libzip cannot open give no size and pass on to pandoc. The limit is 8 * 31457280 =
  // 251658240 bytes.
  if (auto unpacked = zip_declared_size(*doc); unpacked && *unpacked > kDocxMaxUnpackedBytes)
    return std::unexpected(std::string(kDocxTooLargeUnpacked));

  auto made = platform::make_private_work_dir("qyx_docx_");
  if (!made) return std::unexpected(made.error());
  // Set up right after the folder is made, so every later return removes it.
  const platform::RemoveOnExit gone(*made);
  const fs::path& work = *made;
  const fs::path input = work / docx_input_name(name);
  if (auto w = platform::write_new_file(input, *doc); !w) return std::unexpected(std::string(std::strerror(w.error())));
  // Up to 30 MiB need not be held while pandoc runs; from here on `doc` is empty.
  doc->clear();
  doc->shrink_to_fit();

  proc::SpawnOptions o;
  // "--extract-media=." together with `cwd` puts the images in the work folder's "media" and makes
  // the links name "media/X", which is what inline_media searches for. Change one and the other
  // has to follow.
  o.argv = {"pandoc", "-f", "docx", "-t", "gfm", "--extract-media=.", input.string(), "-o", (work / "out.md").string()};
  o.cwd = work;
  o.address_space_limit = kPandocMemoryBytes;
  auto run = proc::run_limited(o, pandoc_limit, stop);
  if (!run) return std::unexpected(pandoc_spawn_error(run.error()));
  // Tested before the exit code, so a run over its time is not reported as a memory or pandoc
  // failure.
  if (run->timed_out) return std::unexpected(std::string("pandoc: timeout"));
  if (!run->code || *run->code != 0) {
    // Comes before the missing-code case, so a run that ended without a code but complained of
    // memory is still reported as too large.
    if (out_of_memory(*run)) return std::unexpected(std::string(kDocxTooLargeUnpacked));
    if (!run->code) return std::unexpected(std::string("pandoc: остановлен"));
    return std::unexpected("pandoc: " + pandoc_error_text(run->err));
  }

  auto md = core::read_file(work / "out.md");
  if (!md) return std::unexpected(std::string(std::strerror(ENOENT)));
  // inline_media and the character count work on checked text, and nlohmann's dump throws by
  // default on invalid UTF-8.
  if (!core::is_valid_utf8(*md)) return std::unexpected(std::string(std::strerror(EILSEQ)));
  inline_media(*md, work);
  return conversion_result(std::move(*md), name);
}

bool docx_vision_enabled() {
  const char* v = std::getenv("QYX_DOCX_VISION");
  return v && std::string_view(v) == "1";
}

// Starts with the URI alone and widens to the enclosing tag or link. `last` is inclusive: in "a
// ![x](data:image/png;base64,AA) b" the URI starts at 7 and ends before 31, giving first 2 and
// last 31.
ImageBlock docx_image_block(std::string_view md, std::size_t uri) {
  std::size_t uri_end = md.find_first_of(" \")", uri);
  if (uri_end == std::string_view::npos) uri_end = md.size();
  ImageBlock b{uri, uri_end - 1, std::string(md.substr(uri, uri_end - uri))};
  const std::string_view before = md.substr(0, uri);
  if (auto tag = before.rfind("<img"); tag != std::string_view::npos && before.find('>', tag) == std::string_view::npos) {
    const std::size_t close = md.find('>', uri);
    b.first = tag;
    b.last = close == std::string_view::npos ? uri_end - 1 : close;
    return b;
  }
  // The first "](" after the "![" must be the one right before the URI. In "![a](x) [b](data:..."
  // it belongs to another link, so just the URI is taken.
  if (auto bang = before.rfind("!["); bang != std::string_view::npos && before.ends_with("](") &&
                                      before.find("](", bang) == uri - 2) {
    // Searching from the URI's end takes in a title written between it and the ")".
    const std::size_t close = md.find(')', uri_end);
    b.first = bang;
    b.last = close == std::string_view::npos ? uri_end - 1 : close;
  }
  return b;
}

json docx_vision_pass(json result, const llm::LlmSettings& llm, std::stop_token stop) {
  std::string md = result.value("markdown", std::string());
  int n = 0;
  while (n < kDocxVisionMaxImages) {
    // Searching from the start works because each round replaces the image it found. `n` grows
    // every round, so the loop ends even if a description contains "data:image" itself; images
    // past the limit keep their URIs.
    const std::size_t p = md.find("data:image");
    if (p == std::string::npos) break;
    const ImageBlock b = docx_image_block(md, p);
    auto said = agent::request_vision_description(llm, {b.source}, kDocxVisionPrompt, stop);
    // A failed request becomes an empty description and so the placeholder.
    const std::string desc(said ? core::trim_unicode(*said) : std::string_view());
    std::string repl;
    // A formula keeps its line breaks; other text is put on one line, "a\nb" becoming "_[a b]_".
    if (desc.find("$$") != std::string::npos)
      repl = desc;
    else if (desc.empty())
      repl = kDocxImagePlaceholder;
    else
      repl = "_[" + replace_all(desc, "\n", " ") + "]_";
    md.replace(b.first, b.last - b.first + 1, repl);
    ++n;
  }
  // Counted again, since the replacements changed the length.
  result["chars"] = core::utf8_length(md);
  result["markdown"] = std::move(md);
  result["vision"] = n;
  return result;
}

}  // namespace qyx::docs
