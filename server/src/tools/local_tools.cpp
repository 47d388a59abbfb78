/*
 * Runs a tool named inside a local_tool call and decides whether a direct call to the AutoCAD
 * server may go out. run_local_tool sends an MCP name to the client and offers other names to the
 * pack tools and then to the tier-2 tools. run_mcp_preflight asks autocad_preflight, which runs
 * two checks on the client and shares the outcome between callers through one cache under a mutex.
 * In both entry points "not mine" means that the caller goes on with the call, not that it failed.
 */
#include "tools/local_tools.hpp"

#include <chrono>
#include <mutex>

#include "common/core/env.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "hub/client_hub.hpp"
#include "tools/area_arms.hpp"
#include "tools/client_jobs.hpp"
#include "tools/declared_args.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kPreflightTtl = std::chrono::seconds(20);

// One instance serves the whole process, and both fields are read and written under `mu`. An empty
// `failure` means success only when `at` is set, so `at` has to be tested first.
struct PreflightCache {
  std::mutex mu;
  std::optional<Clock::time_point> at;
  std::optional<std::string> failure;  // nothing: success
};
PreflightCache& preflight_cache() {
  static PreflightCache cache;
  return cache;
}

ArmReply reply(std::optional<agent::ToolResult> r) { return r ? ArmReply::done(std::move(*r)) : ArmReply::stopped(); }

std::string stdout_of(const json& v) { return v.is_object() ? arg_text(v, "stdout").value_or("") : std::string(); }

// Stopped: the caller stopped waiting; the outcome is then not cached.
struct Check {
  bool stopped = false;
  std::optional<std::string> failure;
};

// Asks for the process first, and only when it runs and responds tries COM for the document. The
// scripts print marker words, which are searched for anywhere in stdout, so line ends around them
// do no harm.
Check run_checks(const hub::HubDispatchPtr& hub, std::stop_token stop) {
  const json ps{{"cmd", kAutocadProcessCheck}, {"kind", "ps1"}, {"timeout_ms", 8000}};
  auto first = hub::call_client_for_tools(hub.get(), "local_exec", ps, stop);
  // A stop and a client failure both arrive as an error; the stop token tells them apart.
  if (!first && stop.stop_requested()) return {true, {}};
  if (!first) return {false, "preflight AutoCAD: клиент не ответил: " + first.error()};
  const std::string out1 = stdout_of(*first);
  if (core::contains(out1, "NO_ACAD")) return {false, "AutoCAD не запущен (нет acad.exe)"};
  if (core::contains(out1, "NOT_RESPONDING"))
    return {false, "AutoCAD не отвечает (окно занято/диалог). Закрой диалог и повтори."};

  const json py{{"cmd", kAutocadDocumentCheck}, {"kind", "python"}, {"timeout_ms", 12000}};
  auto second = hub::call_client_for_tools(hub.get(), "local_exec", py, stop);
  if (!second && stop.stop_requested()) return {true, {}};
  if (!second) return {false, "AutoCAD COM не ответил (preflight таймаут): " + second.error()};
  const std::string out2 = stdout_of(*second);
  if (core::contains(out2, "NO_DOC")) return {false, "AutoCAD: нет активного документа"};
  // Tested before OK, because the error text that follows the marker could itself contain those
  // letters.
  if (core::contains(out2, "COM_ERR"))
    return {false, "AutoCAD COM недоступен: " + std::string(core::utf8_prefix(core::trim_unicode(out2), 180))};
  if (core::contains(out2, "OK")) return {};
  return {false, "AutoCAD: preflight не дал OK"};
}

// The inner arguments: an object as it is, a text parsed as JSON (an object only), else {}.
json inner_arguments(const json& args) {
  auto it = args.find("arguments");
  if (it == args.end()) return json::object();
  if (it->is_object()) return *it;
  if (it->is_string()) {
    auto parsed = core::parse_json(it->get<std::string>());
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return json::object();
}

}  // namespace

