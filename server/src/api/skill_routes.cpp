/*
 * Serves the skills API by checking requests and passing the work to the packs layer, except for
 * deleting and importing, which change folders here. POST bodies are read into the small request
 * records through the field tables, and query strings through query_fields. Most handlers then
 * check the project path and do the rest inside guarded, answering with JSON whose keys keep their
 * written order. The import copies into a staging folder and renames, so its helpers depend on
 * staging and target sharing a filesystem.
 */
#include "api/skill_routes.hpp"

#include <algorithm>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/prompt_sections.hpp"
#include "agent/prompt_services.hpp"
#include "api/chat_frame.hpp"
#include "base/diag_log.hpp"
#include "common/core/copy_dir.hpp"
#include "common/core/env.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/net/query_fields.hpp"
#include "common/platform/paths.hpp"
#include "packs/skill_catalog.hpp"
#include "packs/skill_dirs.hpp"
#include "packs/skill_files.hpp"
#include "packs/skill_format.hpp"
#include "packs/skill_stats.hpp"
#include "packs/skill_suggest.hpp"

namespace qyx::api {

// Scope and name must be present; content left out is empty text and is passed on to be saved as
// such.
struct SkillSaveReq {
  std::string scope;
  std::string name;
  std::string content;
  std::optional<std::string> project;
  // A new skill: refused when the scope holds a skill of that name, which only an edit of that
  // skill may write over.
  bool create = false;
};
struct SkillCopyReq {
  std::string name;
  std::string from;
  std::string to;
  std::optional<std::string> project;
};
struct SkillDeleteReq {
  std::string scope;
  std::string name;
  std::optional<std::string> project;
};
// A vote without helpful counts as not helpful, because the member starts as false.
struct SkillFeedbackReq {
  std::string name;
  bool helpful = false;
};
struct SkillsImportReq {
  std::optional<std::string> dir;
};

}  // namespace qyx::api

