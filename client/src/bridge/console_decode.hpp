// Turning a child's output bytes into text: byte-order marks and valid UTF-8 are taken at their
// word; otherwise UTF-16LE by its NUL pattern, or the best scored of the console's code page,
// IBM866, windows-1251 and windows-1252 (the score favours readable Russian text).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qyx::client::bridge {

enum class Encoding { Utf8, Utf16le, Ibm866, Windows1251, Windows1252 };

struct DecodedOutput {
  std::string text;      // UTF-8
  std::string encoding;  // "utf-8", "utf-16le", "cp866", "cp1251" or "cp1252"
  std::string note;      // how the decoding was chosen, e.g. "valid utf-8 (auto)"
};

// With the console code page of this process (console_code_page()).
DecodedOutput decode_console_output(std::string_view bytes);
// With the given console code page (866, 1251, 65001, 1200; any other value or none: no
// console candidate).
DecodedOutput decode_console_output(std::string_view bytes, std::optional<int> console_cp);

// The bytes decoded (malformed input as U+FFFD, no BOM handling) and their readability score.
std::pair<std::string, int> score_cyrillic_text(Encoding enc, std::string_view bytes);

// Decoded text only; `malformed` is set when any input was malformed.
std::string decode_bytes(Encoding enc, std::string_view bytes, bool* malformed = nullptr);

// The code page of the locale's character set (LC_ALL, LC_CTYPE, LANG): UTF-8 65001, CP866 866,
// CP1251 1251, else none. Read once per process.
std::optional<int> console_code_page();
std::optional<int> code_page_of_codeset(std::string_view codeset);

}  // namespace qyx::client::bridge
