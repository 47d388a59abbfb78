// The chat export archive: one ZIP, built in memory, holding the Markdown transcript (chat.md),
// the chat in its export form (chat.json) and every decodable image of its messages
// (images/<message>_<image>.<ext>). Touches neither the store nor the disk.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "common/net/json_body.hpp"
#include "store/chat_record.hpp"

namespace qyx::store {

// The archive bytes, or (500, the ZIP writer's error text). Images without a "," or with a
// payload that is not canonical base64 are left out; their positions still count in the names.
// Every entry is deflated and dated 1980-01-01 00:00. The archive is assembled in memory and
// returned whole, with no size limit; images are decoded one at a time as they are written.
std::expected<std::string, net::ErrorReply> export_chat_zip(const Chat& chat, std::string_view markdown);

}  // namespace qyx::store
