// Several threads calling one Signal at once against the local meeting point: the shared
// agent (connection cache, DNS, TLS sessions under the share locks) and the inbox's nonce
// map.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "remote/signal.h"
#include "tools/meeting-point/fixture.h"

namespace nivra::remote {
namespace {

TEST(SignalThreads, ConcurrentCallsOnOneSignal) {
  std::string error;
  auto mp = meeting_point::Process::start({}, &error);
  ASSERT_TRUE(mp) << error;
  SignalOptions o;
  o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  sync_proto::DeviceKeys keys = *sync_proto::DeviceKeys::generate();
  auto created = Signal::create(mp->base(), keys, o);
  ASSERT_TRUE(created.ok());
  std::shared_ptr<Signal> signal = *created;

  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::atomic<size_t> received{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (!signal->session_beat(std::string("s").append(std::to_string(t)), "").ok()) ++failures;
        if (!signal->send(keys.sign_pk(), keys.seal_pk(), "offer", nlohmann::json{{"i", i}}).ok()) {
          ++failures;
        }
        auto inbox = signal->inbox(0);
        if (!inbox.ok()) {
          ++failures;
        } else {
          received += inbox->size();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Each message is accepted once, by whichever thread polled it.
  auto rest = signal->inbox(0);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(received.load() + rest->size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace nivra::remote
