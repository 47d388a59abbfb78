// The client's own check of a job's paths against the project the server confined it to: the
// server's check is lexical, so a link inside the project that points out of it is caught here.
#include "bridge/local_job_services.hpp"

namespace qyx::client::bridge {

namespace fs = std::filesystem;

namespace {

// The real path of the path, or of its nearest existing ancestor for one not made yet.
fs::path real_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  fs::path probe = abs;
  fs::path rest;
  while (!probe.empty()) {
    auto real = fs::canonical(probe, ec);
    if (!ec) return (real / rest).lexically_normal();
    if (probe == probe.parent_path()) break;
    rest = probe.filename() / rest;
    probe = probe.parent_path();
  }
  return abs.lexically_normal();
}

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a root with a trailing slash
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> sandbox_refusal(const nlohmann::json& args, std::string_view path) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("sandbox_root");
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  if (inside(real_path(fs::path(std::string(path))), real_path(it->get<std::string>()))) return std::nullopt;
  return nlohmann::json{{"error", "sandbox: путь вне проекта: " + std::string(path)}};
}

}  // namespace qyx::client::bridge
