// The local_fs actions that change file content: write, edit and edit_range. Each holds the
// file's edit lock for its whole run, writes, lets the write gate judge the result, takes it
// back when rejected, and otherwise marks the file for the code index.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace qyx::client::bridge {

nlohmann::json fs_write(const nlohmann::json& args, const std::string& path);
nlohmann::json fs_edit(const nlohmann::json& args, const std::string& path);
nlohmann::json fs_edit_range(const nlohmann::json& args, const std::string& path);

// The lock of one file: its real path when it exists, else the path as given, lower-cased.
// Entries live as long as the process.
std::string file_edit_lock_key(const std::string& path);
std::shared_ptr<std::mutex> file_edit_lock(const std::string& path);

}  // namespace qyx::client::bridge
