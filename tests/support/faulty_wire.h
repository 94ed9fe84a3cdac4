// Two vde2 switches joined by `wirefilter`, which puts loss, delay and
// duplication on the wire between them (dpipe is not used: it damages
// frames). Ports on left() and right() reach each other only across it.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "vde_switch.h"

namespace vdetest {

struct WireFaults {
  double loss_percent = 0;
  std::string delay_ms;  // "30+10": 30 ms, give or take 10; empty: none
  double dup_percent = 0;
  // The fault runs' wire: 5% loss, 30 ms +- 10 ms, 5% duplicated.
  static WireFaults lossy() { return {5, "30+10", 5}; }
};

class FaultyWire {
 public:
  explicit FaultyWire(const WireFaults& f = WireFaults::lossy()) {
    if (!left_.ok() || !right_.ok()) {
      failure_ = "faulty wire: " + left_.failure() + right_.failure();
      return;
    }
    std::string wf = find_program("wirefilter"), setpriv = find_program("setpriv");
    if (wf.empty() || setpriv.empty()) {
      failure_ = "wirefilter or setpriv not found (./kit installs vde2)";
      return;
    }
    std::vector<std::string> args{"--pdeathsig", "KILL", "--", wf, "-v",
                                  left_.dir() + ":" + right_.dir()};
    auto num = [](double v) {
      char b[32];
      std::snprintf(b, sizeof b, "%g", v);
      return std::string(b);
    };
    if (f.loss_percent > 0) args.insert(args.end(), {"-l", num(f.loss_percent)});
    if (!f.delay_ms.empty()) args.insert(args.end(), {"-d", f.delay_ms});
    if (f.dup_percent > 0) args.insert(args.end(), {"-D", num(f.dup_percent)});
    // Its console is stdin: it ends at end of file, as the switches do.
    filter_ = std::make_unique<Process>(setpriv, args, std::vector<std::string>{});
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (left_.ports_in_use() < 1 || right_.ports_in_use() < 1) {
      if (!filter_->running() || std::chrono::steady_clock::now() > limit) {
        failure_ = "wirefilter did not join the switches: " + filter_->err();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FaultyWire() {
    if (filter_ && filter_->running()) {
      filter_->close_input();
      filter_->wait(std::chrono::seconds(5));
    }
  }
  FaultyWire(const FaultyWire&) = delete;
  FaultyWire& operator=(const FaultyWire&) = delete;

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  VdeSwitch& left() { return left_; }
  VdeSwitch& right() { return right_; }
  pid_t filter_pid() const { return filter_ ? filter_->pid() : -1; }

 private:
  VdeSwitch left_, right_;
  std::unique_ptr<Process> filter_;
  std::string failure_;
};

}  // namespace vdetest
