// Helpers of finite-element work with a solver script on the user's machine: the empty job, a
// check of a job or result file, the summary of an internal-force diagram, the solver's start.
#pragma once
#include <optional>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// {absmax, max, min, n} of the numbers in `values`; {"error": "нет values"} without any.
nlohmann::json fem_epure(const nlohmann::json* values);

// fem_job_template, fem_check, fem_summary, fem_epure, fem_run; nothing for any other name.
std::optional<tools::ArmReply> fem_tools(const T2Call& call);

}  // namespace qyx::tier2
