// The client's levelled log line: standard error now; the diagnostic log in the user's
// Documents folder joins it with the client's logging.
#pragma once
#include <string_view>

namespace qyx::client::app {

// `level` is the word as the caller writes it ("INFO", "WARN", "ERROR", "DEBUG").
void write_client_log(std::string_view level, std::string_view message);

}  // namespace qyx::client::app
