// DOCX documents to self-contained GitHub Markdown: pandoc converts in a private work folder,
// every extracted media file comes back into the text as a data URI, and an optional vision pass
// replaces the images by short descriptions or LaTeX formulas from the global endpoint.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm_settings.hpp"

namespace qyx::docs {

namespace fs = std::filesystem;

// The largest decoded document converted (30 MiB).
inline constexpr std::uint64_t kDocxMaxBytes = 31457280;
inline constexpr std::chrono::milliseconds kPandocLimit = std::chrono::seconds(600);
// The most a document's archive may declare unpacked (its members' uncompressed sizes summed):
// eight times the largest input, far above any real document's text and images, far below what
// a zip bomb declares.
inline constexpr std::uint64_t kDocxMaxUnpackedBytes = 8 * kDocxMaxBytes;
// The address space pandoc may take (RLIMIT_AS): a bomb that lies about its sizes fails fast.
inline constexpr std::uint64_t kPandocMemoryBytes = 4ull << 30;
inline constexpr const char* kDocxTooLargeUnpacked = "документ слишком большой после распаковки";
inline constexpr int kDocxVisionMaxImages = 30;
inline constexpr const char* kDocxVisionPrompt =
    "Если это формула — верни ТОЛЬКО LaTeX в $$...$$. Иначе кратко опиши изображение.";
inline constexpr const char* kDocxImagePlaceholder = "_(изображение)_";

// The input file's name in the work folder: the name's last component (after the last "/" or
// "\", a drive prefix such as "C:" dropped), "input.docx" when that ends in ".docx" in any case,
// else the component plus ".docx".
std::string docx_input_name(std::string_view name);

// "image/jpeg", "image/webp", "image/gif", "image/svg+xml" by the lower-cased extension, else
// "image/png" (also without an extension).
std::string docx_media_type(const fs::path& file);

// Appends every file under `dir`, recursively, in listing order (folders followed through
// links are descended into first); a folder that cannot be listed adds nothing.
void collect_media_files(const fs::path& dir, std::vector<fs::path>& out);

// "pandoc не запустился: " and the system's text of the spawn failure.
std::string pandoc_spawn_error(std::string_view error);

// The sum of the uncompressed sizes a zip archive declares for its members; nothing when the
// bytes are no zip archive libzip can open.
std::optional<std::uint64_t> zip_declared_size(std::string_view data);

// Decodes the Base64 document, converts it with pandoc (killed past `pandoc_limit`) and inlines
// the media: {"chars", "markdown", "name"}. Failures: "base64: ...", "docx больше 30 МБ",
// kDocxTooLargeUnpacked (an archive declaring more than kDocxMaxUnpackedBytes, or pandoc out of
// memory under kPandocMemoryBytes), the
// system's text for the work folder, pandoc's start ("pandoc не запустился: ..."), "pandoc: "
// with the start of its error output (or "timeout"), and "out.md" unreadable. The work folder
// is gone when the call returns, whatever the outcome. Blocking: run it on the blocking pool.
std::expected<nlohmann::json, std::string> docx_to_markdown(std::string_view name, std::string_view data,
                                                            std::stop_token stop = {},
                                                            std::chrono::milliseconds pandoc_limit = kPandocLimit);

// Whether QYX_DOCX_VISION is exactly "1".
bool docx_vision_enabled();

// The image block the vision pass replaces for the data URI at `uri` (byte range [first,
// last]): from "<img" when no ">" lies between it and the URI, to the first ">" after; from "!["
// when the URI directly follows that link's "](", to the ")" after the URI; otherwise the URI
// alone (up to a space, '"' or ')').
struct ImageBlock {
  std::size_t first = 0, last = 0;
  std::string source;  // the data URI
};
ImageBlock docx_image_block(std::string_view md, std::size_t uri);

// The conversion result with up to 30 images replaced one request after another ("vision": how
// many); a failed request leaves the placeholder.
nlohmann::json docx_vision_pass(nlohmann::json result, const llm::LlmSettings& llm, std::stop_token stop = {});

}  // namespace qyx::docs
