// The prompt brief as every send builds it before the model is called: the full tool catalogue
// (assembled per call, as the send does, and once ahead for the matching alone), 200 skills, an
// MCP catalogue of 100 tools and a 2000-character prompt.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "plugins/model_catalog.hpp"
#include "context/prompt_brief.hpp"

using namespace qyx;
using nlohmann::json;

namespace {

std::string prompt_text() {
  std::string p;
  while (p.size() < 3000)  // about 2000 characters of mixed Cyrillic and Latin
    p += "Проверь файлы проекта, исправь тесты python и docker compose, обнови документацию README. ";
  return p;
}

std::vector<context::BriefSkill> skills() {
  std::vector<context::BriefSkill> out;
  for (int i = 0; i < 200; ++i)
    out.push_back({"skill-" + std::to_string(i), "Краткое описание навыка номер " + std::to_string(i),
                   "Длинное описание: работа с файлами, тестами, сборкой и документацией, шаг " + std::to_string(i),
                   "user", "dev"});
  return out;
}

json mcp_catalog() {
  json servers = json::array();
  for (int s = 0; s < 5; ++s) {
    json tools = json::array();
    for (int t = 0; t < 20; ++t)
      tools.push_back({{"name", "tool_" + std::to_string(t)},
                       {"description", "Reads and writes project files, runs tests number " + std::to_string(t)},
                       {"_meta", {{"category", "files"}}}});
    servers.push_back({{"enabled", true}, {"name", "server" + std::to_string(s)}, {"note", "docs"}, {"tools", tools}});
  }
  return json{{"servers", servers}};
}

void run(benchmark::State& state, bool assemble) {
  const std::string message = prompt_text();
  const auto listed = skills();
  const json catalog = mcp_catalog();
  const json tools = plugins::assemble_model_tools();
  const std::map<std::string, std::uint64_t> uses;
  for (auto _ : state) {
    json b = context::build_prompt_brief({.message = message,
                                          .skills = &listed,
                                          .mcp_catalog = &catalog,
                                          .tools = assemble ? nullptr : &tools,
                                          .uses = &uses});
    benchmark::DoNotOptimize(b);
  }
  state.counters["tools"] = static_cast<double>(tools.size());
}

void BM_PromptBrief(benchmark::State& state) { run(state, true); }
void BM_PromptBriefMatchOnly(benchmark::State& state) { run(state, false); }

}  // namespace

BENCHMARK(BM_PromptBrief)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromptBriefMatchOnly)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
