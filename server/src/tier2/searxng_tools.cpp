/*
 * Checks, restarts and queries a SearXNG service. The status check and the restart poll both send
 * their requests through probe_once and tell apart an HTTP answer, a transport error and a stop;
 * the stop is returned as nothing, which value_reply makes a stopped reply. The search goes
 * through web_search and doesn't probe the service first.
 */
#include "tier2/searxng_tools.hpp"

#include <utility>

#include "common/net/http_client.hpp"
#include "common/rt/pause.hpp"
#include "search/web_search.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

constexpr int kStatusProbes = 3;
constexpr std::size_t kSearchCount = 10;

std::expected<net::HttpResponse, net::HttpError> probe_once(const std::string& url, std::chrono::milliseconds timeout,
                                                            const std::stop_token& stop) {
  net::HttpRequest req;
  req.url = url;
  req.timeouts.total = timeout;
  req.stop = stop;
  return net::HttpClient().send(req);
}

tools::ArmReply searxng_search(const T2Call& call) {
  auto found = search::web_search(tools::arg_str(call.args, "query"), kSearchCount);
  if (!found) return tools::ArmReply::done(json{{"error", std::move(found.error())}});
  const std::size_t n = found->size();
  return tools::ArmReply::done(json{{"count", n}, {"results", std::move(*found)}});
}

}  // namespace

std::optional<json> searxng_status(const SearxngProbe& probe, std::stop_token stop) {
  json last;
  for (int attempt = 1; attempt <= kStatusProbes; ++attempt) {
    auto r = probe_once(probe.url, probe.status_timeout, stop);
    // Asked before the result is used, so that a probe cut short by the stop isn't counted as a
    // failed one.
    if (stop.stop_requested()) return std::nullopt;
    // An HTTP answer with an error status ends the check too: the service was reached, and only
    // `up` turns false.
    if (r) return json{{"attempt", attempt}, {"status", r->status}, {"up", r->success()}};
    last = json{{"error", r.error().text}, {"up", false}};
    if (probe.on_failed_probe) probe.on_failed_probe(attempt);
    // The waits grow with the attempt: 800, 1600 and 2400 ms by default, the last one after the
    // third failure, before its error is returned.
    if (!rt::pause_for(probe.status_step * attempt, stop)) return std::nullopt;
  }
  return last;
}

std::optional<json> searxng_restart(const agent::ToolExecContext& ctx, const SearxngProbe& probe,
                                    std::stop_token stop) {
  auto restart = tools::run_command_on_client(ctx, ctx.project_path, "docker restart searxng", 120000, stop,
                                              "searxng_restart");
  if (!restart) return std::nullopt;
  // Whatever the restart said, the service may come back: the poll decides.
  bool up = false;
  // By default 30 tries of 2 s waiting and up to 3 s probing, so about 150 s at most before the
  // answer says `up` false.
  for (int i = 0; i < probe.poll_tries && !up; ++i) {
    if (!rt::pause_for(probe.poll_wait, stop)) return std::nullopt;
    auto r = probe_once(probe.url, probe.poll_timeout, stop);
    if (stop.stop_requested()) return std::nullopt;
    up = r && r->success();
  }
  return json{{"restart", std::move(*restart)}, {"up", up}};
}

tools::ArmReply searxng_tool(const T2Call& call) {
  const std::string_view name = call.name;
  if (name == "searxng_status") return value_reply(searxng_status(SearxngProbe{}, call.stop));
  if (name == "searxng_restart") return value_reply(searxng_restart(call.ctx, SearxngProbe{}, call.stop));
  if (name == "searxng_search") return searxng_search(call);
  return tools::ArmReply::not_mine();
}

}  // namespace qyx::tier2