namespace qyx::core {
// These tables tie JSON keys to members; a new member of the record is not read until it is listed
// here. The traits specialise a template of qyx::core, so the api namespace is closed and reopened
// around them, and they must stand before the first record_body call for their type.
inline constexpr FieldOps kSkillSaveReqFields[] = {
    required<&api::SkillSaveReq::scope>("scope"), required<&api::SkillSaveReq::name>("name"),
    field<&api::SkillSaveReq::content>("content"), field<&api::SkillSaveReq::project>("project"),
    field<&api::SkillSaveReq::create>("create")};
inline constexpr RecordSpec kSkillSaveReqSpec{"SkillSaveReq", kSkillSaveReqFields};
template <>
struct RecordTraits<api::SkillSaveReq> : RecordOf<kSkillSaveReqSpec> {};

inline constexpr FieldOps kSkillCopyReqFields[] = {
    required<&api::SkillCopyReq::name>("name"), required<&api::SkillCopyReq::from>("from"),
    required<&api::SkillCopyReq::to>("to"), field<&api::SkillCopyReq::project>("project")};
inline constexpr RecordSpec kSkillCopyReqSpec{"SkillCopyReq", kSkillCopyReqFields};
template <>
struct RecordTraits<api::SkillCopyReq> : RecordOf<kSkillCopyReqSpec> {};

inline constexpr FieldOps kSkillDeleteReqFields[] = {required<&api::SkillDeleteReq::scope>("scope"),
                                                     required<&api::SkillDeleteReq::name>("name"),
                                                     field<&api::SkillDeleteReq::project>("project")};
inline constexpr RecordSpec kSkillDeleteReqSpec{"SkillDeleteReq", kSkillDeleteReqFields};
template <>
struct RecordTraits<api::SkillDeleteReq> : RecordOf<kSkillDeleteReqSpec> {};

inline constexpr FieldOps kSkillFeedbackReqFields[] = {required<&api::SkillFeedbackReq::name>("name"),
                                                       field<&api::SkillFeedbackReq::helpful>("helpful")};
inline constexpr RecordSpec kSkillFeedbackReqSpec{"SkillFeedbackReq", kSkillFeedbackReqFields};
template <>
struct RecordTraits<api::SkillFeedbackReq> : RecordOf<kSkillFeedbackReqSpec> {};

inline constexpr FieldOps kSkillsImportReqFields[] = {field<&api::SkillsImportReq::dir>("dir")};
inline constexpr RecordSpec kSkillsImportReqSpec{"SkillsImportReq", kSkillsImportReqFields};
template <>
struct RecordTraits<api::SkillsImportReq> : RecordOf<kSkillsImportReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

namespace fs = std::filesystem;
using agent::SkillScope;
using nlohmann::ordered_json;

namespace {

// What the user reads when a folder of the skills import cannot be used: the folder and what to
// do; the system's own text goes to the log.
std::string skills_folder_refusal(std::string_view what, const std::string& dir, const std::error_code& ec) {
  base::diag_log("WARN", std::string("skills import: ") + std::string(what) + " " + dir + ": " + ec.message());
  // Tested before the error codes, because opening an empty path also reports a missing folder and
  // the message would then show no name.
  if (core::trim_unicode(dir).empty())
    return "Не указана папка скиллов: укажите папку, где каждый скилл лежит в своей папке с SKILL.md.";
  if (ec == std::errc::no_such_file_or_directory)
    return "Папка скиллов " + dir + " не найдена: укажите папку, где каждый скилл лежит в своей папке с SKILL.md, "
           "или задайте её в QYX_PY_SKILLS.";
  if (ec == std::errc::not_a_directory) return "Путь " + dir + " — не папка: укажите папку со скиллами.";
  if (ec == std::errc::permission_denied)
    return "Нет доступа к папке скиллов " + dir + ": разрешите чтение (и запись для папки user-скиллов).";
  return "Папка скиллов " + dir + " недоступна: проверьте путь и права.";
}

// A project given and not blank, passed on exactly as received; otherwise none.
std::optional<std::string> given_project(const std::optional<std::string>& project) {
  // Trimming serves the test alone: "   " gives none, while " /work/a " comes back with its
  // blanks.
  if (project && !core::trim_unicode(*project).empty()) return project;
  return std::nullopt;
}

ordered_json text_or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// This dump throws on text that is not valid UTF-8, so the handlers call it inside guarded; a new
// caller should do the same.
net::Response ordered_answer(const ordered_json& value) { return net::Response::json_text(200, value.dump()); }

// Whether one of the two canonical paths is the other or lies inside it.
bool paths_overlap(const fs::path& a, const fs::path& b) {
  // Compares whole path components, so /s/user holds /s/user/x but not /s/user2, which a plain
  // text prefix test would accept. Equal paths count as inside.
  auto inside = [](const fs::path& outer, const fs::path& inner) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
  };
  return inside(a, b) || inside(b, a);
}

// canonical fails for a path that does not exist; weakly_canonical then resolves the part that
// does, and the last resort tidies the text of the path without following links.
fs::path canonical_or_weak(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (!ec) return c;
  c = fs::weakly_canonical(p, ec);
  return ec ? fs::absolute(p).lexically_normal() : c;
}

// A fresh folder name inside `dir`, unique within this process and across processes by pid.
fs::path staging_name(const fs::path& dir, const std::string& base) {
  // Builds a name and creates nothing. The counter is shared by all callers in the process, so in
  // process 4711 successive calls may give ".import.4711.0", "review.4711.1" and
  // "review.old.4711.2".
  static std::atomic<std::uint64_t> counter{0};
  return dir / (base + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)));
}

// Copies `source` to a staging folder and then swaps it in for `dest`, so a copy that fails
// halfway leaves the earlier skill of that name as it was.
std::expected<void, std::string> replace_skill_folder(const fs::path& source, const fs::path& dest,
                                                      const fs::path& staging) {
  // Staging must lie on the same filesystem as dest, because rename cannot move a folder across
  // filesystems. On failure the partial copy is removed and the error text is returned.
  const std::string name = dest.filename().string();
  const fs::path fresh = staging_name(staging, name);
  if (auto r = core::copy_dir_recursive(source, fresh); !r) {
    std::error_code ec;
    fs::remove_all(fresh, ec);
    return std::unexpected(r.error());
  }
  std::error_code ec;
  const fs::path old = staging_name(staging, name + ".old");
  // symlink_status looks at the link itself, so a link at dest, even a dangling one, counts as
  // present and is moved aside instead of being followed.
  const bool had = fs::symlink_status(dest, ec).type() != fs::file_type::not_found;
  if (had) {
    // The earlier folder has to move away first, since a directory cannot be renamed onto one that
    // is not empty.
    fs::rename(dest, old, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove_all(fresh, ignored);
      return std::unexpected(ec.message());
    }
  }
  fs::rename(fresh, dest, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the earlier skill back under its name when the new one could not take its place.
    if (had) fs::rename(old, dest, ignored);
    fs::remove_all(fresh, ignored);
    return std::unexpected(ec.message());
  }
  // The new skill is already in place, so an error in removing the old copy is not reported; the
  // import's final removal of the staging folder covers that copy too.
  if (had) fs::remove_all(old, ec);
  return {};
}

}  // namespace