std::optional<std::string> autocad_preflight(const hub::HubDispatchPtr& hub, std::stop_token stop) {
  // Read on each call and before the cache, so with the check off neither the cache nor the client
  // is touched.
  if (core::env_equals("QYX_PREFLIGHT_AUTOCAD", "0")) return std::nullopt;
  auto& cache = preflight_cache();
  {
    // The lock covers only the lookup. The checks run without it, as their jobs have timeouts of 8
    // and 12 s; callers who find the cache expired at the same time may each run them, and the
    // last to finish sets the result.
    std::lock_guard lk(cache.mu);
    if (cache.at && Clock::now() - *cache.at < kPreflightTtl) return cache.failure;
  }
  Check c = run_checks(hub, stop);
  if (c.stopped) return std::string("preflight AutoCAD: остановлено");
  std::lock_guard lk(cache.mu);
  // The time is taken after the checks, so the 20 s count from their end.
  cache.at = Clock::now();
  cache.failure = c.failure;
  return c.failure;
}

void reset_autocad_preflight() {
  auto& cache = preflight_cache();
  std::lock_guard lk(cache.mu);
  cache.at.reset();
  cache.failure.reset();
}

ArmReply run_mcp_preflight(std::string_view name, const agent::ToolExecContext& ctx, std::stop_token stop) {
  if (!name.starts_with("mcp_")) return ArmReply::not_mine();
  const std::string_view rest = name.substr(4);
  const auto sep = rest.find("__");
  // For mcp_AutoCAD__draw the rest is AutoCAD__draw, and the part before the separator matches in
  // any case.
  if (sep == std::string_view::npos || !core::iequals(rest.substr(0, sep), "autocad")) return ArmReply::not_mine();
  auto failure = autocad_preflight(ctx.hub, stop);
  if (!failure) return ArmReply::not_mine();
  // A stopped preflight also returns a text, so the token is looked at first and the call ends as
  // stopped rather than failed.
  if (stop.stop_requested()) return ArmReply::stopped();
  return ArmReply::done(std::unexpected(std::move(*failure)));
}

ArmReply run_local_tool(std::string_view name, const json& args, const agent::ToolExecContext& ctx, std::stop_token stop,
                        const OutwardServices& services) {
  if (name != "local_tool" || !args.is_object()) return ArmReply::not_mine();
  const auto raw = arg_text(args, "name");
  if (!raw) return ArmReply::not_mine();
  const std::string inner(core::trim_unicode(*raw));
  // A local_tool inside a local_tool is not taken, so the calls cannot nest.
  if (inner.empty() || inner == "local_tool") return ArmReply::not_mine();
  json inner_args = inner_arguments(args);
  if (inner.size() >= 4 && inner.starts_with("mcp_")) {
    normalize_tool_args(inner_args);
    const std::string rest = inner.substr(4);
    // Splits at the first separator: mcp_fs__read__all is the tool read__all of the server fs. A
    // name without one is answered with an error, since no server can be told from it.
    const auto sep = rest.find("__");
    if (sep == std::string::npos)
      return ArmReply::done(std::unexpected(std::string("local_tool: MCP-тулы вызывай напрямую как mcp_<server>__<tool>")));
    const json job{{"arguments", inner_args}, {"server", rest.substr(0, sep)}, {"tool", rest.substr(sep + 2)}};
    return reply(send_client_job("local_mcp_call", job, ctx, stop, name));
  }
  // The arguments are brought to the inner tool's declared types before the required ones are
  // checked, so that check sees the normalized values. Either refusal is the answer, and no tool
  // runs.
  if (auto refusal = normalize_declared_args(inner, inner_args)) return ArmReply::done(std::unexpected(std::move(*refusal)));
  if (auto refusal = missing_required_arg(inner, inner_args)) return ArmReply::done(std::unexpected(std::move(*refusal)));
  // The first arm that claims the name gives the answer, so a pack tool goes before a tier-2 tool
  // of the same name.
  if (ArmReply r = dispatch_pack_tool(inner, inner_args, ctx, services, stop); r.mine) return r;
  if (ArmReply r = dispatch_t2_tool(inner, inner_args, ctx, services, stop); r.mine) return r;
  return ArmReply::not_mine();
}

}  // namespace qyx::tools
