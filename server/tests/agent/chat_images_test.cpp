// Saving tool images given as data URLs into <project>/.qyximages: real files in a temporary
// project, data URLs encoded by the base64 program, and images made by ImageMagick when it is
// installed (else small images kept here).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

#include "agent/chat_images.hpp"
#include "common/core/base64.hpp"
#include "common/proc/process.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using qyx::testing::read_text;
using qyx::testing::TempDir;
using qyx::testing::write_text;
namespace fs = std::filesystem;

namespace {

// 1x1 PNG, 1x1 GIF, 2x2 baseline JPEG, 1x1 lossless WebP.
const char* const kPngB64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
const char* const kGifB64 = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
const char* const kJpegB64 =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERXRTc4UG1RV19iZ2hnPk1xeXBk"
    "eFxlZ2P/2wBDARESEhgVGC8aGi9jQjhCY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2P/wAARCAACAAID"
    "ASIAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAb/xAAaEAEAAQUAAAAAAAAAAAAAAAAAAQIDM3Kx/8QAFQEBAQAAAAAAAAAAAAAAAAAAAwb/"
    "xAAZEQABBQAAAAAAAAAAAAAAAAAAAQIDM3H/2gAMAwEAAhEDEQA/AJC9mr2noC3gqbiAzWO1T//Z";
const char* const kWebpB64 = "UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==";

// Tries the PATH folders in order and gives the first one where the program may be executed. With
// PATH unset the stream is empty, so the loop does not run and the answer is nullopt.
std::optional<fs::path> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    fs::path p = fs::path(d) / program;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// Output of a program run to its end.
std::optional<std::string> run(std::vector<std::string> argv) {
  auto child = proc::Child::spawn({.argv = std::move(argv)});
  if (!child) return std::nullopt;
  // Any exit code but 0 gives nullopt, so a caller can tell a failed program from one that printed
  // nothing.
  auto code = (*child)->wait_for(60s);
  if (code != 0) return std::nullopt;
  return (*child)->out();
}

// One image type under the names its users need: JPEG is "image/jpeg" in the URL, "jpg" as the
// saved file's ending and "jpeg" for ImageMagick.
struct Format {
  std::string media_type, ext, magick, fallback_b64;
};
const std::vector<Format> kFormats = {
    {"image/png", "png", "png", kPngB64},
    {"image/gif", "gif", "gif", kGifB64},
    {"image/jpeg", "jpg", "jpeg", kJpegB64},
    {"image/webp", "webp", "webp", kWebpB64},
};

// gtest builds a new fixture for each test, so saved files do not carry over. The fields depend on
// their order: project is built from t, and images from project. Nothing here creates either
// folder.
struct ChatImages : ::testing::Test {
  TempDir t;
  fs::path project = t / "proj";
  fs::path images = project / ".qyximages";

