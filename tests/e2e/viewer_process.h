// The browser viewer (tests/e2e/viewer.js) as a child process of a test: one JSON object per
// line on its standard input and output; its standard error goes to the test's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nivra::e2e {

class ViewerProcess {
 public:
  ViewerProcess() = default;
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;
  ~ViewerProcess() { stop(); }

  // Starts `node viewer.js args...`; an error text, or empty on success.
  std::string start(const std::vector<std::string>& args) {
    std::filesystem::path dir = viewer_dir();
    if (!std::filesystem::exists(dir / "node_modules" / "playwright-core")) {
      return "the viewer's npm packages are missing: run npm ci in " + dir.string();
    }
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = (dir / "viewer.js").string();
    std::vector<std::string> argv_s{"node", script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return "node could not be started";
    }
    return {};
  }

  // Where viewer.js is: the folder this file was built from (NIVRA_E2E_DIR, set by the build),
  // else $NIVRA_SOURCE_DIR/tests/e2e.
  static std::filesystem::path viewer_dir() {
#ifdef NIVRA_E2E_DIR
    return std::filesystem::path(NIVRA_E2E_DIR);
#else
    const char* src = std::getenv("NIVRA_SOURCE_DIR");
    return std::filesystem::path(src != nullptr ? src : ".") / "tests" / "e2e";
#endif
  }

  bool send(const nlohmann::json& msg) {
    std::string line = msg.dump() + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(to_child_, p, left);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line as JSON, none when the limit passes or the viewer has gone.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        return j;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
      pollfd pfd{from_child_, POLLIN, 0};
      int r = poll(&pfd, 1, static_cast<int>(left.count()));
      if (r <= 0) continue;
      char chunk[65536];
      ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n <= 0) {
        close(from_child_);
        from_child_ = -1;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next message of the given type; other messages are kept aside in `skipped`.
  std::optional<nlohmann::json> next_of(const std::string& type, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = next(left);
      if (!m) return std::nullopt;
      if ((*m).value("type", "") == type) return m;
      skipped.push_back(*m);
    }
  }

  // Asks the viewer to quit and waits for it; ends it after a few seconds.
  void stop() {
    if (pid_ <= 0) return;
    send({{"type", "quit"}});
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
    if (from_child_ >= 0) close(from_child_);
    from_child_ = -1;
  }

  std::vector<nlohmann::json> skipped;

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

}  // namespace nivra::e2e
