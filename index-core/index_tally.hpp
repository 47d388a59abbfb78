// The counts an index document keeps beside its files: entries per layer, symbols and edges.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "index-core/json_member.hpp"

namespace qyx::index {

// The document's `layers` and the `symbols` and `edges` of its stats, as sums over the entries:
// an entry counts under its `layer` text (the empty name without one).
struct Tally {
  std::map<std::string, std::uint64_t, std::less<>> layers;
  std::uint64_t symbols = 0, edges = 0;

  // The sums a document holds; nothing when one is missing or of another type.
  static std::optional<Tally> of_document(const nlohmann::json& doc) {
    const nlohmann::json& stats = json_member(doc, "stats");
    const nlohmann::json& layers = json_member(doc, "layers");
    const nlohmann::json& symbols = json_member(stats, "symbols");
    const nlohmann::json& edges = json_member(stats, "edges");
    if (!layers.is_object() || !symbols.is_number_unsigned() || !edges.is_number_unsigned()) return std::nullopt;
    Tally t;
    for (auto it = layers.begin(); it != layers.end(); ++it) {
      if (!it->is_number_unsigned()) return std::nullopt;
      t.layers.emplace(it.key(), it->get<std::uint64_t>());
    }
    t.symbols = symbols.get<std::uint64_t>();
    t.edges = edges.get<std::uint64_t>();
    return t;
  }
  static std::string_view layer_of(const nlohmann::json& e) {
    const nlohmann::json& l = json_member(e, "layer");
    return l.is_string() ? std::string_view(l.get_ref<const std::string&>()) : std::string_view();
  }
  void add(const nlohmann::json& e) {
    auto it = layers.find(layer_of(e));
    if (it == layers.end()) it = layers.emplace(std::string(layer_of(e)), 0).first;
    ++it->second;
    symbols += array_size(e, "symbols");
    edges += array_size(e, "deps");
  }
  // Takes back an entry added before (a document's counts include each of its entries).
  void remove(const nlohmann::json& e) {
    if (auto it = layers.find(layer_of(e)); it != layers.end() && --it->second == 0) layers.erase(it);
    symbols -= std::min(symbols, array_size(e, "symbols"));
    edges -= std::min(edges, array_size(e, "deps"));
  }
  nlohmann::json layers_json() const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, n] : layers) out[name] = n;
    return out;
  }
};

}  // namespace qyx::index