  // The image file: drawn by ImageMagick (Debian's convert-im6.q16) when present, else the bytes
  // kept above; either way written to disk for the base64 program.
  fs::path image_file(const Format& f) {
    fs::path file = t / ("fixture." + f.ext);
    if (auto convert = on_path("convert-im6.q16")) {
      // The "jpeg:" style prefix makes ImageMagick choose the format by that name, not by the
      // file's ending. If the program fails, say for lack of WebP support, or writes an empty
      // file, control falls through to the kept bytes.
      if (run({convert->string(), "-size", "3x2", "xc:#3366cc", f.magick + ":" + file.string()}) &&
          fs::file_size(file) > 0)
        return file;
    }
    // The result is dereferenced unchecked, so each fallback constant must stay valid strict
    // base64.
    write_text(file, *core::base64_decode_strict(f.fallback_b64));
    return file;
  }
  std::string data_url(const Format& f, const fs::path& file) {
    // Without -w0 the program breaks its output into lines of 76 letters, and a line break inside
    // the payload is refused.
    auto b64 = run({"base64", "-w0", file.string()});
    EXPECT_TRUE(b64) << "base64 failed";
    return "data:" + f.media_type + ";base64," + b64.value_or("");
  }
  // A missing folder counts as zero. Every directory entry is counted, whatever its name, so a
  // leftover partial file would show up too.
  std::size_t saved_files() {
    std::error_code ec;
    if (!fs::exists(images, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(images), fs::directory_iterator()));
  }
};

// Wall-clock time since the Unix epoch, to be compared with the number at the start of a saved
// file's name.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

TEST_F(ChatImages, EachMediaTypeIsSavedWithItsDecodedBytesUnderTheMillisecondAndToolName) {
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.media_type);
    fs::path file = image_file(f);
    std::string bytes = read_text(file);
    // The two clock readings enclose the save, so the time in the name must lie between them, ends
    // included.
    std::uint64_t before = now_ms();
    auto name = agent::save_data_url_image(project, data_url(f, file), "read_image");
    std::uint64_t after = now_ms();
    ASSERT_TRUE(name);
    const std::string suffix = "_read_image." + f.ext;
    // Must stop the test on failure: the subtraction below would wrap around if the name were
    // shorter than the suffix.
    ASSERT_TRUE(name->ends_with(suffix)) << *name;
    std::string ms = name->substr(0, name->size() - suffix.size());
    ASSERT_FALSE(ms.empty());
    ASSERT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << *name;
    EXPECT_GE(std::stoull(ms), before);
    EXPECT_LE(std::stoull(ms), after);
    EXPECT_EQ(read_text(images / *name), bytes);
  }
  EXPECT_EQ(saved_files(), kFormats.size());
}

TEST_F(ChatImages, BadOrOversizedImagesLeaveNoFile) {
  const std::string png = kPngB64;  // ends in "gg=="
  // A multiple of four, so the length is valid base64 and the refusal cannot come from missing
  // padding.
  const std::string big_payload(30'000'004, 'A');
  // 26,666,668 letters decode to 20,000,001 bytes.
  const std::string over_decoded(26'666'668, 'A');
  // The PNG cases each spoil one thing. For "unused bits set" the ending "gg==" becomes "gh==":
  // the second letter of such a group gives two bits to the byte, and its other four must be zero;
  // g is 100000, h is 100001. The 26,666,668 letters stay under the 30,000,000 limit, so the
  // decoded size alone refuses them.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"svg", "data:image/svg+xml;base64,PHN2Zy8+"},
      {"capitals", "data:IMAGE/PNG;base64," + png},
      {"capital subtype", "data:image/PNG;base64," + png},
      {"line break", "data:image/png;base64," + png.substr(0, 20) + "\n" + png.substr(20)},
      {"CRLF at the end", "data:image/png;base64," + png + "\r\n"},
      {"space inside", "data:image/png;base64," + png.substr(0, 20) + " " + png.substr(20)},
      {"missing padding", "data:image/png;base64," + png.substr(0, png.size() - 2)},
      {"unused bits set", "data:image/png;base64," + png.substr(0, png.size() - 3) + "h=="},
      {"foreign letter", "data:image/png;base64," + png.substr(0, 8) + "*" + png.substr(9)},
      {"no base64 marker", "data:image/png," + png},
      {"not a data URL", "https://example.test/a.png"},
      {"data: only", "data:"},
      {"short", "data"},
      {"payload over 30,000,000 bytes", "data:image/png;base64," + big_payload},
      {"image over 20,000,000 bytes", "data:image/png;base64," + over_decoded},
  };
  for (const auto& [what, url] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(agent::save_data_url_image(project, url, "read_image"), std::nullopt);
  }
  EXPECT_EQ(saved_files(), 0u);
}

// The limit includes its own value. This payload has 26,666,668 characters, as many as the refused
// one above, so the check has to take the padding into account and not just the length. The bytes
// are all zero, which shows that the content is not compared with the declared type.
TEST_F(ChatImages, ImageOfExactlyTwentyMillionBytesIsSaved) {
  // 26,666,664 letters give 19,999,998 bytes, "AAA=" two more.
  std::string url = "data:image/webp;base64," + std::string(26'666'664, 'A') + "AAA=";
  auto name = agent::save_data_url_image(project, url, "screenshot");
  ASSERT_TRUE(name);
  EXPECT_EQ(fs::file_size(images / *name), 20'000'000u);
}

