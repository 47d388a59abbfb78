// The temperature and reasoning effort an auto-tuned chat's latest user message suggests: low
// and high for technical work, high and low for creative writing, middle values otherwise.
#pragma once
#include <optional>
#include <string>

#include "store/chat_record.hpp"

namespace qyx::context {

struct AutoTune {
  double temperature = 0.6;
  std::string effort = "medium";  // "high", "medium" or "low"
};

// Nothing unless the chat's `auto_tune` is set; only the last message of role "user" counts.
std::optional<AutoTune> auto_tune_params(const store::Chat& chat);

}  // namespace qyx::context
