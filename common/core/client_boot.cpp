/*
 * Keeps the client's start count and its "started" mark in the state file's "client_boot" object.
 * client_record supplies that object, tied to the pending version and applied_at, and both writers
 * change a copy of it inside change_state_file, so reading and writing are one step. Once
 * "started" is true, neither writer touches the file again for that pending record.
 */
#include "common/core/client_boot.hpp"

#include "common/core/exe_swap.hpp"

namespace qyx::core {

using nlohmann::json;

namespace {

std::string pending_of(const json& state) {
  auto it = state.find("pending_version");
  return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json applied_at_of(const json& state) {
  auto it = state.find("applied_at");
  return it == state.end() ? json() : *it;
}

// The state's client record when it belongs to the pending record; else a fresh one.
json client_record(const json& state) {
  const std::string pending = pending_of(state);
  auto it = state.find("client_boot");
  // Both fields must match, so the same version applied again at another time starts from zero
  // attempts. Two absent applied_at values both read as null and match.
  if (it != state.end() && it->is_object() && it->value("version", json()) == pending &&
      it->value("applied_at", json()) == applied_at_of(state))
    return *it;
  return json{{"applied_at", applied_at_of(state)}, {"attempts", 0}, {"started", false}, {"version", pending}};
}

}  // namespace

bool client_started_for(const json& state) {
  if (!state.is_object() || pending_of(state).empty()) return false;
  return client_record(state).value("started", false) == true;
}

ClientBoot count_client_boot(const std::filesystem::path& state_path) {
  ClientBoot outcome = ClientBoot::NothingPending;
  auto r = change_state_file(state_path, [&](json& state) {
    if (pending_of(state).empty()) return false;
    json rec = client_record(state);
    if (rec.value("started", false) == true) return false;
    const auto it = rec.find("attempts");
    const std::int64_t before = it != rec.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
    // The first start gives 0 + 1 = 1 (Counted), the next 1 + 1 = 2 (SecondStart). A stored value
    // outside 0 to 1000, say 5000, counts as no earlier start and gives 1.
    const std::int64_t attempts = before < 0 || before > 1000 ? 1 : before + 1;
    rec["attempts"] = attempts;
    state["client_boot"] = rec;
    outcome = attempts >= 2 ? ClientBoot::SecondStart : ClientBoot::Counted;
    return true;
  });
  // A lambda that returns false writes nothing and is still a success, so NothingPending comes
  // through here.
  return r ? outcome : ClientBoot::NotWritten;
}

void note_client_started(const std::filesystem::path& state_path) {
  (void)change_state_file(state_path, [](json& state) {
    if (pending_of(state).empty()) return false;
    json rec = client_record(state);
    if (rec.value("started", false) == true) return false;
    rec["started"] = true;
    state["client_boot"] = rec;
    return true;
  });
}

}  // namespace qyx::core
