// The knowledge notes the model leaves itself in knowledge.jsonl (one {"tags","text","ts"}
// object a line, appended by knowledge_add), and the section of them a turn's prompt carries:
// the notes whose words best match the user's message, else the newest.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace qyx::context {

inline constexpr const char* kKnowledgeHeading = "## БАЗА ЗНАНИЙ (автоматически, актуальные заметки)";
inline constexpr std::size_t kKnowledgeNotes = 6;       // best matches shown
inline constexpr std::size_t kKnowledgeNewest = 3;      // shown when nothing matches
inline constexpr std::size_t kKnowledgeMaxChars = 4000;  // of the whole section

std::filesystem::path knowledge_path();

// The section for `query` (the user's latest message), or "" when the file is missing or holds
// no parsable line. Reads the whole file on every call; never fails.
std::string build_knowledge_section(std::string_view query);

}  // namespace qyx::context
