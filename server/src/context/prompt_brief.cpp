/*
 * Scores built-in tools, skills and MCP servers against the stems of a user's message, and turns
 * the best matches into a JSON report plus a text block for the model. brief_query_stems makes the
 * query; score_brief_candidate and score_mcp fill one candidate list; build_prompt_brief filters,
 * sorts and trims it, picks at most one MCP server, and hands the results to render_brief_block.
 * The score cut-offs are shared knowledge between these steps: 30 marks a strong match, and the
 * name bonus in score_mcp is set to the same figure.
 */
#include "context/prompt_brief.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <initializer_list>

#include "catalog/fit_tool_schemas.hpp"
#include "catalog/model_tools.hpp"
#include "catalog/tool_catalog.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "context/word_set.hpp"

namespace qyx::context {

using nlohmann::json;

namespace {

struct TopicRow {
  std::initializer_list<std::string_view> triggers;
  std::initializer_list<std::string_view> words;
};

// Prompts name an application in Russian or in passing; these rows add the words its tools use.
// A trigger is the start of one of the prompt's words. Stems every other prompt has ("план"
// of "план работ", "рис" of "нарисуй", "дом", "размер", "макс") are none: they pulled a CAD
// application's words, and with them its skill, into unrelated prompts.
const std::array<TopicRow, 8>& topic_rows() {
  static const std::array<TopicRow, 8> rows = {{
      {{"autocad", "автокад", "чертеж", "чертёж", "черти", "стен", "двер", "окн", "этаж", "комнат", "мебел", "разрез",
        "фасад", "dwg", "dxf"},
       {"autocad", "cad", "draw", "drawing", "entity", "wall", "door", "window", "room", "floor", "dimension", "layer",
        "arch", "mcp"}},
      {{"revit", "ревит", "bim"}, {"revit", "bim"}},
      {{"tekla", "текл", "металл", "конструкц"}, {"tekla", "steel"}},
      {{"3dsmax", "3ds"}, {"3dsmax", "max"}},
      {{"python", "питон"}, {"python", "py"}},
      {{"rust", "cargo"}, {"rust", "cargo"}},
      {{"тест", "test", "pytest", "провер"}, {"test", "pytest"}},
      {{"докер", "docker", "контейнер"}, {"docker", "container"}},
  }};
  return rows;
}

struct Domain {
  std::initializer_list<std::string_view> triggers;
  std::string_view hint;
};

// Order matters, since render_brief_block stops at the first domain that matches: a prompt with
// both "docx" and "python" gets the OFFICE-DOCS hint, not the CODE one.
const std::array<Domain, 4>& domains() {
  static const std::array<Domain, 4> table = {{
      {{"docx", "word", "ворд", "документ", "договор", "тз", "акт ", "nda", "pdf", "подпис", "xlsx", "excel", "таблиц"},
       "## DOMAIN: OFFICE-DOCS\n"
       "- Используй скилл office-docs. Backup+hash до правки, только запрошенные файлы, не C:\\temp.\n"
       "- Текст DOCX — XML/python-docx, не Word Paragraph.Range.Text. Подпись — COM, если Word открыт.\n"
       "- Проверяй результат перечитыванием и PDF-рендером (страницы, ключевые строки, bbox/изображение).\n"
       "- «Без подписи» не значит «удалить блок»: покажи, что именно меняется. «Готово» — только после evidence."},
      {{"tekla", "текл", "bim", "модель", "стерж", "beam", "tilbrek"},
       "## DOMAIN: TEKLA\n"
       "- Сначала read-only инвентаризация; запись — только после явного «да».\n"
       "- Рабочую плоскость сохраняй/восстанавливай; объём/вес — GetReportProperty.\n"
       "- После изменений проверь количество/ID объектов и сравни скриншоты по hash/bbox."},
      {{"порт", "портал", "сервер", "docker", "ssh", "sftp", "systemd", "служб", "firewall", "windows", "linux", "админ",
        "реестр"},
       "## DOMAIN: SYSADMIN\n"
       "- Сначала read-only проверка и dry-run; backup конфигов/данных до изменений.\n"
       "- Destructive-команды — только после явного подтверждения; секреты не выводить.\n"
       "- Проверяй health/порты/логи после каждого изменения; не расширяй scope без просьбы."},
      {{"код", "баг", "рефактор", "тест", "rust", "python", "typescript", "файл", "функци"},
       "## DOMAIN: CODE\n"
       "- Сначала semantic_search/find_symbol/repo_map/aoci_query; grep/read — после.\n"
       "- Читай перед правкой, делай diff и проверяй тестами/сборкой; не трогай несвязанное.\n"
       "- После изменения файла перечитай/сверь mtime/hash; «сохранено» ≠ «применено»."},
  }};
  return table;
}

// Matches anywhere in the text, even inside a word: "тест" is found in "протестируй". The topic
// rows use the stricter any_word_starts instead.
bool any_inside(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return core::contains(text, n); });
}

