// GET /api/skills through the server's router, in process, with about 500 skills over the system,
// user and project scopes: every call lays out the skill folders, re-reads each SKILL.md and the
// statistics and rebuilds the index. Beside it, the catalogue load alone on the same root, so the
// route's own share shows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "agent/prompt_services.hpp"
#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "bench/support/bench_support.hpp"
#include "bench/support/router_timing.hpp"
#include "common/core/fs.hpp"
#include "packs/skill_catalog.hpp"
#include "packs/skill_dirs.hpp"
#include "packs/skill_stats.hpp"

using namespace qyx;
namespace fs = std::filesystem;

namespace {

constexpr int kSkills = 500;

std::string skill_text(int i) {
  std::string text = "---\nname: skill-" + std::to_string(i) + "\ndescription: Работа с отчётами модуля " +
                     std::to_string(i) + "\ntags: [docs, t" + std::to_string(i % 17) + "]\n---\n\n# Skill\n";
  while (text.size() < 2000) text += "- A step of the skill's instructions, with `code` and a path src/x.rs.\n";
  return text;
}

struct Fixture {
  fs::path root;
  fs::path project;
  api::AppState state;
  std::shared_ptr<net::Router> router;
};

// 100 system, 200 user and 200 project skills, and a use count for every tenth.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture out;
    const fs::path home = bench::scratch_dir("skills-list");
    out.root = home / "skills";
    out.project = home / "project";
    ::setenv("QYX_HOME", home.string().c_str(), 1);
    ::setenv("QYX_SKILLS_DIR", out.root.string().c_str(), 1);
    for (int i = 0; i < kSkills; ++i) {
      const fs::path dir = i < 100 ? out.root / "system" : i < 300 ? out.root / "user" : out.project / ".qyx" / "skills";
      (void)core::write_atomic(dir / ("skill-" + std::to_string(i)) / "SKILL.md", skill_text(i));
    }
    (void)packs::update_skill_stats([](packs::SkillStats& s) {
      for (int i = 0; i < kSkills; i += 10) s.uses["skill-" + std::to_string(i)] = i;
    });
    (void)packs::ensure_skill_dirs();
    agent::install_prompt_services(
        {.load_skill_catalog = [](std::string_view p) { return packs::load_skill_catalog(p); }});
    out.router = app::build_api_router(out.state);
    return out;
  }();
  return f;
}

void BM_SkillsListRoute(benchmark::State& state) {
  Fixture& f = fixture();
  bench::time_gets(state, *f.router, "/api/skills?project=" + f.project.string());
}
BENCHMARK(BM_SkillsListRoute)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SkillCatalogueLoad(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(packs::load_skill_catalog(f.project.string()));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const auto p = bench::percentiles(std::move(ms));
  state.counters["p50_ms"] = p.p50;
  state.counters["p95_ms"] = p.p95;
}
BENCHMARK(BM_SkillCatalogueLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