std::expected<SkillsQuery, net::ErrorReply> extract_skills_query(const net::Request& req) {
  auto q = net::query_fields(req, {{"project"}, {"scope"}, {"name"}});
  if (!q) return std::unexpected(std::move(q.error()));
  SkillsQuery out;
  // A key that is absent leaves the optional empty, while "scope=" sets it to empty text.
  auto take = [&](const char* key, std::optional<std::string>& into) {
    if (auto it = q->find(key); it != q->end()) into = it->second;
  };
  take("project", out.project);
  // The listings have always taken the folder with blanks around it.
  if (out.project)
    if (auto bad = project_path_refusal(core::trim_unicode(*out.project), true)) return std::unexpected(std::move(*bad));
  take("scope", out.scope);
  take("name", out.name);
  return out;
}

net::Response handle_get_skills_tree(const AppState&, net::Request& req) {
  auto q = extract_skills_query(req);
  if (!q) return q.error();
  // None is passed on as empty text, so a blank project and an absent one give the same tree.
  return net::Response::json(200, packs::skills_tree_json(given_project(q->project).value_or("")));
}

net::Response handle_list_skills(const AppState&, net::Request& req) {
  auto q = extract_skills_query(req);
  if (!q) return q.error();
  return guarded([&] {
    const auto project = given_project(q->project);
    const std::string p = project.value_or("");
    // One read of the folders (the set-up included) serves the list and the index; a set-up
    // that fails only leaves skills out.
    const auto catalog = packs::load_skill_catalog(p);
    const fs::path root = packs::skills_root();
    ordered_json roots;
    roots["system"] = (root / "system").string();
    roots["user"] = (root / "user").string();
    // Null tells the client that no project was given; otherwise the path is built from the
    // project exactly as received.
    roots["project"] = project ? ordered_json((fs::path(*project) / ".qyx/skills").string()) : ordered_json(nullptr);
    ordered_json out;
    out["skills"] = ordered_json(packs::skills_list_json(catalog));
    // The callback ignores its argument and hands back the catalogue loaded above for p.
    out["index"] = agent::build_skill_index(p, [&](std::string_view) { return catalog; });
    out["body_cap"] = agent::skill_body_max();
    out["roots"] = std::move(roots);
    return ordered_answer(out);
  });
}

// Unlike the listing, this checks the project without trimming it. An unknown scope is a 400, and
// a skill whose text cannot be read is a 404.
net::Response handle_get_skill(const AppState&, net::Request& req) {
  auto q = net::query_fields(req, {{"scope", true}, {"name", true}, {"project"}});
  if (!q) return q.error();
  if (auto p = q->find("project"); p != q->end())
    if (auto bad = project_path_refusal(p->second, true)) return *bad;
  return guarded([&]() -> net::Response {
    // The lookups of name and scope need no end check, because query_fields was told that both are
    // required.
    const std::string& name = q->find("name")->second;
    auto scope = packs::parse_skill_scope(q->find("scope")->second);
    if (!scope) return net::error_reply(400, "scope: system|user|project");
    const auto project = q->find("project");
    auto text = packs::read_skill_md(*scope, name, project == q->end() ? std::string_view{} : project->second);
    if (!text) return net::error_reply(404, text.error());
    ordered_json out;
    out["ok"] = true;
    out["scope"] = packs::skill_scope_word(*scope);
    out["name"] = name;
    out["content"] = std::move(*text);
    return ordered_answer(out);
  });
}