// Whether one of the words of `lower` begins with one of the stems.
bool any_word_starts(std::string_view lower, std::initializer_list<std::string_view> stems) {
  bool hit = false;
  // A minimum of 1 lets the shortest words take part. The walk can't be stopped early, so `hit`
  // merely skips further comparisons once it is set.
  for_each_word_run(lower, 1, [&](std::string_view word) {
    hit = hit || std::any_of(stems.begin(), stems.end(), [&](std::string_view s) { return word.starts_with(s); });
  });
  return hit;
}

// Runs of Unicode white space become one space; none at the ends.
std::string collapse(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = core::unicode_space_len(s, i)) {
      // A gap is noted only after some output, which drops leading space, and is written only
      // before the next visible character, which drops trailing space: "  a \n b " gives "a b".
      gap = !out.empty();
      i += n;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += s[i++];
  }
  return out;
}

std::string cut_chars(std::string_view s, std::size_t n) { return std::string(core::utf8_prefix(s, n)); }

// The pointer refers into `obj` and is valid only while that value lives unchanged. A missing key,
// a value of another type and an `obj` that is no object all give null.
const std::string* string_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string text_at(const json& obj, const char* key) {
  const std::string* s = string_at(obj, key);
  return s ? *s : std::string();
}

// Higher score first; equal scores go by name, so the order does not depend on the order of the
// input.
bool rank_before(std::int64_t sa, std::string_view na, std::int64_t sb, std::string_view nb) {
  return sa != sb ? sa > sb : na < nb;
}

json server_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The MCP tool and server candidates of the catalogue's enabled servers, and the noted scores.
void score_mcp(const json& catalog, const StemSet& query, std::string_view lower_message,
               std::vector<BriefCandidate>& out, std::vector<std::pair<std::string, std::int64_t>>& scores) {
  if (!catalog.is_object()) return;
  auto servers = catalog.find("servers");
  if (servers == catalog.end() || !servers->is_array()) return;
  for (const json& srv : *servers) {
    if (!srv.is_object()) continue;
    auto en = srv.find("enabled");
    // A server without a boolean "enabled" counts as switched off.
    if (en == srv.end() || !en->is_boolean() || !en->get<bool>()) continue;
    const std::string* raw_name = string_at(srv, "name");
    if (!raw_name) continue;
    const std::string name(core::trim_unicode(*raw_name));
    if (name.empty()) continue;
    // The server starts with the points of its own name and note; its tools add to that below.
    std::int64_t score = score_text_match(query, name) + score_text_match(query, text_at(srv, "note"));
    std::vector<std::int64_t> noted;
    std::size_t tool_count = 0;
    if (auto tl = srv.find("tools"); tl != srv.end() && tl->is_array()) {
      tool_count = tl->size();
      for (const json& t : *tl) {
        if (!t.is_object()) continue;
        const std::string* tname = string_at(t, "name");
        if (!tname || tname->empty()) continue;
        const std::string desc = text_at(t, "description");
        auto meta = t.find("_meta");
        const std::string meta_text = meta == t.end() ? std::string() : core::json_compact(*meta);
        // The serialised _meta is scored too, so words that stand only there can still bring a
        // tool up.
        std::int64_t points = score_text_match(query, *tname + " " + desc + " " + meta_text);
        const std::string lower_tool = core::unicode_lower(*tname);
        // Added once however many stems the name holds, unlike the bonus in score_brief_candidate,
        // which adds up per stem.
        if (std::any_of(query.begin(), query.end(), [&](const std::string& q) { return core::contains(lower_tool, q); }))
          points += 8;
        if (points < 1) continue;
        out.push_back({"mcp_tool", "mcp_" + name + "__" + *tname, cut_chars(collapse(desc), 140), name, points});
        noted.push_back(points);
      }
    }
    std::sort(noted.begin(), noted.end(), std::greater<>());
    std::int64_t best = 0;
    // Only the three best tools count, and half of their sum, so a server does not win by the
    // number of its tools. Tool points of 20, 12, 9 and 5 add (20 + 12 + 9) / 2 = 20.
    for (std::size_t i = 0; i < noted.size() && i < 3; ++i) best += noted[i];
    score += best / 2;
    // A server named in the message gains as much as build_prompt_brief asks of the server it
    // picks.
    if (core::contains(lower_message, core::unicode_lower(name))) score += 30;
    // Tool candidates pushed above stay in `out` even when their server is dropped here: a single
    // tool with 1 point adds 1 / 2 = 0 to a server that has no points of its own.
    if (score < 1) continue;
    scores.emplace_back(name, score);
    out.push_back({"mcp", name,
                   "MCP server; " + std::to_string(tool_count) + " tools. Использовать mcp_" + name +
                       "__* напрямую, не run_command.",
                   name, score});
  }
}

