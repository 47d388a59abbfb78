/*
 * Reads plugin.json into a Manifest and writes it back, driven by tables that tie each JSON key to
 * a struct member. The tables are wrapped in record specs, and the RecordTraits specialisations
 * hand those to the generic JSON code, which parsing and rendering then call with just the type.
 * Loading from a folder adds the checks that parsing alone does not make: valid UTF-8 and a
 * well-formed plugin id.
 */
#include "plugins/manifest.hpp"

#include <algorithm>

#include "common/core/fs.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"

namespace qyx::plugins {

// An object schema with no properties, which describes a tool that takes no arguments.
nlohmann::json default_tool_parameters() {
  return nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
}

namespace {

// `parameters` takes any value; null stands for absent, so it gets the default schema too.
struct ParametersCodec {
  using Plain = core::Codec<nlohmann::json>;
  // Reading from text and reading from a parsed value both need the null rule, so each overload
  // applies it.
  static bool read(core::TextReader& r, nlohmann::json& out) {
    if (!Plain::read(r, out)) return false;
    if (out.is_null()) out = default_tool_parameters();
    return true;
  }
  static bool read(core::ValueReader&, const nlohmann::json& v, nlohmann::json& out) {
    out = v.is_null() ? default_tool_parameters() : v;
    return true;
  }
  // Writing has no special case: parameters read as null are written back as the default schema,
  // not as null.
  static void write(core::JsonWriter& w, const nlohmann::json& v, const core::WriteOptions& o) {
    Plain::write(w, v, o);
  }
  static nlohmann::json to_value(const nlohmann::json& v, const core::WriteOptions& o) { return Plain::to_value(v, o); }
};

using core::field;
using core::required;

// A key listed with `required` must be present for the record to be read; one listed with `field`
// may be left out. A new member of the struct is neither read nor written until it has a row here.
constexpr core::FieldOps kToolFields[] = {
    required<&ToolSpec::name>("name"),
    field<&ToolSpec::description>("description"),
    field<&ToolSpec::parameters, ParametersCodec>("parameters"),
    field<&ToolSpec::side>("side"),
    field<&ToolSpec::kind>("kind"),
    required<&ToolSpec::command>("command"),
    field<&ToolSpec::args>("args"),
    field<&ToolSpec::cwd>("cwd"),
    field<&ToolSpec::env>("env"),
    field<&ToolSpec::timeout_ms>("timeout_ms"),
};
constexpr core::FieldOps kMcpFields[] = {
    required<&McpSpec::name>("name"),       field<&McpSpec::command>("command"),
    field<&McpSpec::args>("args"),          field<&McpSpec::env>("env"),
    field<&McpSpec::url>("url"),            field<&McpSpec::headers>("headers"),
    field<&McpSpec::transport>("transport"), field<&McpSpec::enabled>("enabled"),
};
constexpr core::FieldOps kLocalToolFields[] = {
    required<&LocalToolSpec::name>("name"),       field<&LocalToolSpec::description>("description"),
    field<&LocalToolSpec::kind>("kind"),          required<&LocalToolSpec::command>("command"),
    field<&LocalToolSpec::cwd>("cwd"),
};
constexpr core::FieldOps kDaemonFields[] = {
    required<&DaemonSpec::command>("command"), field<&DaemonSpec::args>("args"),
    field<&DaemonSpec::env>("env"),            field<&DaemonSpec::cwd>("cwd"),
    field<&DaemonSpec::restart>("restart"),
};
// Only the id is required at this level. The entries of tools, mcp, local_tools and daemon are
// records with tables of their own, so a listed tool still needs its name and command.
constexpr core::FieldOps kManifestFields[] = {
    required<&Manifest::id>("id"),
    field<&Manifest::name>("name"),
    field<&Manifest::version>("version"),
    field<&Manifest::description>("description"),
    field<&Manifest::prompt>("prompt"),
    field<&Manifest::chat_id>("chat_id"),
    field<&Manifest::inherit_env>("inherit_env"),
    field<&Manifest::enabled>("enabled"),
    field<&Manifest::tools>("tools"),
    field<&Manifest::mcp>("mcp"),
    field<&Manifest::local_tools>("local_tools"),
    field<&Manifest::daemon>("daemon"),
};

inline constexpr core::RecordSpec kToolSpec{"ToolSpec", kToolFields};
inline constexpr core::RecordSpec kMcpSpec{"McpSpec", kMcpFields};
inline constexpr core::RecordSpec kLocalToolSpec{"LocalToolSpec", kLocalToolFields};
inline constexpr core::RecordSpec kDaemonSpec{"DaemonSpec", kDaemonFields};
inline constexpr core::RecordSpec kManifestSpec{"Manifest", kManifestFields};

}  // namespace
}  // namespace qyx::plugins

namespace qyx::core {
// These specialisations must stand in the template's own namespace and before the first use that
// needs them, which is why the plugins namespace is closed here and opened again below. The specs,
// though in an unnamed namespace, are still reachable as members of plugins.
template <>
struct RecordTraits<plugins::ToolSpec> : RecordOf<plugins::kToolSpec> {};
template <>
struct RecordTraits<plugins::McpSpec> : RecordOf<plugins::kMcpSpec> {};
template <>
struct RecordTraits<plugins::LocalToolSpec> : RecordOf<plugins::kLocalToolSpec> {};
template <>
struct RecordTraits<plugins::DaemonSpec> : RecordOf<plugins::kDaemonSpec> {};
template <>
struct RecordTraits<plugins::Manifest> : RecordOf<plugins::kManifestSpec> {};
}  // namespace qyx::core

namespace qyx::plugins {

// Accepts 1 to 64 ASCII letters, digits, hyphens and underscores: "my-plugin_2" passes, "" and
// "a.b" do not. With no dot or slash possible, an id used as a folder name stays a single path
// component.
bool is_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Checks the shape only; the id may still be one that is_plugin_id refuses, so a caller with text
// from elsewhere has to test it.
std::expected<Manifest, std::string> parse_plugin_manifest(std::string_view text) {
  auto m = core::read_json_text<Manifest>(text);
  if (!m) return std::unexpected(std::move(m.error().text));
  return std::move(*m);
}

std::string render_plugin_manifest(const Manifest& m) { return core::write_json_text(m, true); }

// An unreadable file, invalid UTF-8, a parse error and a bad id all give the same empty result; a
// caller that needs the reason has to use parse_plugin_manifest.
std::optional<Manifest> load_plugin_manifest(const std::filesystem::path& dir) {
  const auto text = core::read_file(dir / "plugin.json");
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  auto m = parse_plugin_manifest(*text);
  if (!m || !is_plugin_id(m->id)) return std::nullopt;
  return std::move(*m);
}

}  // namespace qyx::plugins
