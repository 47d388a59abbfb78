#include "ops/quality.hpp"

namespace qyx::ops {

void build_quality_report(const store::ChatStorePtr&) {}

}  // namespace qyx::ops
