// Xvfb on a display number it picks itself, for the benchmarks that need a screen.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "common/proc/process.hpp"

namespace qyx::bench {

class Xvfb {
 public:
  // `size` is WxH; the server keeps its state when its last client leaves.
  explicit Xvfb(const std::string& size = "1600x1000") {
    qyx::proc::SpawnOptions so;
    so.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"};
    auto x = qyx::proc::Child::spawn(so);
    if (!x) return;
    child_ = std::move(*x);
    if (child_->wait_output([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                            std::chrono::seconds(20)))
      display_ = ":" + child_->out().substr(0, child_->out().find('\n'));
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<qyx::proc::Child> child_;
  std::string display_;
};

}  // namespace qyx::bench