// Takes the first `limit` entries as they come, so the list must already be sorted for these to be
// the best.
json named_scores(const std::vector<const BriefCandidate*>& list, std::size_t limit) {
  json out = json::array();
  for (const BriefCandidate* c : list) {
    if (out.size() >= limit) break;
    out.push_back(json{{"name", c->name}, {"score", c->score}, {"why", c->why}});
  }
  return out;
}

}  // namespace

StemSet brief_query_stems(std::string_view message) {
  StemSet query;
  // Message words and topic words are stemmed the same way, while triggers are compared with the
  // unstemmed lower-cased words. For "нарисуй стены" the trigger "стен" begins "стены", so the
  // stems of "autocad", "wall", "door" and the rest of that row join the query.
  for (const std::string& w : brief_words(message)) query.insert(stem_word(w));
  const std::string lower = core::unicode_lower(message);
  for (const TopicRow& row : topic_rows())
    if (any_word_starts(lower, row.triggers))
      for (std::string_view w : row.words) query.insert(stem_word(w));
  return query;
}

BriefCandidate score_brief_candidate(std::string_view kind, std::string_view name, std::string_view text,
                                     const StemSet& query, std::optional<std::string> server) {
  BriefCandidate c{std::string(kind), std::string(name), {}, std::move(server), 0};
  // A name can earn points twice, here as text and below as a substring.
  c.score = score_text_match(query, name) + score_text_match(query, text);
  const std::string lower_name = core::unicode_lower(name);
  // The length limit keeps short stems from hitting unrelated names, as "py" would inside
  // "copy_file".
  for (const std::string& q : query)
    if (core::utf8_length(q) >= 4 && core::contains(lower_name, q)) c.score += 12;
  // `why` stays empty for a candidate without points; build_prompt_brief drops those anyway.
  if (c.score >= 1) c.why = cut_chars(collapse(text), 150);
  return c;
}

