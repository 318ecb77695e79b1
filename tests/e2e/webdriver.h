// WebKitWebDriver as a child process of a test, and a small client of its W3C WebDriver
// protocol on loopback: one session that starts the application under automation.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nivra::e2e {

// A TCP port on loopback that nothing listens on right now.
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class WebDriver {
 public:
  WebDriver() = default;
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;
  ~WebDriver() { stop(); }

  // Starts WebKitWebDriver on a free loopback port (`port` first, when given); an error text,
  // or empty. A port that another program takes meanwhile is given up for another.
  std::string start(uint16_t port = 0) {
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      why = start_on(attempt == 0 && port != 0 ? port : free_port());
      if (why.empty() || pid_ < 0) return why;
      stop();
    }
    return why;
  }

  // Starts the program with its arguments under automation; an error text, or empty.
  std::string new_session(const std::string& binary, const std::vector<std::string>& args) {
    nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto r = request("POST", "/session", caps.dump(), kSessionLimit);
    if (!r || !(*r)["value"].contains("sessionId")) return "no session: " + (r ? r->dump() : "");
    session_ = (*r)["value"]["sessionId"];
    return {};
  }

  void delete_session() {
    if (!session_.empty()) (void)request("DELETE", "/session/" + session_, "", kEndLimit);
    session_.clear();
  }

  // Runs a script in the page; its value (null on error).
  nlohmann::json script(const std::string& body, nlohmann::json args = nlohmann::json::array()) {
    return value("/execute/sync", {{"script", body}, {"args", args}});
  }
  // Runs a script whose last argument is its completion callback.
  nlohmann::json async_script(const std::string& body,
                              nlohmann::json args = nlohmann::json::array()) {
    return value("/execute/async", {{"script", body}, {"args", args}});
  }
  // Polls the script until it gives something truthy or `limit` passes.
  nlohmann::json wait_for(const std::string& body, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto v = script(body);
      bool truthy = !v.is_null() && v != false && v != "" && v != 0;
      if (truthy || std::chrono::steady_clock::now() > end) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Clicks the first element found by the XPath; false when there is none.
  bool click_xpath(const std::string& xpath) {
    auto found = value("/element", {{"using", "xpath"}, {"value", xpath}});
    if (!found.is_object() || found.empty()) return false;
    std::string id = found.begin().value();
    auto r = request("POST", "/session/" + session_ + "/element/" + id + "/click", "{}");
    return r && (*r)["value"].is_null();
  }
  // The handles of the windows under automation, and switching between them.
  std::vector<std::string> window_handles() {
    auto r = request("GET", "/session/" + session_ + "/window/handles", "");
    std::vector<std::string> out;
    if (r && (*r)["value"].is_array())
      for (auto& h : (*r)["value"]) out.push_back(h.get<std::string>());
    return out;
  }
  std::string current_window() {
    auto r = request("GET", "/session/" + session_ + "/window", "");
    return r && (*r)["value"].is_string() ? (*r)["value"].get<std::string>() : std::string();
  }
  bool switch_to(const std::string& handle) {
    auto r = request("POST", "/session/" + session_ + "/window",
                     nlohmann::json{{"handle", handle}}.dump());
    return r && (*r)["value"].is_null();
  }

  // Ends the session, then the driver: asked to stop, then killed if it has not within
  // kEndLimit.
  void stop() {
    delete_session();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto end = std::chrono::steady_clock::now() + kEndLimit;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_ = -1;
    }
  }

  // The most any one call waits for the driver's answer. Starting the application under
  // automation and scripts that wait on it are the slow ones; ending a session whose
  // application is gone or hung must not hold the test.
  static constexpr std::chrono::milliseconds kProbeLimit{2000};
  static constexpr std::chrono::milliseconds kCallLimit{45000};
  static constexpr std::chrono::milliseconds kSessionLimit{60000};
  static constexpr std::chrono::milliseconds kEndLimit{5000};

 private:
  nlohmann::json value(const std::string& path, const nlohmann::json& body) {
    auto r = request("POST", "/session/" + session_ + path, body.dump());
    if (!r || !r->contains("value")) return nullptr;
    const auto& v = (*r)["value"];
    if (v.is_object() && v.contains("error")) return nullptr;
    return v;
  }

  std::string start_on(uint16_t port) {
    port_ = port;
    std::string program = "WebKitWebDriver";
    std::string port_arg = "--port=" + std::to_string(port);
    std::string host_arg = "--host=127.0.0.1";
    char* argv[] = {program.data(), port_arg.data(), host_arg.data(), nullptr};
    if (posix_spawnp(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return "WebKitWebDriver could not be started (Debian package webkit2gtk-driver)";
    }
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;  // gone: nothing to stop, yet worth another try
        return "WebKitWebDriver ended at once (port " + std::to_string(port) + " taken?)";
      }
      // The answer must come from this driver, not from another program on the port.
      if (request("GET", "/status", "", kProbeLimit) && listens_on(pid_, port)) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "WebKitWebDriver did not answer";
  }

  // Whether the process `pid` holds the listening TCP socket of 127.0.0.1:`port`.
  static bool listens_on(pid_t pid, uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::string inode;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state, skip;
      fields >> slot >> address >> remote >> state;
      if (address != local || state != "0A") continue;  // 0A: listening
      for (int i = 0; i < 5; ++i) fields >> skip;       // queues, timers, retransmits, uid, timeout
      fields >> inode;
    }
    if (inode.empty()) return false;
    const std::string socket = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      if (std::filesystem::read_symlink(fd.path(), ec).string() == socket) return true;
    }
    return false;
  }

  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  std::optional<nlohmann::json> request(const std::string& method, const std::string& path,
                                        const std::string& body,
                                        std::chrono::milliseconds limit = kCallLimit) {
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    std::string out;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method != "GET") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(limit, kProbeLimit).count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::nullopt;
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string session_;
};

}  // namespace nivra::e2e
