// The index writers' fault points are the common ones (common/core/fault_points.hpp).
#pragma once
#include "common/core/fault_points.hpp"

namespace qyx::index {

using core::check_fault_point;
using core::FaultPointPanic;

}  // namespace qyx::index
