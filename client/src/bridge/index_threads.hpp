// The two process-wide root sets and the starting of the watcher and index threads (the
// bodies are in index_threads.cpp); what the symbol query needs of them.
#pragma once
#include <string>

#include "bridge/index_service.hpp"

namespace qyx::client::bridge {

// Starts the root's watcher unless one was started for it before.
void ensure_project_watcher(const std::string& root_key);
// Starts an index thread for the root unless one runs for it now.
void ensure_index_pass(const std::string& root_key);
index_testing::Hooks current_index_hooks();

}  // namespace qyx::client::bridge