json build_prompt_brief(const BriefInput& in) {
  const StemSet query = brief_query_stems(in.message);
  const std::string lower = core::unicode_lower(in.message);
  std::vector<BriefCandidate> cands;

  // Holds the default definitions for as long as `tools` points at them.
  json assembled;
  const json* tools = in.tools;
  if (!tools) {
    assembled = catalog::builtin_model_tools();
    tools = &assembled;
  }
  if (tools->is_array())
    for (const json& def : *tools) {
      // Malformed definitions are skipped one by one, so one bad entry does not cost the others.
      if (!def.is_object()) continue;
      auto fn = def.find("function");
      if (fn == def.end() || !fn->is_object()) continue;
      const std::string* name = string_at(*fn, "name");
      if (!name || name->empty()) continue;
      BriefCandidate c = score_brief_candidate("tool", *name, text_at(*fn, "description"), query);
      if (c.score >= 1) cands.push_back(std::move(c));
    }
  // A named empty list lets the reference below bind to an existing vector in both cases, without
  // a copy.
  static const std::vector<BriefSkill> kNoSkills;
  const std::vector<BriefSkill>& skills = in.skills ? *in.skills : kNoSkills;
  for (const BriefSkill& s : skills) {
    const std::string text = s.short_.empty() ? s.description : s.short_ + " " + s.description;
    BriefCandidate c = score_brief_candidate("skill", s.name, text, query);
    if (c.score >= 1) cands.push_back(std::move(c));
  }
  std::vector<std::pair<std::string, std::int64_t>> server_scores;
  if (in.mcp_catalog) score_mcp(*in.mcp_catalog, query, lower, cands, server_scores);

  const bool strong = std::any_of(cands.begin(), cands.end(), [](const BriefCandidate& c) { return c.score >= 30; });
  // One strong match raises the bar for the rest. Scores 31, 14 and 12 leave only the 31; without
  // the 31, both 14 and 12 would stay.
  const std::int64_t threshold = strong ? 15 : 12;
  // These pointers, and the lists made from them later, refer into `cands`, which must not grow or
  // be reordered from here on.
  std::vector<const BriefCandidate*> kept;
  for (const BriefCandidate& c : cands)
    if (c.score >= threshold) kept.push_back(&c);
  std::stable_sort(kept.begin(), kept.end(), [](const BriefCandidate* a, const BriefCandidate* b) {
    return rank_before(a->score, a->name, b->score, b->name);
  });

  std::vector<BriefCandidate> items;
  std::set<std::string> keys;
  for (const BriefCandidate* c : kept) {
    if (items.size() >= 10) break;
    // The kind is part of the key, so a tool and a skill of the same name both stay. Of true
    // duplicates the first is kept, which after the sort is the one with the higher score.
    if (keys.insert(c->kind + ":" + c->name).second) items.push_back(*c);
  }

  std::stable_sort(server_scores.begin(), server_scores.end(),
                   [](const auto& a, const auto& b) { return rank_before(a.second, a.first, b.second, b.first); });
  std::optional<std::string> picked;
  // After the sort the front is the best server, so one comparison decides whether any server
  // reaches 30.
  if (!server_scores.empty() && server_scores.front().second >= 30) {
    picked = server_scores.front().first;
  } else {
    // With no strong server, a strong skill of one of these three names stands in for the server
    // of the same name, whether or not the catalogue lists it.
    for (const BriefCandidate* c : kept)
      if (c->kind == "skill" && c->score >= 30 && (c->name == "revit" || c->name == "tekla" || c->name == "autocad")) {
        picked = c->name;
        // Appended after the sort, so this entry comes last in all_mcp_scores.
        server_scores.emplace_back(c->name, c->score);
        break;
      }
  }
  // A picked server may lack an item: it came from a skill, or ten better candidates filled the
  // list. It then goes to the front with a fixed score of 30, and the last item gives way if there
  // are now eleven.
  if (picked && std::none_of(items.begin(), items.end(), [](const BriefCandidate& c) { return c.kind == "mcp"; })) {
    items.insert(items.begin(),
                 BriefCandidate{"mcp", *picked,
                                "Выбран по смысловому совпадению промпта и скилла; tools подтянутся из MCP-каталога.",
                                *picked, 30});
    if (items.size() > 10) items.resize(10);
  }

  std::set<std::string> pack_set;
  std::vector<const BriefCandidate*> hidden, skill_hits;
  // Walks `kept`, not `items`, so tools and skills beyond the first ten still count for packs,
  // hidden tools and the skill choice.
  for (const BriefCandidate* c : kept) {
    if (c->kind == "tool") {
      pack_set.emplace(catalog::pack_of_tool(c->name));
      if (!catalog::is_base_tool(c->name)) hidden.push_back(c);
    } else if (c->kind == "skill") {
      skill_hits.push_back(c);
    }
  }
  json packs = json::array();
  // The set is sorted by name, so with more than five packs the first five by name remain, not the
  // best scored.
  for (const std::string& p : pack_set)
    if (packs.size() < 5) packs.push_back(p);

  json unused = json::array();
  std::vector<std::string> unused_names;
  for (const BriefSkill& s : skills) {
    if (unused.size() >= 6) break;
    // Without a use map each skill counts as unused. The first six in the caller's order are
    // listed, whether or not they match the prompt.
    if (in.uses) {
      auto u = in.uses->find(s.name);
      if (u != in.uses->end() && u->second > 0) continue;
    }
    unused.push_back(json{{"category", s.category}, {"name", s.name}, {"scope", s.scope}});
    unused_names.push_back(s.name);
  }

  json skill = nullptr;
  // skill_hits keeps the score order of `kept`, so the first hit at 30 or more is the best one;
  // otherwise the field stays null.
  for (const BriefCandidate* c : skill_hits)
    if (c->score >= 30) {
      skill = json{{"name", c->name}, {"score", c->score}};
      break;
    }

  json items_json = json::array();
  std::vector<BriefBlockItem> block_items;
  for (const BriefCandidate& c : items) {
    items_json.push_back(
        json{{"kind", c.kind}, {"name", c.name}, {"score", c.score}, {"server", server_or_null(c.server)}, {"why", c.why}});
    block_items.push_back({c.kind, c.name, c.why});
  }
  json all_scores = json::array();
  for (const auto& [n, s] : server_scores) all_scores.push_back(json{{"name", n}, {"score", s}});
  // Holds no more than one name; an empty list makes render_brief_block leave out the MCP line.
  std::vector<std::string> mcp_servers;
  if (picked) mcp_servers.push_back(*picked);
  std::vector<std::string> hidden_names;
  for (std::size_t i = 0; i < hidden.size() && i < 8; ++i) hidden_names.push_back(hidden[i]->name);

  return json{{"ok", true},
              {"items", std::move(items_json)},
              {"skill", std::move(skill)},
              {"skills", named_scores(skill_hits, 8)},
              {"hidden_tools", named_scores(hidden, 8)},
              {"unused_skills", std::move(unused)},
              {"mcp_servers", mcp_servers},
              {"all_mcp_scores", std::move(all_scores)},
              {"packs", std::move(packs)},
              {"block", render_brief_block(lower, block_items, mcp_servers, hidden_names, unused_names)},
              {"project", std::string(in.project)}};
}

