// What bench_session (X11) and bench_wayland_session share, so that their figures are taken
// the same way on both desktops: the painter child process, the browser viewer connected to
// this side over loopback, the session engine running on that connection, and the CPU, still
// screen, changing region and change-to-pixel measurements.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "remote-host/lib.h"
#include "remote/peer.h"
#include "remote/video.h"
#include "rt/rt.h"
#include "tests/e2e/bench_measure.h"
#include "tests/e2e/viewer_process.h"

extern char** environ;

namespace nivra::e2e::bench {

using namespace std::chrono_literals;

// A child process; ends it on request and gives its CPU seconds.
class Child {
 public:
  // `with_stdin`: the child reads a pipe that stop() closes (the painter); otherwise stop()
  // sends SIGINT. Its standard output goes to `out`.
  Child(std::vector<std::string> args, bool with_stdin, const std::string& out = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (with_stdin && pipe2(fds, O_CLOEXEC) == 0)
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[0] >= 0) ::close(fds[0]);
    pipe_ = fds[1];
  }
  ~Child() { (void)stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool ok() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Ends the child and gives the CPU seconds it used.
  double stop() {
    if (pipe_ >= 0) {
      ::close(pipe_);
      pipe_ = -1;
    } else if (pid_ > 0) {
      kill(pid_, SIGINT);
    }
    if (pid_ <= 0) return 0;
    int status = 0;
    rusage u{};
    auto end = Clock::now() + 5s;
    while (wait4(pid_, &status, WNOHANG, &u) == 0) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        wait4(pid_, &status, 0, &u);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
};

// The painter program's loop: `frame` 30 times a second until standard input closes.
inline int paint_until_stdin_closes(const std::function<void()>& frame) {
  std::atomic<bool> done{false};
  std::thread watch([&] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    done = true;
  });
  auto next = Clock::now();
  while (!done) {
    frame();
    next += 33ms;
    std::this_thread::sleep_until(next);
  }
  watch.join();
  return 0;
}

// The browser viewer, connected to this side: its data channel and the video track to it.
struct Viewer {
  ViewerProcess process;
  std::shared_ptr<remote::Channel> channel;
  std::shared_ptr<remote::VideoOut> video;

  // The viewer offers, this side answers and the channel opens; an error text, or empty.
  std::string connect() {
    std::string e = process.start({"--video=h264"});
    if (!e.empty()) return e;
    auto offer = process.next_of("offer", 30s);
    if (!offer) return "the viewer made no offer";
    remote::PeerOptions options;
    options.bind = {"0.0.0.0:0"};
    options.timeout = 15s;
    auto answered =
        rt::spawn([&] { return remote::answer_offer(options, (*offer)["offer"].dump()); }).join();
    if (!answered || !*answered) return "no answer";
    process.send({{"type", "answer"}, {"answer", nlohmann::json::parse((*answered)->answer)}});
    video = (*answered)->video;
    auto ch = rt::spawn([p = std::move((*answered)->peer)]() mutable {
                return remote::PendingPeer::connect(std::move(p));
              }).join();
    if (!ch || !*ch) return "no channel";
    channel = **ch;
    if (!process.next_of("open", 20s)) return "the channel did not open";
    return {};
  }
  nlohmann::json stats() {
    process.send({{"type", "stats"}});
    auto s = process.next_of("stats", 10s);
    return s ? *s : nlohmann::json::object();
  }
  void close_channel() {
    auto c = channel;
    (void)rt::spawn([c] { c->close(); }).join();
  }
};

// The session engine running on the viewer's connection, with control, until stop().
struct Engine {
  explicit Engine(Viewer& viewer)
      : session(remote_host::Session::new_([](remote_host::HostEvent) {})),
        loop(rt::spawn([s = session, c = viewer.channel, v = viewer.video, st = stop_flag] {
          return remote_host::run(s, c, v, st, true);
        })) {}
  ~Engine() { stop(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void stop() {
    if (!loop.valid()) return;
    stop_flag->store(true);
    (void)loop.join();
    loop = {};
  }

  remote_host::StopFlag stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<remote_host::Session> session;
  rt::Task<std::string> loop;
};

// CPU of this process and of the display server (the X server or the compositor), in cores.
struct Cpu {
  double host = 0, server = 0;
};
inline Cpu measure(pid_t server, Clock::duration d) {
  double h0 = cpu_self(), s0 = cpu_of(server);
  auto t0 = Clock::now();
  std::this_thread::sleep_until(t0 + d);
  double t = secs(Clock::now() - t0);
  return {(cpu_self() - h0) / t, (cpu_of(server) - s0) / t};
}

// The still screen for 20 s: CPU and the bits per second the viewer received. `server_name`
// names the display server in the figures.
inline void still_screen(Viewer& viewer, pid_t server, const char* server_name) {
  double b0 = viewer.stats().value("bytesReceived", 0.0);
  auto t0 = Clock::now();
  Cpu still = measure(server, 20s);
  double bits = (viewer.stats().value("bytesReceived", 0.0) - b0) * 8 / secs(Clock::now() - t0);
  std::printf("still screen 20 s: host %.3f cores, %s %.3f cores, %.0f bit/s received\n",
              still.host, server_name, still.server, bits);
}

// The painter `self` changing a 400x300 region: CPU over 10 s after `settle`.
inline void region_changing(const std::string& self, pid_t server, const char* server_name,
                            Clock::duration settle) {
  Child painter({self, "--paint=region"}, true);
  std::this_thread::sleep_for(settle);
  Cpu region = measure(server, 10s);
  std::printf("400x300 region changing: host %.3f cores, %s %.3f cores\n", region.host, server_name,
              region.server);
}

// "`what`: p50 .. ms, p99 .. ms (`n` `unit`)".
inline void print_latency(const std::string& what, const std::vector<double>& ms,
                          const char* unit) {
  std::printf("%s: p50 %.1f ms, p99 %.1f ms (%zu %s)\n", what.c_str(), percentile(ms, 0.5),
              percentile(ms, 0.99), ms.size(), unit);
}

// Milliseconds from each of `changes` changes of a square on the screen to the same pixel in
// the viewer's decoded picture, which the viewer `v` already watches (both clocks are this
// computer's wall clock). `show` makes the square bright or dark and returns once the display
// server has the change.
inline std::vector<double> change_to_pixel(ViewerProcess& v,
                                           const std::function<void(bool bright)>& show,
                                           int changes = 40) {
  std::vector<double> ms;
  bool bright = false;
  for (int i = 0; i < changes; ++i) {
    bright = !bright;
    show(bright);
    double changed = std::chrono::duration<double, std::milli>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto seen = v.next_of("pixel", 2s);
    if (seen && (*seen)["bright"] == bright) ms.push_back((*seen)["at"].get<double>() - changed);
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + (i * 37) % 150));
  }
  return ms;
}

}  // namespace nivra::e2e::bench
