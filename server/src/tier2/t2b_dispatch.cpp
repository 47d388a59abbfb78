#include "tier2/t2b_dispatch.hpp"

#include "common/core/strings.hpp"
#include "workflow/spec_move.hpp"
#include "workflow/spec_validate.hpp"

namespace qyx::tier2 {

std::string arg_str(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return std::string(core::trim_unicode(it->get_ref<const std::string&>()));
}

std::string base_folder(const nlohmann::json& args, std::string_view project) {
  for (std::string_view key : {"path", "root"})
    if (std::string v = arg_str(args, key); !v.empty()) return v;
  return std::string(project);
}

tools::ArmReply t2b_dispatch(std::string_view name, const nlohmann::json& args, std::string_view project) {
  auto first_of = [&](std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys)
      if (std::string v = arg_str(args, key); !v.empty()) return v;
    return std::string();
  };
  if (name == "spec_move")
    return tools::ArmReply::done(workflow::run_spec_move(base_folder(args, project), first_of({"spec_id", "from", "name"}),
                                                         first_of({"to_status", "to"})));
  if (name == "spec_validate")
    return tools::ArmReply::done(workflow::spec_validate(project, first_of({"name", "id"})));
  return tools::ArmReply::not_mine();
}

}  // namespace qyx::tier2
