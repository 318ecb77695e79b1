// The meeting point as a process: it stops cleanly on SIGTERM with a long poll open, and
// refuses a bad command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include "remote/signal.h"
#include "tools/meeting-point/fixture.h"

namespace {

TEST(MeetingPointProcess, StopsCleanlyWithALongPollOpen) {
  std::string error;
  auto mp = meeting_point::Process::start({}, &error);
  ASSERT_TRUE(mp) << error;
  remote::SignalOptions o;
  o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto signal = remote::Signal::create(mp->base(), *sync_proto::DeviceKeys::generate(), o);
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

TEST(MeetingPointProcess, RefusesABadCommandLine) {
  std::string error;
  EXPECT_FALSE(meeting_point::Process::start({"--listen", "nowhere"}, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
