#include "common/core/redact_json.hpp"

#include "common/core/redact.hpp"

namespace qyx::core {

namespace {

template <class F>
void each_string(nlohmann::json& v, const F& f) {
  if (v.is_string()) {
    f(v.get_ref<std::string&>());
  } else if (v.is_object() || v.is_array()) {
    for (auto& item : v) each_string(item, f);  // an object's values; its names stay
  }
}

struct KnownOnly {
  void operator()(std::string& s) const {
    if (s.size() >= 8) s = mask_known_secrets(s);
  }
};

struct Full {
  void operator()(std::string& s) const { s = redact_secrets(s); }
};

}  // namespace

void mask_known_secrets_in(nlohmann::json& value) { each_string(value, KnownOnly{}); }
void redact_secrets_in(nlohmann::json& value) { each_string(value, Full{}); }

void add_redacted_credentials(const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars)
    if (is_credential_name(name)) add_redacted_value(value);
}

}  // namespace qyx::core
