#pragma once
// A CommandRunner for tests: records every argument vector and answers
// from a table of results (success with no output by default).

#include <map>
#include <mutex>
#include <vector>

#include "plugins/tavrel/command_runner.h"

namespace tavrel::testing {

class RecordingRunner : public CommandRunner {
 public:
  CommandResult run(const CommandLine& argv) override {
    std::lock_guard lock(mutex_);
    commands_.push_back(argv);
    auto it = results_.find(commandText(argv));
    if (it != results_.end()) return it->second;
    CommandResult ok;
    ok.started = true;
    ok.exit_status = 0;
    return ok;
  }
  // The result of every later run of exactly `command` ("tc qdisc ls dev eth0").
  void answer(const std::string& command, CommandResult result) {
    std::lock_guard lock(mutex_);
    results_[command] = std::move(result);
  }
  std::vector<CommandLine> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    commands_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CommandLine> commands_;
  std::map<std::string, CommandResult> results_;
};

inline CommandResult exited(int status, std::string first_line = {}) {
  CommandResult r;
  r.started = true;
  r.exit_status = status;
  r.first_line = std::move(first_line);
  return r;
}

}  // namespace tavrel::testing