TEST_F(ChatImages, ToolNamesBecomeSafeFileNameParts) {
  // The limit is 60 characters, counted after replacement: 59 x's and two Cyrillic letters keep
  // one "_" and lose the second.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b/c", "a_b_c"},
      {"", "image"},
      {"mcp-shot_9X", "mcp-shot_9X"},
      {"../x", "___x"},
      {"снимок", "______"},  // one "_" per character, not per byte
      {std::string(70, 'x'), std::string(60, 'x')},
      {std::string(59, 'x') + "ёж", std::string(59, 'x') + "_"},
  };
  for (const auto& [tool, safe] : cases) EXPECT_EQ(agent::safe_image_tool_name(tool), safe) << tool;

  // Saving applies the same cleaning, so a slash in a tool name cannot lead into another folder.
  auto name = agent::save_data_url_image(project, std::string("data:image/gif;base64,") + kGifB64, "a b/c");
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->ends_with("_a_b_c.gif")) << *name;
  auto unnamed = agent::save_data_url_image(project, std::string("data:image/gif;base64,") + kGifB64, "");
  ASSERT_TRUE(unnamed);
  EXPECT_TRUE(unnamed->ends_with("_image.gif")) << *unnamed;
}

TEST_F(ChatImages, ANameAlreadyTakenGetsACounterAndTheEarlierFileStays) {
  // Every name the next five seconds could give is taken already, as by an earlier save in
  // the same millisecond.
  fs::create_directories(images);
  std::uint64_t start = now_ms();
  // Both saves must happen within 5000 ms of start, the time spent writing these files included;
  // after that the names are free and no counter is needed.
  for (std::uint64_t ms = start; ms < start + 5000; ++ms) write_text(images / (std::to_string(ms) + "_shot.png"), "old");
  // If the first save falls in the starting millisecond, counter 2 is taken as well and it has to
  // go on to 3.
  write_text(images / (std::to_string(start) + "_shot-2.png"), "old");

  const std::string url = std::string("data:image/png;base64,") + kPngB64;
  auto first = agent::save_data_url_image(project, url, "shot");
  auto second = agent::save_data_url_image(project, url, "shot");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& name : {*first, *second}) {
    SCOPED_TRACE(name);
    std::size_t dash = name.rfind("_shot-");
    ASSERT_NE(dash, std::string::npos);
    EXPECT_TRUE(name.ends_with(".png"));
    // "_shot-" is six characters long, so the number starts at dash + 6, and stoi stops at the
    // dot. Two saves in one millisecond get different counters; in different milliseconds both may
    // have 2.
    EXPECT_GE(std::stoi(name.substr(dash + 6)), 2);
    EXPECT_EQ(read_text(images / name), *core::base64_decode_strict(kPngB64));
    EXPECT_EQ(read_text(images / (name.substr(0, dash) + "_shot.png")), "old");
  }
  EXPECT_EQ(read_text(images / (std::to_string(start) + "_shot-2.png")), "old");
}

TEST_F(ChatImages, FolderIsCreatedWithItsParentsAndAFolderThatCannotBeMadeSavesNothing) {
  const std::string url = std::string("data:image/png;base64,") + kPngB64;
  fs::path deep = t / "a" / "b" / "proj";
  auto name = agent::save_data_url_image(deep, url, "read_image");
  ASSERT_TRUE(name);
  EXPECT_TRUE(fs::is_regular_file(deep / ".qyximages" / *name));

  // A regular file stands where the project folder should be, so .qyximages cannot be created
  // below it. The call must report that as nullopt, not throw.
  write_text(t / "file-project", "not a folder");
  EXPECT_EQ(agent::save_data_url_image(t / "file-project", url, "read_image"), std::nullopt);
}