net::Response handle_save_skill(const AppState&, net::Request& req) {
  auto body = record_body<SkillSaveReq>(req);
  if (!body) return body.error();
  if (auto bad = project_path_refusal(body->project.value_or(""), true)) return *bad;
  return guarded([&]() -> net::Response {
    auto scope = packs::parse_skill_scope(body->scope);
    if (!scope) return net::error_reply(400, "scope: user|project");
    // Applies to new skills only. A system scope or an invalid name skips this test and goes on to
    // save_skill_md, so the refusal of those is left to that call and answered with 400.
    if (body->create && *scope != SkillScope::System)
      if (auto name = packs::validate_skill_name(body->name);
          name && packs::read_skill_md(*scope, *name, body->project.value_or("")))
        return net::error_reply(409, "Скилл " + std::string(packs::skill_scope_word(*scope)) + "/" + *name +
                                         " уже есть: дайте новому скиллу другое имя или откройте тот скилл, чтобы править его.");
    auto entry = packs::save_skill_md(*scope, body->name, body->content, body->project.value_or(""));
    if (!entry) return net::error_reply(400, entry.error());
    ordered_json out;
    out["ok"] = true;
    // Name and scope come from the saved entry, not from the request, so the client sees what the
    // store recorded.
    out["name"] = entry->name;
    out["scope"] = packs::skill_scope_word(entry->scope);
    out["hash"] = entry->hash;
    return ordered_answer(out);
  });
}

// Reads the SKILL.md text from one scope and saves it in the other, so further files in the
// skill's folder are not carried over. One project value serves both sides. A source that cannot
// be read is a 400 here, not the 404 of the get route, and there is no 409 test for an existing
// skill in the target scope.
net::Response handle_copy_skill(const AppState&, net::Request& req) {
  auto body = record_body<SkillCopyReq>(req);
  if (!body) return body.error();
  if (auto bad = project_path_refusal(body->project.value_or(""), true)) return *bad;
  return guarded([&]() -> net::Response {
    auto from = packs::parse_skill_scope(body->from);
    if (!from) return net::error_reply(400, "bad from");
    auto to = packs::parse_skill_scope(body->to);
    if (!to) return net::error_reply(400, "bad to");
    const std::string project = body->project.value_or("");
    auto text = packs::read_skill_md(*from, body->name, project);
    if (!text) return net::error_reply(400, text.error());
    auto entry = packs::save_skill_md(*to, body->name, *text, project);
    if (!entry) return net::error_reply(400, entry.error());
    ordered_json out;
    out["ok"] = true;
    out["scope"] = packs::skill_scope_word(entry->scope);
    out["name"] = entry->name;
    return ordered_answer(out);
  });
}

net::Response handle_delete_skill(const AppState&, net::Request& req) {
  auto body = record_body<SkillDeleteReq>(req);
  if (!body) return body.error();
  if (auto bad = project_path_refusal(body->project.value_or(""), true)) return *bad;
  return guarded([&]() -> net::Response {
    auto scope = packs::parse_skill_scope(body->scope);
    if (!scope) return net::error_reply(400, "bad scope");
    // Refused before a folder is looked up, so no path in the system scope reaches the removal
    // below.
    if (*scope == SkillScope::System) return net::error_reply(400, "system-скиллы read-only");
    auto name = packs::validate_skill_name(body->name);
    if (!name) return net::error_reply(400, name.error());
    auto folder = packs::skill_scope_folder(*scope, body->project.value_or(""));
    if (!folder) return net::error_reply(400, folder.error());
    // The join uses the validated name, never the raw one: joining an absolute path would drop the
    // scope folder and leave the removal pointing elsewhere.
    const fs::path dir = *folder / *name;
    std::error_code ec;
    // remove_all treats a missing path as success, so this test is what tells the user that
    // nothing was there. A broken link still counts as found and can be deleted.
    if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) return net::error_reply(400, "скилл не найден");
    // remove_all takes a link away as a link and does not follow links inside the folder.
    fs::remove_all(dir, ec);
    if (ec) return net::error_reply(400, ec.message());
    return ordered_answer(ordered_json{{"ok", true}});
  });
}

net::Response handle_skill_feedback(const AppState&, net::Request& req) {
  auto body = record_body<SkillFeedbackReq>(req);
  if (!body) return body.error();
  // The name's length is checked before the vote reaches the statistics.
  if (auto bad = name_too_long("name", body->name)) return *bad;
  return guarded([&] { return ordered_answer(packs::count_skill_vote(body->name, body->helpful)); });
}

