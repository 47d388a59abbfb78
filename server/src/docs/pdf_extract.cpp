/*
 * Gets a PDF's page count and embedded images by running outside programs on a temporary copy of
 * the bytes and reading what they print. The page count comes from one line of pdfinfo's text. For
 * the images, a Python child writes files to an output folder and prints a JSON list of their
 * names; each name is checked before its file is read back. The calls share no state, and their
 * temporary files are removed on return.
 */
#include "docs/pdf_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/core/strings.hpp"
#include "common/platform/project_files.hpp"
#include "common/platform/temp_files.hpp"
#include "common/proc/run_limited.hpp"
#include "search/pdf_convert.hpp"

namespace qyx::docs {

namespace {

namespace fs = std::filesystem;

// Debian's PyMuPDF only has the module "fitz"; a newer one's own "pymupdf" comes first on the
// path and wins.
constexpr std::string_view kPymupdfAlias = "import sys, fitz\nsys.modules[__name__] = fitz\n";

std::string_view trim_ascii_line(std::string_view s) {
  if (s.ends_with('\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// With "-c" the script's own arguments start at argv[1], so their order must match the one in
// pdf_embedded_images. An image used on several pages is listed once, under the first; one that
// cannot be extracted is skipped. The inner break leaves one page's loop, hence the second test.
// The list is printed at the very end, so a child killed earlier reports nothing.
const std::string_view kPdfImagesScript =
    "import sys,os,json,pymupdf\n"
    "src,out,limit=sys.argv[1],sys.argv[2],int(sys.argv[3])\n"
    "doc=pymupdf.open(src); os.makedirs(out,exist_ok=True)\n"
    "seen=set(); res=[]\n"
    "for pno,page in enumerate(doc,1):\n"
    "    for img in page.get_images(full=True):\n"
    "        xref=img[0]\n"
    "        if xref in seen: continue\n"
    "        seen.add(xref)\n"
    "        try:\n"
    "            b=doc.extract_image(xref); ext=b.get(\"ext\",\"png\")\n"
    "            name=f\"img_{pno}_{xref}.{ext}\"\n"
    "            open(os.path.join(out,name),\"wb\").write(b[\"image\"])\n"
    "            res.append({\"page\":pno,\"name\":name,\"ext\":ext})\n"
    "            if len(res)>=limit: break\n"
    "        except Exception: pass\n"
    "    if len(res)>=limit: break\n"
    "print(json.dumps(res))";

std::optional<std::uint64_t> pdf_page_count(std::string_view pdf, std::stop_token stop,
                                            std::chrono::milliseconds limit) {
  auto copy = platform::write_private_file(platform::temp_dir(), "qyx_pdfinfo_", ".pdf", pdf);
  if (!copy) return std::nullopt;
  const platform::RemoveOnExit gone(*copy);
  proc::SpawnOptions o;
  o.argv = {"pdfinfo", copy->string()};
  o.address_space_limit = search::kConverterMemoryBytes;
  auto run = proc::run_limited(o, limit, std::move(stop));
  if (!run || !run->code || *run->code != 0) return std::nullopt;
  // `rest` and `line` are views into this string, so it has to stay alive through the loop.
  const std::string out = core::utf8_lossy(run->out);
  std::string_view rest = out;
  while (!rest.empty()) {
    // A last line without a newline is taken whole, and `rest` then becomes empty and ends the
    // loop.
    const std::size_t nl = rest.find('\n');
    const std::string_view line = trim_ascii_line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("Pages:")) continue;
    // 6 is the length of "Pages:". "Pages:   12\r" loses its "\r", is trimmed to "12" and gives
    // 12; a value that is no number is passed over and the search goes on.
    if (auto n = core::parse_unsigned(core::trim_unicode(line.substr(6)), UINT64_MAX, true)) return n;
  }
  return std::nullopt;
}

bool plain_file_name(std::string_view name) {
  // The length 3 is spelled out because the set ends in a NUL, which would otherwise end the
  // literal before it was counted.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string pdf_python() {
  const char* v = std::getenv("QYX_PYTHON");
  return v ? std::string(v) : std::string("python3");
}

std::expected<std::vector<EmbeddedImage>, std::string> pdf_embedded_images(std::string_view pdf,
                                                                           std::uint64_t limit_images,
                                                                           std::stop_token stop,
                                                                           std::chrono::milliseconds limit) {
  auto made = platform::make_private_work_dir("qyx_pdf_embed_");
  if (!made) return std::unexpected(made.error());
  const platform::RemoveOnExit gone(*made);
  const fs::path& work = *made;
  const fs::path out_dir = work / "out";
  // Made here for the owner alone; the script accepts a folder that already exists.
  if (::mkdir(out_dir.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (auto w = platform::write_new_file(work / "in.pdf", pdf); !w)
    return std::unexpected(std::string(std::strerror(w.error())));
  if (auto w = platform::write_new_file(work / "pymupdf.py", kPymupdfAlias); !w)
    return std::unexpected(std::string(std::strerror(w.error())));

  proc::SpawnOptions o;
  o.argv = {pdf_python(), "-c", std::string(kPdfImagesScript), (work / "in.pdf").string(), out_dir.string(),
            std::to_string(limit_images)};
  auto env = proc::current_environment();
  // Creates an empty entry when the variable is not set. The work folder goes after existing
  // entries, so those are searched before it, and an empty value gets no leading ":". The
  // reference points into `env`, so the edit comes before the move.
  std::string& py_path = env["PYTHONPATH"];
  py_path = py_path.empty() ? work.string() : py_path + ":" + work.string();
  o.env = std::move(env);
  o.address_space_limit = search::kConverterMemoryBytes;
  auto run = proc::run_limited(o, limit, std::move(stop));
  if (!run) return std::unexpected("PyMuPDF: python не найден (" + run.error() + ")");
  if (run->timed_out) return std::unexpected(std::string("PyMuPDF: timeout"));
  if (!run->code) return std::unexpected(std::string("PyMuPDF: остановлен"));
  if (*run->code != 0)
    return std::unexpected("PyMuPDF: " + std::string(core::utf8_prefix(core::utf8_lossy(run->err), 300)));

  const std::string said = core::utf8_lossy(run->out);
  // The false turns exceptions off: unparsable output gives a discarded value, which is no array,
  // and ends in the "not found" error below.
  const auto list = nlohmann::json::parse(core::trim_unicode(said), nullptr, false);
  std::vector<EmbeddedImage> images;
  if (list.is_array()) {
    for (const auto& item : list) {
      // A malformed item is skipped and does not fail the call.
      if (!item.is_object()) continue;
      auto name = item.find("name");
      if (name == item.end() || !name->is_string()) continue;
      const std::string n = name->get<std::string>();
      // Has to come before the join: an absolute name would replace `out_dir` altogether, and ".."
      // would lead out of it.
      if (!plain_file_name(n)) continue;
      auto bytes = platform::read_plain_file(out_dir / n);
      // A listed file that cannot be read is left out, so the result may be shorter than the
      // child's list.
      if (!bytes) continue;
      images.push_back({n, std::move(*bytes)});
    }
  }
  // Also reached when the output was no list or none of the listed files could be read.
  if (images.empty()) return std::unexpected(std::string("PDF: встроенных изображений не найдено"));
  return images;
}

}  // namespace qyx::docs
