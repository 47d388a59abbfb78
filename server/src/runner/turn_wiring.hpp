// The neighbours every chat turn of the server runs with, made once: the real tool list over
// the catalogue, the automatic project map, the tool executor and the enrichment of tool
// results (index facts, client lookups, the embedding worker); the result weight keeps the
// tool phase's default. Making them also installs the turn
// that spawned sub-agents run, and the executor's pack and tier-2 arms.
#pragma once
#include "agent/agent_turn.hpp"

namespace qyx::runner {

const agent::TurnDeps& turn_deps();

}  // namespace qyx::runner
