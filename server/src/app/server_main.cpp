#include "app/server_main.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "api/app_state.hpp"
#include "app/access_token.hpp"
#include "app/api_router.hpp"
#include "app/boot_state.hpp"
#include "app/command_line.hpp"
#include "app/startup_tasks.hpp"
#include "base/diag_log.hpp"
#include "base/settings.hpp"
#include "base/version.hpp"
#include "agent/prompt_services.hpp"
#include "plugins/model_catalog.hpp"
#include "common/core/env.hpp"
#include "common/core/json_write.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/net/address_guard.hpp"
#include "context/artifacts.hpp"
#include "context/knowledge.hpp"
#include "common/platform/console.hpp"
#include "common/platform/heap.hpp"
#include "common/platform/instances.hpp"
#include "common/platform/paths.hpp"
#include "common/platform/ports_file.hpp"
#include "common/platform/stop_signals.hpp"
#include "common/rt/stop_group.hpp"
#include "embed/context_recall.hpp"
#include "embed/embed_client.hpp"
#include "embed/embed_worker.hpp"
#include "embed/model_gate.hpp"
#include "hub/client_hub.hpp"
#include "llm/llm_settings.hpp"
#include "llm/tokenizer.hpp"
#include "ops/system_trace.hpp"
#include "packs/brief_service.hpp"
#include "packs/skill_catalog.hpp"
#include "packs/skill_stats.hpp"
#include "packs/skill_suggest.hpp"
#include "packs/turn_planner.hpp"
#include "plugins/daemons.hpp"
#include "plugins/plugin_install.hpp"
#include "plugins/plugin_services.hpp"
#include "runner/plan_services.hpp"
#include "runner/turn_wiring.hpp"
#include "runner/turn_plan.hpp"
#include "search/web_backends.hpp"
#include "services/index_watchdog.hpp"
#include "services/selfheal.hpp"
#include "services/supervisor.hpp"
#include "runner/turn_tasks.hpp"
#include "update/update_check.hpp"
#include "store/chat_store.hpp"
#include "store/sqlite.hpp"
#include "store/trace.hpp"

