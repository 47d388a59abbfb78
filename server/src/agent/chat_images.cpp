/*
 * Turns a data URL returned by a tool into an image file and hands back the bare file name.
 * save_data_url_image_in checks type and size, decodes, makes the folder, then tries names until
 * an exclusive create succeeds. No state is shared in memory: concurrent saves are kept apart by
 * the file system alone. chat_images_dir gives a chat's folder, with or without a project.
 */
#include "agent/chat_images.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "agent/tool_output_store.hpp"
#include "base/settings.hpp"
#include "common/core/base64.hpp"
#include "common/core/fs.hpp"

namespace qyx::agent {
namespace {

constexpr std::size_t kToolNameChars = 60;
// Names tried per save before giving up; a clash beyond the first few never happens in practice.
constexpr int kMaxNameTries = 1000;

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// write may take just part of the data, so the loop goes on with the rest; an interruption by a
// signal is retried.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

enum class CreateResult { Written, Taken, Failed };

// Creates `path` only when it does not exist yet and fills it; a failed write removes it again.
CreateResult create_exclusive(const std::filesystem::path& path, std::string_view data) {
  // O_EXCL makes the existence check and the creation one step, so two savers cannot both get the
  // same name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? CreateResult::Taken : CreateResult::Failed;
  bool ok = write_all(fd, data);
  // close stands first so that it runs even after a failed write; its own error also counts as a
  // failed save.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return CreateResult::Failed;
  }
  return CreateResult::Written;
}

}  // namespace

std::optional<std::string_view> image_extension_for(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/webp") return "webp";
  return std::nullopt;
}

std::string safe_image_tool_name(std::string_view tool_name) {
  if (tool_name.empty()) return "image";
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < tool_name.size() && chars < kToolNameChars;) {
    unsigned char c = static_cast<unsigned char>(tool_name[i]);
    std::size_t len = 1;
    // One replacement per character, not per byte.
    while (c >= 0x80 && i + len < tool_name.size() && (static_cast<unsigned char>(tool_name[i + len]) & 0xC0) == 0x80 &&
           len < 4)
      ++len;
    // Dots and slashes become "_" too, so the result cannot name another folder or add an
    // extension.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
    i += len;
    ++chars;
  }
  return out;
}

std::optional<std::string> save_data_url_image_in(const std::filesystem::path& dir, std::string_view image,
                                                  std::string_view tool_name) {
  if (image.size() <= 4 || !image.starts_with("data:")) return std::nullopt;
  std::string_view rest = image.substr(5);
  std::size_t sep = rest.find(";base64,");
  if (sep == std::string_view::npos) return std::nullopt;
  // The type has to end right at ";base64,"; extra parameters in between make the exact comparison
  // fail.
  auto ext = image_extension_for(rest.substr(0, sep));
  if (!ext) return std::nullopt;
  std::string_view payload = rest.substr(sep + 8);
  // This check bounds the decoding work. The one on the decoded size still matters, since
  // 30,000,000 base64 characters give 22,500,000 bytes, above the image limit.
  if (payload.size() > kMaxImagePayloadBytes) return std::nullopt;
  auto bytes = core::base64_decode_strict(payload);
  if (!bytes || bytes->size() > kMaxImageBytes) return std::nullopt;

  // Made after the checks, so a rejected image does not create the folder.
  if (!core::ensure_dir(dir)) return std::nullopt;

  // The time is read once, so a clash changes just the suffix: "5_shot.png", then "5_shot-2.png".
  const std::string stem = std::to_string(now_unix_ms()) + "_" + safe_image_tool_name(tool_name);
  for (int n = 1; n <= kMaxNameTries; ++n) {
    std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + "." + std::string(*ext);
    switch (create_exclusive(dir / name, *bytes)) {
      case CreateResult::Written:
        return name;
      case CreateResult::Taken:
        continue;
      case CreateResult::Failed:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> save_data_url_image(const std::filesystem::path& project, std::string_view image,
                                               std::string_view tool_name) {
  return save_data_url_image_in(project / kChatImagesDir, image, tool_name);
}

std::filesystem::path chat_images_dir(std::string_view project, std::string_view chat_id) {
  if (!project.empty()) return std::filesystem::path(project) / kChatImagesDir;
  return base::resolve_data_dir() / kChatImagesDataDir / safe_file_part(chat_id);
}

}  // namespace qyx::agent
