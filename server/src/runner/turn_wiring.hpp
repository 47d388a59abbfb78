// The neighbours every chat turn of the server runs with, made once: the real tool list over
// the catalogue, the automatic project map and the tool executor; the other tool-phase
// services keep their defaults until their areas plug in. Making them also installs the turn
// that spawned sub-agents run, and the executor's pack and tier-2 arms.
#pragma once
#include "agent/agent_turn.hpp"

namespace qyx::runner {

const agent::TurnDeps& turn_deps();

}  // namespace qyx::runner
