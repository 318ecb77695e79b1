// A window shell without windows, for tests of the application's logic: it records what it is
// asked to do (windows, events, exits) and runs posted work at once on the calling thread.
// Every piece of its state is behind its lock: work under test may still run on runtime
// threads while the test reads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
  Result<Unit, Error> build_window(const WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    built_.push_back(spec);
    windows_.insert(spec.label);
    return Unit{};
  }
  Result<Unit, Error> close_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(label);
    windows_.erase(label);
    return Unit{};
  }
  Result<Unit, Error> unminimize(const std::string& l) override { return note("unminimize", l); }
  Result<Unit, Error> show(const std::string& l) override { return note("show", l); }
  Result<Unit, Error> focus(const std::string& l) override { return note("focus", l); }
  Result<Unit, Error> request_attention(const std::string& l) override {
    return note("attention", l);
  }
  void start_drag(const std::string&) override {}
  Result<std::optional<Monitor>, Error> primary_monitor() override {
    std::lock_guard lock(mutex_);
    return monitor_;
  }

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
    exits_.push_back(code);
  }
  // Runs the hook set with on_restart (on the calling thread), then counts the call.
  Error restart() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = on_restart_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    ++restarts_;
    return "restart is not available here";
  }
  // Answers the files set with set_picked; while picks are held, the panel stays open until
  // they are let go or it is closed through `close_when`.
  Result<std::vector<std::filesystem::path>, Error> pick_files(
      const std::string& title, std::shared_ptr<const std::atomic<bool>> close_when) override {
    std::unique_lock lock(mutex_);
    if (close_when && close_when->load()) return std::vector<std::filesystem::path>{};
    pick_titles_.push_back(title);
    ++picks_open_;
    for (;;) {
      if (close_when && close_when->load()) {
        --picks_open_;
        return std::vector<std::filesystem::path>{};
      }
      if (!hold_picks_) break;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock.lock();
    }
    --picks_open_;
    return picked_;
  }
  Result<std::filesystem::path, Error> data_dir() const override { return data_; }
  Result<std::filesystem::path, Error> resource_dir() const override { return data_; }
  Result<int, Error> run(ShellHandlers) override { return 0; }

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
    return exits_;
  }
  int restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  void on_restart(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_restart_ = std::move(hook);
  }
  void clear_exits() {
    std::lock_guard lock(mutex_);
    exits_.clear();
  }
  void add_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.insert(label);
  }

  // The windows built and closed so far, in order.
  std::vector<WindowSpec> built() {
    std::lock_guard lock(mutex_);
    return built_;
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // What primary_monitor() and pick_files() answer from now on.
  void set_monitor(std::optional<Monitor> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = monitor;
  }
  void set_picked(std::vector<std::filesystem::path> picked) {
    std::lock_guard lock(mutex_);
    picked_ = std::move(picked);
  }
  // Keeps every panel open (true) until let go (false) or closed by its caller.
  void hold_picks(bool hold) {
    std::lock_guard lock(mutex_);
    hold_picks_ = hold;
  }
  // Panels open now, and the titles of every panel shown so far.
  int picks_open() {
    std::lock_guard lock(mutex_);
    return picks_open_;
  }
  std::vector<std::string> pick_titles() {
    std::lock_guard lock(mutex_);
    return pick_titles_;
  }

 private:
  Result<Unit, Error> note(const char* what, const std::string& label) {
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
  std::optional<Monitor> monitor_ = Monitor{1920, 1080, 1};
  std::vector<std::filesystem::path> picked_;
  bool hold_picks_ = false;
  int picks_open_ = 0;
  int restarts_ = 0;
  std::function<void()> on_restart_;
  std::vector<std::string> pick_titles_;
  std::vector<WindowSpec> built_;
  std::vector<std::string> closed_;
  std::vector<int> exits_;
};

}  // namespace nivra::platform::fake
