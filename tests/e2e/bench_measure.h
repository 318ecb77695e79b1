// What the benchmark programs measure with: CPU seconds of this process and of others (from
// /proc), the process tree, and percentiles of a set of samples.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace nivra::e2e::bench {

using Clock = std::chrono::steady_clock;

inline double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User + system CPU seconds of this process so far.
inline double cpu_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One process from /proc: its parent, name and user + system CPU seconds so far.
struct ProcInfo {
  pid_t ppid = 0;
  std::string comm;
  double cpu = 0;
};

// The process `pid`; nothing when it is gone (or its stat does not read).
inline std::optional<ProcInfo> proc_info(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name is in parentheses and may hold spaces and parentheses of its own.
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > line.size())
    return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  if (f.size() < 13) return std::nullopt;
  return ProcInfo{
      static_cast<pid_t>(std::stol(f[1])), line.substr(open + 1, close - open - 1),
      (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

// User + system CPU seconds of the process `pid` so far; 0 when it is gone.
inline double cpu_of(pid_t pid) {
  auto p = proc_info(pid);
  return p ? p->cpu : 0.0;
}

// All processes there are now.
inline std::map<pid_t, ProcInfo> processes() {
  std::map<pid_t, ProcInfo> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    if (pid <= 0) continue;
    if (auto p = proc_info(pid)) out[pid] = std::move(*p);
  }
  return out;
}

// `root` and all its descendants in `all`.
inline std::vector<pid_t> tree_of(const std::map<pid_t, ProcInfo>& all, pid_t root) {
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, p] : all)
      if (p.ppid == out[i]) out.push_back(pid);
  return out;
}

// A child of this process named `comm`; -1 when there is none.
inline pid_t child_named(const std::string& comm) {
  for (const auto& [pid, p] : processes())
    if (p.ppid == getpid() && p.comm == comm) return pid;
  return -1;
}

// The first descendant of this process named `comm`; -1 when there is none.
inline pid_t descendant_named(const std::string& comm) {
  auto all = processes();
  for (pid_t pid : tree_of(all, getpid()))
    if (all[pid].comm == comm) return pid;
  return -1;
}

// The sample at fraction `p` of the sorted samples (0 when there are none).
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace nivra::e2e::bench
