#include "mcp/sse_stream.hpp"

#include <string_view>

#include "common/core/strings.hpp"

namespace qyx::client::mcp {

namespace {

// The end of the first blank line at or after `from` (an LF, optionally after a CR, right
// after another LF): the index of the event block's end and of what follows the blank line.
struct Blank {
  std::size_t block_end;
  std::size_t next;
};

std::optional<Blank> find_blank(std::string_view s, std::size_t from) {
  for (std::size_t i = s.find('\n', from); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '\r') ++j;
    if (j < s.size() && s[j] == '\n') return Blank{i, j + 1};
  }
  return std::nullopt;
}

std::optional<SseEvent> event_of(std::string_view raw) {
  std::string block = core::utf8_lossy(raw);
  std::erase(block, '\r');
  SseEvent ev;
  bool has_data = false;
  std::string_view rest = block;
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() >= 6 && line.starts_with("event:")) {
      ev.event = std::string(core::trim_unicode(line.substr(6)));
    } else if (line.size() >= 5 && line.starts_with("data:")) {
      std::string_view v = line.substr(5);
      while (!v.empty()) {
        const std::size_t n = core::unicode_space_len(v, 0);
        if (n == 0) break;
        v.remove_prefix(n);
      }
      if (has_data) ev.data += '\n';
      ev.data.append(v);
      has_data = true;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!has_data) return std::nullopt;
  return ev;
}

}  // namespace

std::expected<std::optional<SseEvent>, std::string> parse_sse_stream(SseReader& r,
                                                                    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const std::string_view pending = std::string_view(r.buf_).substr(r.start_);
    // A blank line may begin one or two bytes before the part not yet scanned.
    const std::size_t from = r.scanned_ > 2 ? r.scanned_ - 2 : 0;
    if (auto blank = find_blank(pending, from)) {
      auto ev = event_of(pending.substr(0, blank->block_end));
      r.start_ += blank->next;
      r.scanned_ = 0;
      if (ev) return ev;
      continue;
    }
    r.scanned_ = pending.size();
    if (pending.size() > r.limit_)
      return std::unexpected("SSE event larger than " + std::to_string(r.limit_) + " bytes");
    auto chunk = r.source_(deadline);
    if (!chunk) return std::optional<SseEvent>{};
    if (!*chunk) return std::unexpected(chunk->error());
    if (!chunk->value()) return std::unexpected("SSE stream closed");
    // Handed-out bytes go once they are the larger part, so the buffer stays near one event.
    if (r.start_ > 0 && r.start_ >= r.buf_.size() / 2) {
      r.buf_.erase(0, r.start_);
      r.start_ = 0;
    }
    r.buf_.append(*chunk->value());
    r.peak_ = std::max(r.peak_, r.buf_.size());
  }
}

}  // namespace qyx::client::mcp
