// The neighbours every chat turn of the server runs with, made once: the real tool list over
// the catalogue and the automatic project map; the executor and the other tool-phase services
// keep their defaults until their areas plug in.
#pragma once
#include "agent/agent_turn.hpp"

namespace qyx::runner {

const agent::TurnDeps& turn_deps();

// The catalogue until the real one is assembled: no definitions, a bare plugin_manager.
std::shared_ptr<const catalog::ToolCatalog> stand_in_catalog();

}  // namespace qyx::runner
