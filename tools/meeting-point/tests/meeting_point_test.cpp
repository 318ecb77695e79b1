// The meeting point as a process: it stops cleanly on SIGTERM with a long poll open, ends
// long polls by their deadline or by a send while clients on several threads use it, and
// refuses a bad command line or an address it cannot listen on, saying why.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "remote/signal.h"
#include "tools/meeting-point/client.h"
#include "tools/meeting-point/fixture.h"

namespace {

struct Finished {
  int status = -1;
  std::string err;
};

// Runs the program to its end with the arguments; what it writes to standard error comes back.
Finished run(std::vector<std::string> args) {
  Finished out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  pid_t pid = 0;
  const int rc = nivra::meeting_point::spawn_program(std::move(args), STDERR_FILENO, fds[1], &pid);
  close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      out.err.append(buf, static_cast<size_t>(n));
    waitpid(pid, &out.status, 0);
  }
  close(fds[0]);
  return out;
}

TEST(MeetingPointProcess, StopsCleanlyWithALongPollOpen) {
  std::string error;
  auto mp = nivra::meeting_point::Process::start({}, &error);
  ASSERT_TRUE(mp) << error;
  nivra::remote::SignalOptions o;
  o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto signal =
      nivra::remote::Signal::create(mp->base(), *nivra::sync_proto::DeviceKeys::generate(), o);
  ASSERT_TRUE(signal.ok());
  auto poll = std::async(std::launch::async, [&] { return (*signal)->inbox(30); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  int status = mp->stop();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  // The open poll was answered (empty) or cut; either way it returned.
  auto r = poll.get();
  if (r.ok()) {
    EXPECT_TRUE(r->empty());
  }
}

TEST(MeetingPointProcess, LongPollsEndByTheirDeadlineOrByASendFromAnyThread) {
  // Polls are resumed by the timer when their wait runs out and by the server thread when a
  // message comes; here both happen at once, from clients on several threads.
  std::string error;
  auto mp = nivra::meeting_point::Process::start({}, &error);
  ASSERT_TRUE(mp) << error;
  constexpr int kClients = 8;
  std::vector<std::future<std::string>> results;
  std::vector<nivra::sync_proto::DeviceKeys> keys;
  for (int i = 0; i < kClients; ++i) keys.push_back(*nivra::sync_proto::DeviceKeys::generate());
  const std::string sealed = nivra::base::b64(std::string(48, '\x5a'));
  for (int i = 0; i < kClients; ++i) {
    results.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      for (int round = 0; round < 4; ++round) {
        // Even clients wait for a message another client sends them; odd ones time out.
        auto poll = nivra::meeting_point::Connection::open(mp->port());
        if (!poll) return "no connection";
        const bool woken = i % 2 == 0;
        poll->write(nivra::meeting_point::signed_request(
            keys[i], "GET", woken ? "/v1/rc/inbox?wait=20" : "/v1/rc/inbox?wait=1"));
        if (woken) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          const std::string body = R"({"to":")" + nivra::base::b64(keys[i].sign_pk()) +
                                   R"(","body":")" + sealed + R"("})";
          auto sent = nivra::meeting_point::request_once(
              mp->port(), nivra::meeting_point::signed_request(keys[(i + 1) % kClients], "POST",
                                                               "/v1/rc/send", body));
          if (!sent || sent->status != 200) return "send refused";
        }
        auto got = poll->read(std::chrono::seconds(10));
        if (!got || got->status != 200) return "no reply";
        const bool has_message = got->body != R"({"messages":[]})";
        if (has_message != woken) return "unexpected reply " + got->body;
      }
      return "";
    }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "");
}

TEST(MeetingPointProcess, RefusesABadCommandLine) {
  std::string error;
  EXPECT_FALSE(nivra::meeting_point::Process::start({"--listen", "nowhere"}, &error));
  EXPECT_FALSE(error.empty());
}

TEST(MeetingPointProcess, SaysWhyItCannotListen) {
  // A port that another socket listens on.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string listen;
    std::string why;
  };
  // 192.0.2.1 is kept for documentation: no computer has it.
  for (const Case& c : {Case{in_use, "the address is in use"},
                        Case{"192.0.2.1:0", "the address is not one of this computer's"}}) {
    const Finished r = run({"--listen", c.listen});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << c.listen << ": " << r.status;
    EXPECT_NE(r.err.find("cannot listen on " + c.listen + ": " + c.why), std::string::npos)
        << r.err;
  }
  ::close(taken);
}

}  // namespace
