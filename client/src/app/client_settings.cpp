/*
 * Works out how many agent pollers should run, from QYX_POLLERS or client_settings.json, and lets
 * the UI read and change that number. Nothing is cached between calls: each read goes back to the
 * environment and, when that gives no number, to the file. The one shared result is the atomic
 * poller_target, which the POST handler stores after the file is written. The server token sits in
 * the same file but is read as plain JSON, so a pollers value of the wrong type does not hide it.
 */
#include "app/client_settings.hpp"

#include <mutex>

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_server.hpp"
#include "common/net/json_body.hpp"
#include "common/platform/host.hpp"
#include "mcp/client_data_dir.hpp"
#include "ui_server/local_access.hpp"

namespace qyx::client::app {

namespace {

struct Settings {
  std::uint64_t pollers = 0;
};
struct SetReq {
  std::uint64_t pollers = 0;
};

}  // namespace
}  // namespace qyx::client::app

namespace qyx::core {
inline constexpr FieldOps kClientSettingsFields[] = {field<&client::app::Settings::pollers>("pollers")};
inline constexpr RecordSpec kClientSettingsSpec{"Settings", kClientSettingsFields};
template <>
struct RecordTraits<client::app::Settings> : RecordOf<kClientSettingsSpec> {};

// Marked required, unlike the field of the file's record: a request without the key must not pass
// as 0, which asks for the automatic count.
inline constexpr FieldOps kSetReqFields[] = {required<&client::app::SetReq::pollers>("pollers")};
inline constexpr RecordSpec kSetReqSpec{"SetReq", kSetReqFields};
template <>
struct RecordTraits<client::app::SetReq> : RecordOf<kSetReqSpec> {};
}  // namespace qyx::core

namespace qyx::client::app {

std::atomic<std::uint64_t> poller_target{1};

namespace {

std::filesystem::path settings_path() { return mcp::client_data_dir() / "client_settings.json"; }

// Two changes at once would otherwise race on the same temporary name's folder entry; the last
// one still wins.
std::mutex& settings_write_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::uint64_t read_settings_pollers() {
  auto text = core::read_file(settings_path());
  if (!text) return 0;
  auto s = core::read_json_text<Settings>(*text);
  // A file that fails to parse and a stored 0 look the same to the caller; both end as the
  // automatic count in effective_pollers().
  return s ? s->pollers : 0;
}

std::string read_settings_server_token() {
  auto text = core::read_file(settings_path());
  if (!text) return {};
  auto v = core::parse_json(*text);
  if (!v || !v->is_object()) return {};
  auto it = v->find("server_token");
  if (it == v->end() || !it->is_string()) return {};
  return std::string(core::trim(it->get_ref<const std::string&>()));
}

std::optional<std::uint64_t> env_pollers() {
  auto v = core::env_get("QYX_POLLERS");
  if (!v) return std::nullopt;
  return core::parse_unsigned(*v, UINT64_MAX);
}

std::uint64_t configured_pollers() {
  // A parsed 0 counts as set: with QYX_POLLERS=0 and 8 in the file the result is 0, not 8.
  if (auto n = env_pollers()) return *n;
  return read_settings_pollers();
}

std::uint64_t effective_pollers() {
  const std::uint64_t configured = configured_pollers();
  // The cap applies to an explicit number only: 500 configured gives 128, while 0 on a machine
  // with 200 processors gives 200.
  if (configured == 0) return platform::processor_count();
  return std::min(configured, kMaxPollers);
}

nlohmann::json settings_json() {
  const std::uint64_t configured = configured_pollers();
  // "pollers" is the number before the cap and "effective" the one after it, so QYX_POLLERS=500
  // shows 500 and 128.
  return {{"auto", configured == 0},
          {"cpu", platform::processor_count()},
          {"effective", effective_pollers()},
          {"max", kMaxPollers},
          {"pollers", configured}};
}

std::expected<void, std::string> write_settings_pollers(std::uint64_t pollers) {
  const auto path = settings_path();
  if (auto made = core::ensure_dir(path.parent_path()); !made) return std::unexpected(made.error());
  // Held across the token read as well as the write, so both belong to one change.
  std::lock_guard lk(settings_write_mutex());
  // The record is built anew rather than edited, so a further key has to be copied here, as the
  // token is, to outlive a change.
  nlohmann::json record{{"pollers", pollers}};
  // The token is the user's own entry; changing the pollers must not lose it.
  if (auto token = read_settings_server_token(); !token.empty()) record["server_token"] = token;
  const std::string text = record.dump(2);
  return core::write_atomic(path, text);
}

void mount_local_settings_routes(net::Router& router, std::uint16_t ui_port) {
  router.get("/api/local/settings", [](net::Request&) { return net::Response::json(200, settings_json()); });
  router.post("/api/local/settings", [ui_port](net::Request& req) {
    // Comes before the body is parsed, so a refused request changes nothing.
    if (auto refused = ui_server::refuse_unless_local(req, ui_port, "local settings: loopback only")) return *refused;
    auto body = net::json_body<SetReq>(req, [](std::string_view t) { return core::read_json_text<SetReq>(t); });
    if (!body) return body.error().to_response();
    // Too large a number is refused, not capped: 128 is written, 129 gets the 400.
    if (body->pollers > kMaxPollers) return net::Response::text(400, "pollers: максимум 128");
    if (auto written = write_settings_pollers(body->pollers); !written)
      return net::Response::text(500, written.error());
    // Computed again instead of taken from the body, because QYX_POLLERS outranks the file: with
    // QYX_POLLERS=4, posting 10 writes 10 but the target stays 4.
    poller_target.store(effective_pollers(), std::memory_order_relaxed);
    return net::Response::json(200, settings_json());
  });
}

}  // namespace qyx::client::app
