// The spec workflow routes: the status of a project's specs, one workflow file read and
// written, a new spec, and the constitution read and saved. Thin adapters over the spec store;
// no state, no lock.
#pragma once
#include <string>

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

net::Response handle_get_spec_status(const AppState&, net::Request&);
net::Response handle_read_spec(const AppState&, net::Request&);
net::Response handle_write_spec(const AppState&, net::Request&);
net::Response handle_create_spec(const AppState&, net::Request&);
net::Response handle_get_spec_constitution(const AppState&, net::Request&);
net::Response handle_save_spec_constitution(const AppState&, net::Request&);

}  // namespace qyx::api