net::Response handle_suggest_skills(const AppState&, net::Request& req) {
  auto q = net::query_fields(req, {{"q"}, {"limit"}, {"project"}});
  if (!q) return q.error();
  if (auto p = q->find("project"); p != q->end())
    if (auto bad = project_path_refusal(core::trim_unicode(p->second), true)) return *bad;
  std::uint64_t limit = 6;
  if (auto it = q->find("limit"); it != q->end()) {
    auto n = net::query_unsigned(it->second);
    if (!n) return n.error();
    limit = *n;
  }
  // A limit of 0 becomes 1, 100 becomes 20, and an absent one stays 6. Text that is not an
  // unsigned number was refused above, not clamped.
  limit = std::clamp<std::uint64_t>(limit, 1, 20);
  return guarded([&] {
    const auto qit = q->find("q");
    const std::string text = qit == q->end() ? std::string{} : qit->second;
    const auto pit = q->find("project");
    const auto project = given_project(pit == q->end() ? std::nullopt : std::optional<std::string>(pit->second));
    ordered_json items = ordered_json::array();
    for (const auto& item : packs::suggest_skills(text, project.value_or(""), limit)) items.push_back(ordered_json(item));
    ordered_json out;
    out["ok"] = true;
    out["items"] = std::move(items);
    // The text and project used are echoed, with null when the project was absent or blank.
    out["q"] = text;
    out["project"] = text_or_null(project);
    return ordered_answer(out);
  });
}

// Takes the source folder from the body, else from QYX_PY_SKILLS, else from the application data
// folder. Checks come first, then the list of skills is gathered, and only then are folders
// replaced one by one. The answer names the folder used and how many skills were copied.
net::Response handle_import_skills(const AppState&, net::Request& req) {
  auto body = record_body<SkillsImportReq>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    std::string dir;
    // An empty dir in the body is taken as given and does not fall through to the environment
    // variable; opening it fails below and yields the message that no folder was set.
    if (body->dir) {
      dir = *body->dir;
    } else if (auto env = core::env_get("QYX_PY_SKILLS")) {
      dir = *env;
    } else {
      auto base = platform::app_data_dir();
      dir = ((base ? *base : fs::path(".")) / "Vandrel" / "skills").string();
    }
    const fs::path target = packs::skills_root() / "user";
    std::error_code ec;
    // Created before the overlap test, so the target exists and its links can be resolved there.
    // It remains even when the import is refused later.
    fs::create_directories(target, ec);
    if (ec) return net::error_reply(400, skills_folder_refusal("target", target.string(), ec));
    const fs::path source(dir);
    // Opening the iterator doubles as the test that the source exists, is a folder and can be
    // read; the same iterator then drives the loop below.
    fs::directory_iterator it(source, ec);
    if (ec) return net::error_reply(400, skills_folder_refusal("source", dir, ec));
    // Replacing skills of a source that is, holds or lies in the user folder would delete what
    // is about to be copied.
    if (paths_overlap(canonical_or_weak(source), canonical_or_weak(target)))
      return net::error_reply(400, "источник пересекается с папкой user-скиллов");
    // The listing is finished before the first replacement, so the walk does not run while folders
    // are being changed.
    std::vector<fs::path> skills;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // A separate error code keeps a problem with one entry from ending the walk: that entry is
      // skipped. Files, and folders without a regular SKILL.md, are passed over.
      std::error_code e;
      if (!it->is_directory(e) || e) continue;
      if (!fs::is_regular_file(it->path() / "SKILL.md", e) || e) continue;
      skills.push_back(it->path());
    }
    // Staged beside the skills, one level down, so the catalogue never reads a half copy.
    const fs::path staging = staging_name(target, ".import");
    std::size_t imported = 0;
    // Starts as success, so a source with no skills answers ok with imported 0.
    std::expected<void, std::string> failed;
    for (const auto& skill : skills) {
      failed = replace_skill_folder(skill, target / skill.filename(), staging);
      // Stops at the first failure. Skills replaced before it stay replaced, and the 400 carries
      // only the error text, not their count.
      if (!failed) break;
      ++imported;
    }
    // Runs before the result is looked at, so staging is cleared after a failure as well.
    fs::remove_all(staging, ec);
    if (!failed) return net::error_reply(400, failed.error());
    ordered_json out;
    out["ok"] = true;
    out["imported"] = imported;
    out["dir"] = dir;
    return ordered_answer(out);
  });
}

}  // namespace qyx::api
