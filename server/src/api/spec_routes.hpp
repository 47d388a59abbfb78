// The spec workflow routes: the status of a project's specs, one workflow file read and
// written, a new spec, the constitution read and saved, and the convergence check whose
// commands run on the desktop client. Thin adapters over the spec store; no state, no lock.
#pragma once
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

struct SpecWriteReq {
  std::string project, slug, file, content;
};
struct SpecCreateReq {
  std::string project, kind, title, description;
};
struct SpecConstitutionReq {
  std::string project, content;
};
struct SpecConvergeReq {
  std::string project, slug;
  std::vector<std::string> commands;
};

// The most commands one convergence runs; the rest are neither run nor reported.
inline constexpr std::size_t kConvergeRouteCommands = 8;

net::Response handle_get_spec_status(const AppState&, net::Request&);
net::Response handle_read_spec(const AppState&, net::Request&);
net::Response handle_write_spec(const AppState&, net::Request&);
net::Response handle_create_spec(const AppState&, net::Request&);
net::Response handle_get_spec_constitution(const AppState&, net::Request&);
net::Response handle_save_spec_constitution(const AppState&, net::Request&);
// Checks the spec first (nothing runs for one that cannot converge), then runs up to 8
// commands one after another as "cmd" jobs in the project folder and records the verdict.
net::Response handle_converge_spec(const AppState&, net::Request&);

}  // namespace qyx::api