namespace qyx::app {

namespace fs = std::filesystem;

namespace {

constexpr int kHeapArenas = 2;

bool has_arg(const std::vector<std::string>& args, const char* a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// The stop's bounds: the turns first (each saves its partial reply), then the loops of the stop
// group; together they stay well within the five seconds a service manager waits.
constexpr std::chrono::milliseconds kTurnStopWait{2500};
constexpr std::chrono::milliseconds kLoopStopWait{1000};

// The desktop client's UI port, as the client reads it (QYX_UI_PORT, then ui_port or
// client_port of ports.json, then 47800): the model's requests must not reach it.
std::uint16_t client_ui_port(const nlohmann::json& ports) {
  auto valid = [](std::uint64_t n) { return n >= 1 && n <= 65535; };
  if (auto v = core::env_get("QYX_UI_PORT"))
    if (auto n = core::parse_unsigned(*v, 65535, true); n && valid(*n)) return static_cast<std::uint16_t>(*n);
  for (const char* key : {"ui_port", "client_port"}) {
    const auto it = ports.is_object() ? ports.find(key) : ports.end();
    if (it == ports.end()) continue;
    if (it->is_number_unsigned() && valid(it->get<std::uint64_t>())) return static_cast<std::uint16_t>(it->get<std::uint64_t>());
    if (it->is_string())
      if (auto n = core::parse_unsigned(core::trim(it->get_ref<const std::string&>()), 65535); n && valid(*n))
        return static_cast<std::uint16_t>(*n);
  }
  return 47800;
}

std::expected<void, std::string> run_server_mode() {
  // SIGTERM and SIGINT become a clean stop: blocked before any thread starts (every thread
  // inherits the mask), then taken by the one watcher thread.
  platform::block_stop_signals();
  std::stop_source stop_requested;
  platform::StopSignalWatcher signals([&stop_requested](int sig) {
    base::diag_log("INFO", std::string("stop: ") + platform::stop_signal_name(sig));
    stop_requested.request_stop();
  });

  const auto exe = platform::exe_path();
  const fs::path exe_folder = base::exe_dir();
  // home_dir of ports.json must be in QYX_HOME before the boot check reads the update state.
  const nlohmann::json ports = platform::read_ports_file(exe_folder);
  base::settle_home(ports, exe_folder);

  auto counted_boot = run_boot_state_check(exe);
  if (core::env_equals("QYX_BOOT_CRASH", "1")) {
    std::fputs("AC11: simulated crash before confirm_boot (attempt recorded)\n", stderr);
    std::fflush(stderr);
    ::_exit(101);
  }

  const base::StartupSettings settings = base::settle_startup(ports, exe_folder);
  // Before any thread starts: the variable leaves the environment, so no tool, plugin or
  // worker the server starts inherits it.
  auto access = settle_access_token(base::resolve_data_dir());
  ::unsetenv("QYX_ACCESS_TOKEN");
  if (!access) return std::unexpected(access.error());
  core::add_redacted_value(access->token);
  llm::register_held_keys();
  platform::set_console_title("Vandrel server :" + std::to_string(settings.port));
  if (!core::env_equals("QYX_KEEP_LEGACY", "1")) archive_legacy_stores(settings.data_dir);

  api::mark_process_start();
  // The loops that live as long as the server: they end when serving ends, within the group's
  // grace of a second; one still inside a network call or a child's run then finishes on its own.
  rt::StopGroup background;
  services::start_selfheal_thread(background);
  services::start_services_thread(background);
  plugins::recover_plugin_installs();
  plugins::install_plugin_prompt_source();

  base::diag_log("INFO", access->file.empty() ? std::string("access token: QYX_ACCESS_TOKEN")
                                              : "access token: " + access->file.string());
  base::diag_log("INFO", std::string("start version=") + kVersion + " port=" + std::to_string(settings.port) +
                       " data_dir=" + settings.data_dir.string());
  // With QYX_HOME set, QYX_DATA_DIR moves the chat store alone: say where the rest lives.
  if (const fs::path rest = base::resolve_data_dir(); rest != settings.data_dir)
    base::diag_log("INFO", "data folder (token, logs, settings, skills, traces): " + rest.string() +
                               "; chat store: " + (settings.data_dir / "chats.sqlite3").string());
  ops::record_server_start({{"version", kVersion},
                            {"port", settings.port},
                            {"pid", static_cast<long long>(::getpid())},
                            {"data_dir", settings.data_dir.string()}});

  auto store = store::open_chat_store(settings.data_dir);
  if (!store) return std::unexpected(store.error());
  run_startup_passes(**store);

  api::AppState state{*store, std::make_shared<hub::ClientRegistry>(), std::make_shared<runner::GenerationRegistry>()};
  state.hub = std::make_shared<hub::ClientHub>(state.clients);
  // When the last turn ends the store's page caches go: their pages, taken between the turns'
  // short-lived buffers, would keep the heap those buffers freed. So do the token counter's
  // word tables beyond two, made one a concurrent count, and the trace files kept open.
  runner::turn_tasks().set_idle_release([weak = std::weak_ptr<store::ChatStore>(state.store)] {
    if (auto s = weak.lock()) (void)s->release_memory();
    llm::release_word_tables();
    store::close_trace_files();
  });
  services::spawn_index_watchdog(state.store, background);
  start_quality_thread(state.store, background);
  pricing_refresh_task();
  update_confirm_task(background, std::move(counted_boot));

  auto prompt = agent::prompt_services();
  prompt.build_dropped_history_digest = context::build_dropped_history_digest;
  prompt.load_skill_catalog = [](std::string_view project) { return packs::load_skill_catalog(project); };
  agent::install_prompt_services(std::move(prompt));
  auto plan = runner::plan_services();
  plan.build_knowledge_section = context::build_knowledge_section;
  plan.suggest_skills = packs::suggest_skills;
  plan.skill_applies_to_prompt = packs::skill_applies;
  plan.count_skill_uses = packs::count_skill_uses;
  plan.build_prompt_brief = packs::prompt_brief;
  plan.index_chat_context = [](const store::Chat& chat, std::string_view message, std::size_t limit,
                               std::stop_token stop) { return embed::index_chat_context(chat, message, limit, stop); };
  runner::install_plan_services(std::move(plan));
  search::install_web_backends();
  packs::install_turn_planner();
  packs::install_skill_embedder(packs::SkillEmbedder{
      .ready = [] { return embed::model_gate().loaded(); },
      .embed = embed::embed_via_worker,
  });
  // The turn's neighbours are made now, not at the first turn: making them installs the
  // sub-agent runner and the executor's pack and tier-2 arms, which other paths reach too.
  (void)runner::turn_deps();

  // On the watcher's thread, before the listener stops (which waits for running requests): the
  // hub's long polls and an update download end now, so none of them holds the stop up.
  std::stop_source listener_stop;
  std::stop_callback on_stop(stop_requested.get_token(), [&state, &listener_stop] {
    state.clients->closing.request_stop();
    update::stop_update_work();
    listener_stop.request_stop();
  });

  auto router = build_api_router(state, *access);
  net::add_own_port(client_ui_port(ports));
  auto served = serve_api(router, settings.bind, settings.port, [&](std::uint16_t bound) {
    net::add_own_port(bound);
    // Other instances on this machine learn this port is Vandrel's (the model's requests keep
    // away from it).
    if (auto noted = platform::announce_instance("server", bound); !noted) base::diag_log("WARN", noted.error());
    runner::set_served_api_address(settings.bind, bound);
    // Daemons call back into the server: they start once its address is known.
    plugins::set_plugin_daemon_api_url(runner::served_api_url());
    if (auto started = background.spawn([timing = plugins::supervisor_timing_from_env()](std::stop_token stop) {
          plugins::supervise_plugin_daemons(stop, timing);
        });
        !started)
      base::diag_log("WARN", "plugin daemons: " + started.error());
    std::string line = std::string("qyx-server ") + kVersion + " on http://" + settings.bind + ":" +
                       std::to_string(bound) + "  (data: " + settings.data_dir.string() + ")\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    embed_warmup_task();
  }, listener_stop.get_token());
  platform::withdraw_instance("server");
  state.clients->closing.request_stop();
  update::stop_update_work();
  // Every turn is cancelled and saves its partial reply and resume list; the store stays open
  // for them until they have ended.
  runner::turn_tasks().stop_all();
  const bool turns_ended = runner::turn_tasks().wait_idle(kTurnStopWait);
  const bool loops_ended = background.stop(kLoopStopWait);
  // Daemons outlive the server; the next one finds them by their pid files.
  plugins::release_plugin_daemons();
  // No worker outlives the server's clean stop.
  embed::end_embed_worker();
  if (!turns_ended || !loops_ended) {
    base::diag_log("WARN", "stop: " + std::to_string(runner::turn_tasks().running()) + " turn task(s) and " +
                               std::to_string(background.running()) + " loop(s) still running; leaving them");
    // The exit must not wait on them: a turn task still running would hold the process's own
    // teardown (which joins every turn thread) without bound.
    if (served) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
  if (served) base::diag_log("INFO", "stop: done");
  return served;
}

}  // namespace

std::expected<void, std::string> server_main(const std::vector<std::string>& args) {
  if (has_arg(args, "--embed-worker")) return embed::run_embed_worker(args);
  if (has_arg(args, "--dump-tools")) {
    std::string line = core::json_compact(plugins::assemble_model_tools()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  return run_server_mode();
}

int run_server_runtime(int argc, char** argv) {
  // Two heap arenas before any thread starts: with one per thread, every burst of concurrent
  // turns left more arenas holding freed memory. A MALLOC_ARENA_MAX the user set is kept.
  if (!core::env_get("MALLOC_ARENA_MAX")) (void)platform::limit_heap_arenas(kHeapArenas);
  std::vector<std::string> args(argv, argv + argc);
  // Asking for the help or the version, or a mistyped option, must not start a server.
  const auto mode = parse_server_command_line(args);
  if (const auto* bad = std::get_if<CommandLineError>(&mode)) {
    std::fputs((bad->message + "\n").c_str(), stderr);
    return 2;
  }
  if (std::get<ServerMode>(mode) == ServerMode::Help || std::get<ServerMode>(mode) == ServerMode::Version) {
    const std::string text = std::get<ServerMode>(mode) == ServerMode::Help ? server_help_text() : server_version_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  (void)store::configure_sqlite_process();
  auto r = server_main(args);
  if (!r) {
    std::string msg = "Error: " + r.error() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace qyx::app