std::string render_brief_block(std::string_view lower_message, const std::vector<BriefBlockItem>& items,
                               const std::vector<std::string>& mcp_servers, const std::vector<std::string>& hidden_tools,
                               const std::vector<std::string>& unused_skills) {
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
  };
  std::string text = "\n\n## ПОДСКАЗКА (preprocessing, top-10)";
  auto line = [&](std::string_view l) {
    text += '\n';
    text += l;
  };
  for (const Domain& d : domains())
    if (any_inside(lower_message, d.triggers)) {
      line(d.hint);
      break;
    }
  if (!mcp_servers.empty())
    line("- ВАЖНО: MCP " + join(mcp_servers) +
         " уже включён на этот ход. Вызывай mcp_<server>__<tool> напрямую. Если такого tool нет в schema: "
         "mcp_list(server='...', query='...', include_schema=true), затем local_tool(name='mcp_<server>__<tool>', "
         "arguments=объект). JSON в name не пихать; run_command/local_exec — только fallback.");
  // Cut again to 90 characters here; the JSON items keep the longer `why`.
  for (const BriefBlockItem& it : items)
    line("- " + it.kind + " [" + it.name + "] — " + cut_chars(collapse(it.why), 90));
  if (items.empty())
    line("Явных совпадений по инструментам/скиллам/MCP нет; сначала уточни задачу или используй базовые tools.");
  if (!hidden_tools.empty())
    line("- ПРОАКТИВНО: скрытые/специализированные tools: " + join(hidden_tools) +
         ". Найди схему через tool_search(query=...), вызови через local_tool(name=..., arguments={...}).");
  if (!unused_skills.empty())
    line("- ПРОАКТИВНО: скиллы без использования: " + join(unused_skills) +
         ". Предложи пользователю убрать/уточнить их; не добавляй новые скиллы без согласия.");
  // Up to 2400 characters pass unchanged; from 2401 on the text becomes 2397 characters plus the
  // ellipsis. The cut takes the end, so the proactive lines go first and the domain hint survives.
  if (core::utf8_length(text) >= 2401) text = cut_chars(text, 2397) + "…";
  return text;
}

}  // namespace qyx::context
