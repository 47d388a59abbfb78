// Where an LLM request goes: the server's default endpoint (environment, active profile,
// config.json, else "echo"), a chat's own endpoint, the embeddings endpoint and the key of the
// custom LLM definition. Files are read afresh on every call, so edits take effect at once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/chat_record.hpp"

namespace qyx::llm {

// Used where no base is configured (a blank QYX_LLM_API_BASE, config.json without api_base).
inline constexpr const char* kDefaultApiBase = "https://api.deepseek.com/v1";
inline constexpr const char* kDefaultModel = "deepseek-flash";

struct LlmSettings {
  std::string source;  // "env", "config", "echo" or the supplying profile's name
  std::string api_base;
  std::string model;
  std::string api_key;
  double temperature = 0.6;
  double top_p = 1.0;
  std::uint64_t context_size = 131072;
  std::uint32_t max_tokens = 4096;
};

LlmSettings llm_settings();
LlmSettings resolve_chat_llm(const store::Chat& chat);

struct EmbeddingSettings {
  std::string url;
  std::string model;
  std::string api_key;
};
EmbeddingSettings embedding_settings();

std::optional<std::string> read_custom_llm_key();

// Every key these settings and the stored profiles hold, given to the one redaction
// (core::add_redacted_value) at start; each reader above registers what it reads too, so a key
// set later is masked from its first use.
void register_held_keys();

// A base on this machine as the endpoint checks see it: it contains "127.0.0.1" or "localhost"
// (case-sensitive).
bool is_local_base(std::string_view base);

}  // namespace qyx::llm
