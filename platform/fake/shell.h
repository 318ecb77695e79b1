// A window shell without windows, for tests of the application's logic: it records what it is
// asked to do (windows, events, exits) and runs posted work at once on the calling thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace nivra::platform::fake {

class Shell final : public platform::Shell {
 public:
  explicit Shell(std::filesystem::path data) : data_(std::move(data)) {}

  std::string version() const override { return "1.1.2"; }
  bool has_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows_.count(label) != 0;
  }
  Result<Unit, std::string> build_window(const WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    built.push_back(spec);
    windows_.insert(spec.label);
    return Unit{};
  }
  Result<Unit, std::string> close_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    closed.push_back(label);
    windows_.erase(label);
    return Unit{};
  }
  Result<Unit, std::string> unminimize(const std::string& l) override { return note("unminimize", l); }
  Result<Unit, std::string> show(const std::string& l) override { return note("show", l); }
  Result<Unit, std::string> focus(const std::string& l) override { return note("focus", l); }
  Result<Unit, std::string> request_attention(const std::string& l) override {
    return note("attention", l);
  }
  void start_drag(const std::string&) override {}
  Result<std::optional<Monitor>, std::string> primary_monitor() override { return monitor; }

  void emit(const std::string& event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  bool post(std::function<void()> work) override {
    std::lock_guard lock(post_mutex_);
    work();
    return true;
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits.push_back(code);
  }
  std::string restart() override { return "restart is not available here"; }
  Result<std::vector<std::filesystem::path>, std::string> pick_files() override { return picked; }
  Result<std::filesystem::path, std::string> data_dir() const override { return data_; }
  Result<std::filesystem::path, std::string> resource_dir() const override { return data_; }
  Result<int, std::string> run(ShellHandlers) override { return 0; }

  // What was emitted so far, in order.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads(const std::string& event) {
    std::vector<std::string> out;
    for (auto& [name, payload] : events())
      if (name == event) out.push_back(payload);
    return out;
  }
  std::vector<std::string> window_ops() {
    std::lock_guard lock(mutex_);
    return ops_;
  }
  std::vector<int> exit_codes() {
    std::lock_guard lock(mutex_);
    return exits;
  }
  void clear_exits() {
    std::lock_guard lock(mutex_);
    exits.clear();
  }
  void add_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.insert(label);
  }

  // Set by the test before use.
  std::optional<Monitor> monitor = Monitor{1920, 1080, 1};
  std::vector<std::filesystem::path> picked;
  // Recorded (read after the work under test has ended).
  std::vector<WindowSpec> built;
  std::vector<std::string> closed;
  std::vector<int> exits;  // read with exit_codes() while work may still run

 private:
  Result<Unit, std::string> note(const char* what, const std::string& label) {
    std::lock_guard lock(mutex_);
    if (!windows_.count(label)) return fail("no window named " + label);
    ops_.push_back(std::string(what) + " " + label);
    return Unit{};
  }

  std::filesystem::path data_;
  std::recursive_mutex post_mutex_;
  std::mutex mutex_;
  std::set<std::string> windows_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> ops_;
};

}  // namespace nivra::platform::fake
