// Named points in the writers of files that must survive a crash (the code index, the update
// and plugin swaps) where a test can stop, crash or stall this process, chosen by
// QYX_FAULT_POINTS ("point=action,..."), so that recovery from a half-finished write can be
// exercised against real files. With the variable unset every point costs one getenv.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace qyx::core {

// The failure a "panic" action raises in the calling thread: it ends the current operation and
// is not caught inside the library (a build or update reports it as its internal failure, the
// callers' task boundaries as theirs). what() is "QYX_FAULT_POINTS: " + point.
class FaultPointPanic : public std::runtime_error {
 public:
  explicit FaultPointPanic(const std::string& point) : std::runtime_error("QYX_FAULT_POINTS: " + point) {}
};

// Reads QYX_FAULT_POINTS (this process's own environment, at every call; not valid UTF-8 counts
// as empty) and performs, in order, the action of every item "name=action" whose trimmed name is
// `point` exactly: "abort"/"kill" end the process with _exit(137), "panic" throws
// FaultPointPanic, "sleep"/"hang" block the calling thread for 3600 s; actions are trimmed and
// lower-cased, any other does nothing.
void check_fault_point(std::string_view point);

}  // namespace qyx::core
