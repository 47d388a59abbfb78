// Links a cloned repository may ship inside its .qyx: every place the server reads or writes
// there, with a link to a file and to a folder outside the project, a link inside it, and a
// dangling link. Nothing outside is read or written; the link inside works.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "api/spec_routes.hpp"
#include "index-core/json_file_cache.hpp"
#include "packs/skill_files.hpp"
#include "tests/fixtures/query_encode.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "workflow/handoff.hpp"
#include "workflow/nexus.hpp"

using namespace qyx;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string enc(std::string_view s) { return qyx::testing::query_encode(s); }

// Every file below `dir` with its bytes: what a write through a link would change.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  if (fs::is_regular_file(dir, ec)) return {{"", qyx::testing::read_text(dir)}};
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out[it->path().string()] = fs::is_regular_file(it->path()) ? qyx::testing::read_text(it->path()) : "<dir>";
  return out;
}

// One place under .qyx: the link's path, whether it stands for a folder, where in that folder the
// seeded file lies, and one read (its visible text) and one write (true when it succeeded).
struct Place {
  const char* name;
  const char* link;
  bool folder;
  const char* seed;  // below the folder; the file itself when empty
  std::function<std::string(const fs::path& project)> read;
  std::function<bool(const fs::path& project)> write;
};

net::Response call(net::Response (*h)(const api::AppState&, net::Request&), const std::string& method,
                   const std::string& query, const json& body = nullptr) {
  api::AppState state;
  auto req = net::make_request(method, "/api/spec/x" + query, body.is_null() ? "" : body.dump());
  if (!body.is_null()) req.headers.set("Content-Type", "application/json");
  return h(state, req);
}

std::string constitution_read(const fs::path& p) {
  auto r = call(api::handle_get_spec_constitution, "GET", "?project=" + enc(p.string()));
  return r.body;
}
bool constitution_write(const fs::path& p) {
  return call(api::handle_save_spec_constitution, "POST", "", {{"project", p.string()}, {"content", "WRITTEN"}}).status == 200;
}
std::string spec_read(const fs::path& p, const char* file) {
  return call(api::handle_read_spec, "GET", "?project=" + enc(p.string()) + "&slug=s1&file=" + file).body;
}
bool spec_write(const fs::path& p, const char* file) {
  return call(api::handle_write_spec, "POST", "",
              {{"project", p.string()}, {"slug", "s1"}, {"file", file}, {"content", "WRITTEN"}})
             .status == 200;
}

const char kSecret[] = "SECRET-OUTSIDE";
const char kInside[] = "INSIDE-OK";

}  // namespace

TEST(ProjectLinks, NoPlaceUnderQyxLeadsOutOfTheProject) {
  const Place places[] = {
      {"constitution file", ".qyx/spec/constitution.md", false, "", constitution_read, constitution_write},
      {".qyx folder", ".qyx", true, "spec/constitution.md", constitution_read, constitution_write},
      {"spec root", ".qyx/spec", true, "s1/spec.md", [](auto& p) { return spec_read(p, "spec.md"); },
       [](auto& p) { return spec_write(p, "spec.md"); }},
      {"spec folder", ".qyx/spec/s1", true, "spec.md", [](auto& p) { return spec_read(p, "spec.md"); },
       [](auto& p) { return spec_write(p, "spec.md"); }},
      {"spec file", ".qyx/spec/s1/tasks.md", false, "", [](auto& p) { return spec_read(p, "tasks.md"); },
       [](auto& p) { return spec_write(p, "tasks.md"); }},
      {"project skills", ".qyx/skills", true, "sk/SKILL.md",
       [](auto& p) { return packs::read_skill_md(agent::SkillScope::Project, "sk", p.string()).value_or(""); },
       [](auto& p) { return packs::save_skill_md(agent::SkillScope::Project, "sk", "WRITTEN", p.string()).has_value(); }},
      {"handoff notes", ".qyx/handoff", true, "20260101-0000-old.md",
       [](auto& p) {
         auto r = workflow::handoff_read(p.string(), 5);
         return r ? r->dump() : r.error();
       },
       [](auto& p) { return workflow::handoff_write(p.string(), {.title = "t", .done = "WRITTEN"}).has_value(); }},
      {"agent registry", ".qyx/nexus.json", false, "", [](auto& p) { return workflow::load_nexus(p).dump(); },
       [](auto& p) { return workflow::save_nexus(p, json{{"agents", json::object()}, {"version", 1}}, false).has_value(); }},
      {"code index file", ".qyx/aoci.json", false, "", [](auto& p) { return index::load_aoci_json(p)->dump(); },
       nullptr},
  };
  enum Kind { OutsideFile, OutsideFolder, Inside, Dangling };
  const char* kind_names[] = {"link to a file outside", "link to a folder outside", "link inside", "dangling link"};
  for (const Place& place : places)
    for (Kind kind : {OutsideFile, OutsideFolder, Inside, Dangling}) {
      qyx::testing::TempHome t;
      const std::string what = std::string(place.name) + ", " + kind_names[kind];
      const fs::path project = t / "proj";
      const fs::path outside = t / "outside";
      fs::create_directories(project);
      // A target of the place's own shape holds the seeded text, outside or inside the project.
      auto seed = [&](const fs::path& target, const char* text) {
        const fs::path file = place.folder ? target / place.seed : target;
        fs::create_directories(file.parent_path());
        qyx::testing::write_text(file, std::string("{\"agents\":{},\"note\":\"") + text + "\"}");
      };
      fs::path target;
      switch (kind) {
        case OutsideFile:
          target = outside / "secret.txt";
          seed(place.folder ? outside / "d" : target, kSecret);
          if (place.folder) qyx::testing::write_text(target, kSecret);
          break;
        case OutsideFolder:
          target = outside / "d";
          seed(place.folder ? target : target / "f", kSecret);
          break;
        case Inside:
          target = project / "inner";
          seed(target, kInside);
          break;
        case Dangling: target = outside / "missing"; break;
      }
      fs::create_directories(project / fs::path(place.link).parent_path());
      fs::create_symlink(target, project / place.link);
      const auto before = tree_of(outside);

      const std::string seen = place.read(project);
      EXPECT_EQ(seen.find(kSecret), std::string::npos) << what << ": " << seen;
      if (kind == Inside) EXPECT_NE(seen.find(kInside), std::string::npos) << what << ": " << seen;
      if (place.write) {
        const bool wrote = place.write(project);
        if (kind == Inside) EXPECT_TRUE(wrote) << what;
        if (kind == Dangling) EXPECT_FALSE(wrote) << what;
      }
      EXPECT_EQ(tree_of(outside), before) << what;
      EXPECT_FALSE(fs::exists(outside / "missing")) << what;
    }
}
