// Tool calls that the model wrote into its answer text instead of sending them as tool calls:
// "<tool_call>" blocks (a JSON body or the "<function=…>" form) and "｜｜DSML｜｜" calls blocks.
#pragma once
#include <string>
#include <vector>

#include "llm/wire_types.hpp"

namespace qyx::agent {

// Takes every recognised block out of `text` (also blocks that give no call) and trims it; each
// call found is appended to `calls` with the id "repair_<k+1>", "repair_<k+2>" … (k: the calls
// already there) and its arguments as compact JSON text. An opening tag without its closing tag
// ends the search for that form. Linear in the length of the text.
void parse_text_tool_calls(std::string& text, std::vector<llm::ToolCall>& calls);

}  // namespace qyx::agent
