// The skill catalogue with 200 skills over the three scopes: one load (set-up included) and the
// four loads a send makes (its catalogue, the prompt's skill index, the suggestion, a chosen
// skill's body); a suggestion with every skill embedded (cold: no stored vectors, each new one
// stored) against one that embeds only the text (warm).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "agent/prompt_sections.hpp"
#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "packs/skill_catalog.hpp"
#include "packs/skill_suggest.hpp"
#include "packs/skill_vectors.hpp"

using namespace qyx;
namespace fs = std::filesystem;

namespace {

constexpr int kSkills = 200;

struct Setup {
  fs::path home;
  fs::path project;
};

std::string skill_text(int i) {
  std::string text = "---\nname: skill-" + std::to_string(i) + "\ndescription: >-\n  Работа с отчётами модуля " +
                     std::to_string(i) + ", deploy и проверка.\n  Second line of the description.\ntags: [docs, cli, " +
                     "t" + std::to_string(i % 17) + "]\ntriggers: report " + std::to_string(i) + "\npriority: " +
                     std::to_string(i % 5) + "\n---\n\n# Skill " + std::to_string(i) + "\n";
  while (text.size() < 2500) text += "- A step of the skill's instructions, with `code` and a path src/x.rs.\n";
  return text;
}

// 80 user skills, 60 in the project's .qyx/skills, 60 in its hashed folder; the five built-ins.
const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    out.home = bench::scratch_dir("skills-catalogue");
    out.project = out.home / "project";
    ::setenv("QYX_HOME", out.home.string().c_str(), 1);
    ::unsetenv("QYX_SKILLS_DIR");
    const fs::path root = out.home / "data" / "skills";
    for (int i = 0; i < kSkills; ++i) {
      fs::path dir = i < 80    ? root / "user"
                     : i < 140 ? out.project / ".qyx" / "skills"
                               : root / "projects" / core::fnv1a64_hex(out.project.string());
      (void)core::write_atomic(dir / ("skill-" + std::to_string(i)) / "SKILL.md", skill_text(i));
    }
    agent::install_prompt_services(
        {.load_skill_catalog = [](std::string_view p) { return packs::load_skill_catalog(p); }});
    return out;
  }();
  return s;
}

void BM_SkillCatalogueLoads(benchmark::State& state) {
  const Setup& s = setup();
  const int loads = static_cast<int>(state.range(0));
  std::size_t n = 0;
  for (auto _ : state) {
    n = packs::load_skill_catalog(s.project.string()).size();
    if (loads > 1) {
      benchmark::DoNotOptimize(agent::build_skill_index(s.project.string()));
      benchmark::DoNotOptimize(packs::load_skill_catalog(s.project.string()));
      benchmark::DoNotOptimize(agent::load_skill_body("skill-7", s.project.string()));
    }
  }
  state.counters["skills"] = static_cast<double>(n);
}
BENCHMARK(BM_SkillCatalogueLoads)->Arg(1)->Arg(4)->ArgName("loads")->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Fixed 384-component vectors, as the worker's model gives.
std::expected<std::vector<std::vector<float>>, std::string> fixed_vectors(const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    std::vector<float> v(384);
    const std::uint64_t h = core::fnv1a64(t);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((h >> (i % 61)) & 0xff) / 255.0f - 0.5f;
    out.push_back(std::move(v));
  }
  return out;
}

void BM_SkillSuggestion(benchmark::State& state) {
  const Setup& s = setup();
  const bool cold = state.range(0) != 0;
  packs::install_skill_embedder({.ready = [] { return true; }, .embed = fixed_vectors});
  const fs::path file = s.home / "data" / "skills" / "skill_vectors.json";
  packs::suggest_skills("отчёты deploy", s.project.string(), 6);  // warm start: every vector stored
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      packs::reset_skill_vector_cache();
      std::error_code ec;
      fs::remove(file, ec);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(packs::suggest_skills("отчёты deploy", s.project.string(), 6));
  }
}
BENCHMARK(BM_SkillSuggestion)->Arg(1)->Arg(0)->ArgName("cold")->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
