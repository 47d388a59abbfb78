/*
 * Prepares a project folder: writes a fixed set of documents, adds an ignore line, makes a git
 * repository with a first commit and, on request, a GitLab project. It starts from a plan and
 * stops there when the folder is invalid or the request is not confirmed. Files are written
 * directly by this process, while git commands go as jobs through the hub. A failed document,
 * .gitignore or marker write ends the call with an error; a git or GitLab failure only shows in
 * the answer. The marker is written last, after the outcomes it records are known.
 */
#include "project_init/initialize_project.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/intent_words.hpp"
#include "common/core/fs.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "common/net/http_client.hpp"
#include "hub/client_hub.hpp"
#include "project_init/project_init.hpp"
#include "tier2/batch_replace.hpp"
#include "tools/file_git_tools.hpp"

namespace qyx::project_init {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kGitExisted = "git уже существовал";
// Placed between double quotes in a shell command without escaping, so it must stay free of double
// quotes, dollar signs, backticks and backslashes.
constexpr const char* kCommitMessage = "chore: initialize AI agent harness";
constexpr const char* kDefaultGitlab = "http://127.0.0.1:8929";

// The stated length must match the number of lines. Too many lines do not compile; too few leave
// null pointers at the end, which lines_of would read as text.
constexpr std::array<const char*, 27> kAgentsMd = {
    "# AGENTS.md — {{PROJECT}}",
    "",
    "Контракт для ИИ-агентов. Сначала прочитай этот файл и docs/HARNESS.md.",
    "",
    "## Правила",
    "- Сначала найди существующее: AOCI, code_search, LSP; потом меняй.",
    "- Первый вызов индекса после изменения может вернуть state=building; повтори.",
    "- Не дублируй сканы: используй .qyx/aoci.json, .qyx/chunks.json, ENRICH_V2.",
    "- Перед деструктивным изменением: git_checkpoint; после проверки при необходимости git_rollback.",
    "- Не трогай чужой git/GitLab и не коммить самовольно.",
    "- Не выдумывай API/пути/версии; проверяй кодом и тестами.",
    "- В конце: изменено / проверено / осталось.",
    "",
    "## Проект",
    "- путь: {{PATH}}",
    "- стек: {{STACK}}",
    "- git: {{GITNOTE}}",
    "",
    "## Workflow",
    "1. Понять задачу и границы.",
    "2. Найти код через AOCI/code_search/LSP.",
    "3. Прочитать только нужное.",
    "4. Изменить, проверить diff/синтаксис.",
    "5. Запустить релевантные тесты.",
    "6. Обновить docs/TASKS.md при необходимости.",
    "",
    "Подробности: docs/HARNESS.md, docs/ARCHITECTURE.md, docs/TESTING.md.",
};

// Only {{PROJECT}} is filled in here; the remaining lines are the same for each project.
constexpr std::array<const char*, 23> kHarnessMd = {
    "# HARNESS — {{PROJECT}}",
    "",
    "## AOCI",
    "- .qyx/aoci.json: symbols, imports, deps/dependents.",
    "- .qyx/aoci.query.json: compact query/symbols/graph/status.",
    "- .qyx/chunks.json: shared semantic chunks.",
    "- mandatory builder: после изменения первый вызов state=building.",
    "",
    "## Инструменты",
    "- search: code_search, grep/rg, sourcegraph, LSP, semantic_search.",
    "- read/edit: read_file, edit_file, write_file, smart_edit, ast_grep_rewrite.",
    "- ENRICH_V2 добавляет outline/deps/tests/semantic в малые tool-результаты.",
    "- git: git_checkpoint, git_rollback; destructive только через транзакцию.",
    "- Batch Changes: spec/preview/apply/PR/MR/runs.",
    "- vision: screenshot_context, read_image.",
    "- context: packs, compaction, state/TODO, SPEC/Nexus/handoff.",
    "",
    "## Verify",
    "- diff + syntax;",
    "- typecheck/lint;",
    "- unit/integration;",
    "- git status;",
    "- для деструктивных: rollback и проверка восстановления.",
};

constexpr std::array<const char*, 12> kArchitectureMd = {
    "# ARCHITECTURE — {{PROJECT}}",
    "",
    "> Только подтверждённые факты.",
    "",
    "- стек: {{STACK}}",
    "- top-level: {{TOP}}",
    "",
    "## Карта",
    "- entrypoints: TODO подтвердить поиском.",
    "- модули: TODO.",
    "- data flow: TODO.",
    "- invariants: TODO.",
};

// {{DATE}} is a UTC day, so around midnight it can differ from the local date.
constexpr std::array<const char*, 11> kTasksMd = {
    "# TASKS — {{PROJECT}}",
    "",
    "Дата инициализации: {{DATE}}.",
    "",
    "## Фокус",
    "- [ ] изучить проект и заполнить ARCHITECTURE.md.",
    "- [ ] определить команды тестов.",
    "- [ ] первая задача.",
    "",
    "## Done",
    "- [x] AI harness инициализирован.",
};

constexpr std::array<const char*, 6> kDecisionsMd = {
    "# DECISIONS — {{PROJECT}}",
    "",
    "## ADR-0001: AI harness",
    "- Дата: {{DATE}}",
    "- Решение: AGENTS.md + docs/HARNESS.md, AOCI/chunks, git checkpoint/rollback.",
    "- Причина: единый контракт и экономия контекста.",
};

constexpr std::array<const char*, 13> kTestingMd = {
    "# TESTING — {{PROJECT}}",
    "",
    "1. syntax/typecheck/lint.",
    "2. unit.",
    "3. integration/e2e.",
    "4. git diff/status.",
    "",
    "AOCI: первый вызов после изменения может вернуть state=building.",
    "",
    "Деструктивные tools:",
    "~~~text",
    "git_checkpoint -> tool -> verify -> git_rollback",
    "~~~",
};

// Arrays of different lengths are different types, hence the template. Each line gets its newline,
// the last one too, so the created files end with a line end.
template <std::size_t N>
std::string lines_of(const std::array<const char*, N>& lines) {
  std::string out;
  for (const char* l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// A missing or non-text member gives "", so its placeholder is replaced by nothing and no
// exception is thrown.
std::string text_member(const json& plan, const char* key) {
  auto it = plan.find(key);
  return it != plan.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "%Y-%m-%d" of today in UTC.
std::string utc_date() { return core::now_rfc3339().substr(0, 10); }

// The last component of the root; a trailing "/" does not make an empty one.
std::string project_name(const std::string& root) {
  // For example, /srv/app// is cut to /srv/app and gives app. A lone "/" is kept by the size
  // check, has no file name and gives "project".
  std::string_view r = root;
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  const std::string name = fs::path(std::string(r)).filename().string();
  // A name that is not valid UTF-8 changes in the lossy conversion and is replaced as well: it
  // later goes into JSON, whose dump() throws on invalid UTF-8.
  if (name.empty() || name == "/" || core::utf8_lossy(name) != name) return "project";
  return name;
}

// Writes a file that must not exist yet: one created meanwhile by someone else is never
// replaced (false then). The error text names the path.
std::expected<bool, std::string> create_new_file(const fs::path& path, std::string_view data) {
  // O_CREAT with O_EXCL makes the existence test and the creation one step, and it also refuses a
  // symlink at that path, even a dangling one. The umask may narrow the mode further.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Not a failure: the caller lists the path as skipped.
    if (errno == EEXIST) return false;
    return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    // write() may take only part of the data. If 4096 of 5000 bytes went out, the next round
    // starts at offset 4096 with 904 left.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Built before close(), which may change errno.
      const std::string err = "cannot write " + path.string() + ": " + std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // close() can report a write error that was delayed until then, so its result counts as part of
  // the write.
  if (::close(fd) != 0) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  return true;
}

bool has_ignore_line(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a newline `nl` is npos and substr takes the whole rest, so a last line with no line
    // end is checked too. Trimming also lets a CRLF line match, but the pattern must otherwise be
    // exact: .qyx without the slash does not count.
    std::string_view line = text.substr(0, nl);
    if (core::trim_unicode(line) == ".qyx/") return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Null stands in for a missing member or an answer that is not an object, so the reports keep the
// same keys either way.
json member_or_null(const json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  return it == answer.end() ? json(nullptr) : *it;
}

// Strings of the GitLab report never carry the token, whatever the server echoed.
void mask_token(json& value, const std::string& token) {
  if (token.empty()) return;
  if (value.is_string()) {
    value = core::redact_secrets(tier2::replace_all(value.get<std::string>(), token, "[REDACTED]"));
  } else if (value.is_structured()) {
    // Descends in place through arrays and objects, which covers a server reply nested under
    // `body`.
    for (auto& v : value) mask_token(v, token);
  }
}

// Creates the project through the GitLab API from this process, then adds the remote and pushes
// through the hub. Failures come back as a report with `skipped` true and not as an error, so the
// initialization around it goes on to write its marker.
json run_gitlab(const InitRequest& req, const std::string& default_name, const std::string& root,
                const hub::HubDispatchPtr& hub) {
  const std::string name = req.name ? *req.name : default_name;
  // A blank QYX_GITLAB_URL counts as unset. Trailing slashes are cut below because the API path
  // appended later begins with one.
  std::string base = kDefaultGitlab;
  if (auto v = env_value("QYX_GITLAB_URL"); v && !core::trim_unicode(*v).empty()) base = *v;
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::string token;
  // A variable that is set but empty still counts as found: an empty QYX_GITLAB_TOKEN hides
  // GITLAB_TOKEN, and the step is then skipped for lack of a token.
  if (auto v = env_value("QYX_GITLAB_TOKEN")) token = *v;
  else if (auto g = env_value("GITLAB_TOKEN")) token = *g;
  const std::string trimmed(core::trim_unicode(token));
  if (trimmed.empty()) return json{{"reason", "нет QYX_GITLAB_TOKEN/GITLAB_TOKEN"}, {"skipped", true}};

  net::ClientOptions opts;
  opts.timeouts.connect = req.limits.connect;
  opts.timeouts.total = req.limits.total;
  net::HttpClient client(opts);
  net::Headers headers;
  headers.set("PRIVATE-TOKEN", trimmed);
  headers.set("Content-Type", "application/json");
  // The name is sent as given, while the path becomes part of the project's URL and is therefore
  // reduced to a slug.
  const json body{{"name", name}, {"path", gitlab_project_path(name)}, {"visibility", "private"}};
  auto resp = client.post(base + "/api/v4/projects", body.dump(), std::move(headers));

  json report;
  if (!resp) {
    report = json{{"error", resp.error().text}, {"skipped", true}};
  } else {
    // With exceptions off, a body that is not JSON, such as an HTML error page, parses to a
    // discarded value. It is swapped for an empty object so that the report can hold it.
    json answer = json::parse(resp->body, nullptr, false);
    if (answer.is_discarded()) answer = json::object();
    if (!resp->success()) {
      report = json{{"body", std::move(answer)}, {"skipped", true}, {"status", resp->status}};
    } else {
      const json remote_v = member_or_null(answer, "http_url_to_repo");
      const std::string remote = remote_v.is_string() ? remote_v.get<std::string>() : std::string();
      (void)run_init_command(hub, root, "git remote add origin " + tools::shell_quote(remote), 30000);
      const std::string push = "git push -u " + tools::shell_quote(push_url_with_token(remote, token)) + " " +
                               tools::shell_quote("main");
      // Timeouts are in milliseconds: the push gets three minutes, adding the remote 30 seconds.
      const json pushed = run_init_command(hub, root, push, 180000);
      // `ok` says that the project was created; whether the push worked is told by `push` alone.
      report = json{{"ok", true},
                    {"push", member_or_null(pushed, "ok")},
                    {"remote", remote},
                    {"url", member_or_null(answer, "web_url")}};
    }
  }
  // The two values differ when the variable has whitespace around the token. A string holding just
  // the trimmed form would not match the first pass, so both are masked.
  mask_token(report, token);
  mask_token(report, trimmed);
  return report;
}

}  // namespace

// Each replacement runs over the result of the one before, so a value that itself contains a later
// placeholder has it filled in too.
std::string init_template_vars(std::string_view tpl, std::string_view root, const json& plan,
                               std::string_view date) {
  const bool git_exists = plan.value("git_exists", false);
  std::string out = tier2::replace_all(tpl, "{{PROJECT}}", project_name(std::string(root)));
  out = tier2::replace_all(out, "{{PATH}}", root);
  out = tier2::replace_all(out, "{{DATE}}", date);
  out = tier2::replace_all(out, "{{STACK}}", text_member(plan, "stack"));
  out = tier2::replace_all(out, "{{TOP}}", text_member(plan, "top_level"));
  return tier2::replace_all(out, "{{GITNOTE}}", git_exists ? "git уже существовал — не изменялся" : "git инициализирован");
}

// Other characters each become a dash, runs are not merged, and dashes at the ends are cut: "My
// App (v2)" turns into my-app--v2- and then my-app--v2. A name with nothing usable, such as "!!!",
// gives "project".
std::string gitlab_project_path(std::string_view name) {
  const std::string lower = core::unicode_lower(name);
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    const std::size_t start = i;
    // decode_utf8 moves `i` past the character, and the loop has no other step. `start` keeps the
    // first byte, so a character of several bytes is copied whole.
    auto cp = core::decode_utf8(lower, i);
    if (cp && (*cp == U'_' || core::is_alphanumeric(*cp))) out.append(lower, start, i - start);
    else out += '-';
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "project";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Puts the token in as the password of the user oauth2: host/g/p.git after the scheme becomes
// oauth2:TOKEN@host/g/p.git. A remote of another kind, such as an SSH one, comes back unchanged.
std::string push_url_with_token(const std::string& remote, const std::string& token) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    if (remote.starts_with(scheme))
      return std::string(scheme) + "oauth2:" + token + "@" + remote.substr(scheme.size());
  return remote;
}

// A missing hub or a failed dispatch is turned into an object with `ok` false and the error text,
// so callers handle it like a command that failed.
json run_init_command(const hub::HubDispatchPtr& hub, const std::string& cwd, const std::string& cmd,
                      std::int64_t timeout_ms) {
  const json args{{"cmd", cmd}, {"cwd", cwd}, {"kind", "cmd"}, {"timeout_ms", timeout_ms}};
  if (!hub) return json{{"error", hub::kNoClientText}, {"ok", false}};
  auto answer = hub->dispatch_job("local_exec", args, hub::kHubCallSecs, {});
  if (!answer) return json{{"error", answer.error()}, {"ok", false}};
  return std::move(*answer);
}

std::expected<json, std::string> initialize_project(const InitRequest& req, const hub::HubDispatchPtr& hub) {
  const std::string root(core::trim_unicode(req.folder));
  const json plan = project_init_status(root);
  if (plan.value("state", "") == "invalid") return json{{"error", kProjectPathMissing}, {"ok", false}};
  // Nothing has been changed up to here, so an unconfirmed request works as a preview that returns
  // the plan.
  if (!req.confirm) return json{{"needs_confirm", true}, {"ok", true}, {"plan", plan}};

  const std::string name = project_name(root);
  const std::string date = utc_date();
  // All texts are built before the first write, from one plan and one date, so a run that crosses
  // midnight does not mix two days.
  const std::pair<const char*, std::string> files[] = {
      {"AGENTS.md", init_template_vars(lines_of(kAgentsMd), root, plan, date)},
      {"docs/HARNESS.md", init_template_vars(lines_of(kHarnessMd), root, plan, date)},
      {"docs/ARCHITECTURE.md", init_template_vars(lines_of(kArchitectureMd), root, plan, date)},
      {"docs/TASKS.md", init_template_vars(lines_of(kTasksMd), root, plan, date)},
      {"docs/DECISIONS.md", init_template_vars(lines_of(kDecisionsMd), root, plan, date)},
      {"docs/TESTING.md", init_template_vars(lines_of(kTestingMd), root, plan, date)},
      {"README.md", "# " + name + "\n\nПроект инициализирован Vandrel.\n\n- стек: " + text_member(plan, "stack") +
                        "\n- правила: AGENTS.md\n- harness: docs/HARNESS.md\n"},
  };

  const fs::path base(root);
  std::vector<std::string> created, skipped;
  for (const auto& [rel, content] : files) {
    const fs::path target = base / rel;
    // Avoids work for a file that is already there. One that appears after this check is still
    // caught by create_new_file and lands in the same skipped list.
    if (entry_exists(target)) {
      skipped.emplace_back(rel);
      continue;
    }
    // The error is not looked at here: if the folder could not be made, create_new_file fails next
    // and names the path.
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    auto made = create_new_file(target, content);
    if (!made) return std::unexpected(made.error());
    (*made ? created : skipped).emplace_back(rel);
  }

  const fs::path ignore = base / ".gitignore";
  std::string text = core::read_file(ignore).value_or(std::string());
  if (!has_ignore_line(text)) {
    // Without this newline the pattern would join the last line: "build" would become
    // "build.qyx/".
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += ".qyx/\n";
    if (auto w = core::write_atomic(ignore, text, 0644); !w) return std::unexpected(w.error());
    // Listed as created also when an existing file only gained the line.
    created.emplace_back(".gitignore");
  }

  // These defaults stand when the plan found a repository: no git command is run on it, and the
  // GitLab step is left out even if requested.
  json git{{"reason", kGitExisted}, {"skipped", true}};
  json gitlab = git;
  if (!plan.value("git_exists", false)) {
    // Older git does not know -b for init, so a failure leads to the plain form below.
    const json init = run_init_command(hub, root, "git init -b main", 30000);
    // Comparing as json makes an `ok` of another type count as false, where reading it as a bool
    // would throw.
    bool initialized = init.is_object() && init.value("ok", json(false)) == json(true);
    if (!initialized) {
      const json fallback = run_init_command(hub, root, "git init", 30000);
      initialized = fallback.is_object() && fallback.value("ok", json(false)) == json(true);
    }
    // Stored in the repository for later commits. The result can be ignored because the first
    // commit passes the same identity with -c.
    const std::string who = std::string("git config user.name qyx && git config user.email ") + kCommitAddress;
    (void)run_init_command(hub, root, who, 30000);
    // && stops before the commit if staging fails, and --allow-empty lets the commit succeed with
    // nothing staged.
    const std::string commit = std::string(tools::kStageWorkTree) + " && git -c user.name=qyx -c user.email=" + kCommitAddress +
                               " commit -m \"" + kCommitMessage + "\" --allow-empty";
    const json committed = run_init_command(hub, root, commit, 120000);
    git = json{{"branch", "main"}, {"commit", member_or_null(committed, "ok")}, {"initialized", initialized}};
    // Comes after the commit because a branch without commits cannot be pushed.
    gitlab = req.gitlab ? run_gitlab(req, name, root, hub)
                        : json{{"reason", "GitLab выключен в запросе"}, {"skipped", true}};
  }

  // `files` names what this call created, not the files it kept. `git` and `gitlab` are copied
  // here because the answer below moves them out.
  const json marker{{"created_at", core::now_rfc3339()},
                    {"files", agent::json_string_array(created)},
                    {"git", git},
                    {"gitlab", gitlab},
                    {"version", 1}};
  if (auto w = core::write_atomic(base / kMarkerPath, marker.dump(2) + "\n", 0644); !w)
    return std::unexpected(w.error());

  return json{{"created", agent::json_string_array(created)},
              {"git", std::move(git)},
              {"gitlab", std::move(gitlab)},
              {"marker", kMarkerPath},
              {"ok", true},
              {"plan", plan},
              {"skipped_existing", agent::json_string_array(skipped)}};
}

}  // namespace qyx::project_init
