// The shared transfer policy on a real libcurl handle against a server on 127.0.0.1.
#include "platform/http/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace nivra::platform::http {
namespace {

using namespace std::chrono_literals;

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100, 'x'), "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/small");
    });
    // A body that comes a little at a time, for up to 30 s.
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= 3000 || stopping_) return false;
                                         std::this_thread::sleep_for(10ms);
                                         sink.write("x", 1);
                                         return true;
                                       });
    });
    // Headers, then nothing for up to 30 s.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        for (int i = 0; i < 3000 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
        return false;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  struct Outcome {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    int sockets = 0;
    bool close_on_exec = true;  // of every socket opened
    std::chrono::steady_clock::duration took{};
  };

  // One GET of `path` under the policy (a whole address when it has a scheme).
  Outcome get(const std::string& path, const Policy& policy) {
    global_init();
    Outcome out;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    CURL* e = easy.get();
    apply(e, policy);
    const std::string url = path.find("://") != std::string::npos
                                ? path
                                : "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
    // Every socket libcurl opens for the transfer is looked at as it is set up.
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &out);
    curl_easy_setopt(
        e, CURLOPT_SOCKOPTFUNCTION, +[](void* user, curl_socket_t s, curlsocktype) {
          auto* o = static_cast<Outcome*>(user);
          ++o->sockets;
          if ((fcntl(s, F_GETFD) & FD_CLOEXEC) == 0) o->close_on_exec = false;
          return static_cast<int>(CURL_SOCKOPT_OK);
        });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
          static_cast<std::string*>(user)->append(data, size * n);
          return size * n;
        });
    const auto started = std::chrono::steady_clock::now();
    out.code = curl_easy_perform(e);
    out.took = std::chrono::steady_clock::now() - started;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

TEST_F(Transfer, SocketsAreCloseOnExecAndOnlyHttpIsSpokenWithoutFollowingRedirects) {
  Outcome small = get("/small", Policy{});
  ASSERT_EQ(small.code, CURLE_OK) << curl_easy_strerror(small.code);
  EXPECT_EQ(small.body.size(), 100u);
  EXPECT_EQ(small.sockets, 1);
  EXPECT_TRUE(small.close_on_exec);

  Outcome moved = get("/moved", Policy{});
  EXPECT_EQ(moved.code, CURLE_OK);
  EXPECT_EQ(moved.status, 302);  // handed back, not followed

  for (const char* address : {"file:///etc/hostname", "ftp://127.0.0.1/x", "dict://127.0.0.1/x"}) {
    EXPECT_EQ(get(address, Policy{}).code, CURLE_UNSUPPORTED_PROTOCOL) << address;
  }
}

TEST_F(Transfer, AnAnnouncedBodyOverTheCapFailsBeforeItIsRead) {
  struct Case {
    uint64_t cap;
    CURLcode want;
  };
  for (const Case& c :
       {Case{0, CURLE_OK}, Case{100, CURLE_OK}, Case{99, CURLE_FILESIZE_EXCEEDED}}) {
    Policy p;
    p.max_body = c.cap;
    Outcome out = get("/small", p);
    EXPECT_EQ(out.code, c.want) << c.cap << ": " << curl_easy_strerror(out.code);
    if (c.want != CURLE_OK) {
      EXPECT_TRUE(out.body.empty()) << c.cap;
    }
  }
}

TEST_F(Transfer, ACancelledOrStalledTransferEndsLongBeforeItsTimeLimit) {
  std::atomic<int> asked{0};
  Policy cancel;
  cancel.cancelled = [&] { return ++asked > 5; };
  Outcome cancelled = get("/slow", cancel);
  EXPECT_EQ(cancelled.code, CURLE_ABORTED_BY_CALLBACK) << curl_easy_strerror(cancelled.code);
  EXPECT_LT(cancelled.body.size(), 3000u);
  EXPECT_LT(cancelled.took, 20s);

  Policy never;
  never.cancelled = [] { return false; };
  Outcome whole = get("/small", never);
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.body.size(), 100u);

  Policy floor;
  floor.low_speed_bytes = 1000;
  floor.low_speed_time = 1s;
  Outcome stalled = get("/stall", floor);
  EXPECT_EQ(stalled.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(stalled.code);
  EXPECT_LT(stalled.took, 20s);
}

TEST_F(Transfer, AGivenProxyChoiceIsUsedExactlyAndNoneLeavesItToTheEnvironment) {
  // A proxy in the environment that nothing listens on.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  Policy direct;
  direct.proxy = ProxyChoice{};
  Outcome exact = get("/small", direct);
  Outcome from_env = get("/small", Policy{});
  ::unsetenv("http_proxy");
  EXPECT_EQ(exact.code, CURLE_OK) << curl_easy_strerror(exact.code);
  EXPECT_EQ(from_env.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(from_env.code);
}

}  // namespace
}  // namespace nivra::platform::http
