/*
 * Turns ripgrep output about possible secrets into lines that show where a match lies and what
 * sort it is, but little of its value. The output is split into lines, mask_line takes each one
 * apart into path, number and text, and finding_at is tried at successive offsets until one yields
 * a finding. No state is kept between lines.
 */
#include "packs/secret_scan.hpp"

#include <optional>

#include "common/core/strings.hpp"
#include "packs/pack_shared.hpp"

namespace qyx::packs {
namespace {

struct Finding {
  std::string_view kind;
  std::string_view value;
};

// Lower-case letters and digits are enough, since finding_at passes it lowered text.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// `lower` is the ASCII lower case of `text`, byte for byte.
std::optional<Finding> finding_at(std::string_view text, std::string_view lower, std::size_t i) {
  const std::string_view at = lower.substr(i);
  if (at.starts_with("akia") && at.size() >= 20) {
    bool ok = true;
    for (std::size_t k = 4; k < 20; ++k) ok = ok && alnum(at[k]);
    // The value is cut from text, not from lower, so it keeps its original case.
    if (ok) return Finding{"access_key", text.substr(i, 20)};
  }
  if (at.starts_with("begin ")) {
    // For "BEGIN RSA PRIVATE KEY" the length is 6 + 4 + 11 = 21.
    for (std::string_view algo : {"rsa ", "openssh ", "ec "})
      if (at.substr(6).starts_with(algo) && at.substr(6 + algo.size()).starts_with("private key"))
        return Finding{"private_key", text.substr(i, 6 + algo.size() + 11)};
  }
  for (std::string_view word : {"api_key", "api-key", "apikey", "secret", "token"}) {
    if (!at.starts_with(word)) continue;
    std::size_t k = word.size();
    while (k < at.size() && (at[k] == ' ' || at[k] == '\t')) ++k;
    if (k >= at.size() || (at[k] != ':' && at[k] != '=')) continue;
    ++k;
    while (k < at.size() && (at[k] == ' ' || at[k] == '\t')) ++k;
    std::size_t end = k;
    while (end < at.size() && at[end] != ' ') ++end;
    // The value runs to the next space and needs 12 characters: "token = abc" has 3, so the search
    // goes on.
    if (end - k >= 12) return Finding{"credential", text.substr(i + k, end - k)};
  }
  return std::nullopt;
}

std::string mask_line(std::string_view line) {
  const auto nul = line.find('\0');
  const std::string_view path = nul == std::string_view::npos ? std::string_view() : line.substr(0, nul);
  std::string_view rest = nul == std::string_view::npos ? line : line.substr(nul + 1);
  const auto colon = rest.find(':');
  const std::string_view number = colon == std::string_view::npos ? std::string_view() : rest.substr(0, colon);
  const std::string_view text = colon == std::string_view::npos ? rest : rest.substr(colon + 1);
  const std::string lower = core::ascii_lower(text);
  std::optional<Finding> f;
  for (std::size_t i = 0; i < text.size() && !f; ++i) f = finding_at(text, lower, i);
  std::string out(path);
  out += ':';
  out += number;
  out += ": ";
  // With no finding the line still reports its place, under the word "secret" and with no
  // character of the text.
  out += f ? f->kind : std::string_view("secret");
  out += ' ';
  if (f) out += core::utf8_prefix(f->value, 4);
  out += "…";
  return out;
}

}  // namespace

std::string mask_secret_matches(std::string_view rg_output) {
  std::string out;
  for (std::string_view line : split_lines(rg_output)) {
    if (!out.empty()) out += '\n';
    out += mask_line(line);
  }
  return out;
}

}  // namespace qyx::packs
