// Worker mode's entry and its loopback router.
#include <unistd.h>

#include "base/diag_log.hpp"
#include "common/core/env.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/net/http_server.hpp"
#include "common/net/json_body.hpp"
#include "embed/embed_worker.hpp"

namespace qyx::embed {

struct EmbedReq {
  std::vector<std::string> texts;
};

}  // namespace qyx::embed

namespace qyx::core {
// A body without "texts" is refused while it is read; an empty list gets through and is answered
// with 400 by embed_handler.
inline constexpr FieldOps kEmbedReqFields[] = {required<&embed::EmbedReq::texts>("texts")};
inline constexpr RecordSpec kEmbedReqSpec{"EmbedReq", kEmbedReqFields};
// A specialization has to stand in its template's namespace and before the first use that needs
// it, here the body reader in worker_router.
template <>
struct RecordTraits<embed::EmbedReq> : RecordOf<kEmbedReqSpec> {};
}  // namespace qyx::core

namespace qyx::embed {

namespace {

net::Response reply(const WorkerReply& r) { return net::Response::json(r.status, r.body); }

std::optional<std::string> token_of(const net::Request& req) {
  auto h = req.header("x-qyx-embed-token");
  if (!h) return std::nullopt;
  return std::string(*h);
}

// Each route holds its own shared_ptr, so the stats live as long as any handler that uses them.
std::shared_ptr<net::Router> worker_router(std::shared_ptr<EmbedWorkerStats> stats) {
  auto router = std::make_shared<net::Router>();
  router->get("/health", [stats](net::Request&) { return reply(embed_health_handler(*stats)); });
  router->get("/status", [stats](net::Request&) { return reply(embed_status_handler(*stats)); });
  router->post("/heartbeat", [stats](net::Request& req) { return reply(embed_heartbeat_handler(*stats, token_of(req))); });
  router->post("/embed", [stats](net::Request& req) -> net::Response {
    auto body = net::json_body<EmbedReq>(req, [](std::string_view t) { return core::read_json_text<EmbedReq>(t); });
    if (!body) return body.error();
    return reply(embed_handler(*stats, token_of(req), std::move(body->texts)));
  });
  router->body_limit(kEmbedBodyLimit);
  return router;
}

}  // namespace

std::expected<void, std::string> run_embed_worker(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--port");
  if (it == args.end()) return std::unexpected("--embed-worker: нужен --port");
  if (std::next(it) == args.end()) return std::unexpected("--embed-worker: bad --port");
  // The bound of 65535 keeps the later cast to 16 bits from losing anything.
  auto port = core::parse_unsigned(*std::next(it), 65535, true);
  if (!port) return std::unexpected("--embed-worker: bad --port");
  // Unset and empty are treated alike: without a token the worker does not start.
  auto token = core::env_get("QYX_EMBED_TOKEN").value_or("");
  if (token.empty()) return std::unexpected("--embed-worker: QYX_EMBED_TOKEN пуст");
  // Set before the watchdog thread starts, since changing the environment while another thread
  // reads it is a data race.
  core::env_set("QYX_EMBED_CHILD", "1");

  auto stats = std::make_shared<EmbedWorkerStats>();
  stats->token = token;
  // Left at 0, the watchdog's first check would find an idle time of decades and end the worker
  // before the parent's first heartbeat.
  stats->last_heartbeat = core::unix_seconds();
  auto server = net::Server::bind(worker_router(stats), "127.0.0.1", static_cast<std::uint16_t>(*port));
  if (!server) return std::unexpected("embed worker bind: " + server.error());
  // Started once the port is bound, so a failed bind returns its error with no thread left behind,
  // and before serve(), which holds this thread.
  embed_parent_watchdog(stats, embed_watchdog_timing());
  base::diag_log("INFO", "embed worker child listening 127.0.0.1:" + std::to_string((*server)->port()) +
                            " pid=" + std::to_string(::getpid()));
  if (auto r = (*server)->serve(); !r) return std::unexpected("embed worker serve: " + r.error());
  return {};
}

}  // namespace qyx::embed
