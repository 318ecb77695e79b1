// The meeting point's calls apart from the sockets: messages handed to a poll's answer that
// did not go out are queued again, in order, for the next poll.
#include "tools/meeting-point/service.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "tools/meeting-point/client.h"

namespace {

using nivra::meeting_point::Answer;
using nivra::meeting_point::Service;
using nivra::sync_proto::DeviceKeys;

constexpr size_t kMaxBody = 10 * 1024 * 1024;

class Calls : public ::testing::Test {
 protected:
  // Reads one signed request and hands it to the service as request `id`.
  std::optional<Answer> call(uint64_t id, std::string_view method, std::string_view target,
                             std::string_view body = {}) {
    nivra::meeting_point::http::Reader reader(kMaxBody);
    std::string bytes = nivra::meeting_point::signed_request(keys_, method, target, body);
    EXPECT_EQ(reader.read(bytes), nivra::meeting_point::http::Reader::Step::Request);
    return service_.handle(id, reader.take());
  }
  std::optional<Answer> poll(uint64_t id, int wait) {
    return call(id, "GET", "/v1/rc/inbox?wait=" + std::to_string(wait));
  }
  // A message to the keys' own inbox, and the answer to it.
  Answer try_send(uint64_t id, const std::string& sealed) {
    auto a =
        call(id, "POST", "/v1/rc/send",
             R"({"to":")" + nivra::base::b64(keys_.sign_pk()) + R"(","body":")" + sealed + R"("})");
    return a.value_or(Answer{0, "no answer"});
  }
  void send(uint64_t id, const std::string& sealed) {
    const Answer a = try_send(id, sealed);
    ASSERT_EQ(a.status, 200u) << a.body;
  }

  DeviceKeys keys_ = *DeviceKeys::generate();
  Service service_{false};
};

const std::string kFirst = "AAAA";
const std::string kSecond = "BBBB";

std::string messages(const std::string& a, const std::string& b = {}) {
  return R"({"messages":[")" + a + (b.empty() ? "" : R"(",")" + b) + R"("]})";
}

TEST_F(Calls, AnAnswerThatDidNotGoOutIsQueuedAgainBeforeLaterMessages) {
  ASSERT_FALSE(poll(1, 30));  // waits
  send(2, kFirst);
  auto ready = service_.ready(Service::Clock::now());
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].first, 1u);
  EXPECT_EQ(ready[0].second.body, messages(kFirst));
  EXPECT_TRUE(ready[0].second.holds_messages);

  // Its connection failed; a message comes after.
  service_.undelivered(1);
  send(3, kSecond);
  auto again = poll(4, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, messages(kFirst, kSecond));

  // Written whole: gone for good.
  service_.delivered(4);
  service_.undelivered(4);  // too late: nothing comes back
  auto empty = poll(5, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, R"({"messages":[]})");
  EXPECT_FALSE(empty->holds_messages);
}

TEST_F(Calls, MessagesQueuedAgainWakeAPollThatWaits) {
  send(1, kFirst);
  auto taken = poll(2, 30);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->body, messages(kFirst));
  ASSERT_FALSE(poll(3, 30));  // nothing left: waits
  service_.undelivered(2);
  auto ready = service_.ready(Service::Clock::now());
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].first, 3u);
  EXPECT_EQ(ready[0].second.body, messages(kFirst));
}

TEST_F(Calls, MessagesInAnAnswerNotYetWrittenStillCount) {
  // One sender's 64 messages fill its share of the inbox; a poll takes them all.
  for (uint64_t id = 1; id <= 64; ++id) send(id, kFirst);
  auto taken = poll(100, 0);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->holds_messages);
  // Until the answer is written whole its messages hold their place.
  const Answer refused = try_send(101, kSecond);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, R"({"error":"too many waiting messages from this sender"})");
  service_.delivered(100);
  send(102, kSecond);
}

}  // namespace
