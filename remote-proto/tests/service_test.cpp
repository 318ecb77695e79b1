#include "remote-proto/service.h"

#include <gtest/gtest.h>

namespace nivra::remote_proto {
namespace {

TEST(ServiceRequests, CompactWithFieldsInOrder) {
  EXPECT_EQ((RegisterReq{"S", "X", "salt"}.write()),
            R"({"sign_pk":"S","seal_pk":"X","salt":"salt"})");
  EXPECT_EQ((SendReq{"T", "B+/="}.write()), R"({"to":"T","body":"B+/="})");
  EXPECT_EQ((SessionBeatReq{"s\"1\\", ""}.write()), R"({"session":"s\"1\\","path":""})");
  EXPECT_EQ((SessionEndReq{"s\n"}.write()), R"({"session":"s\n"})");
}

TEST(ServiceReplies, RegisterAndApiError) {
  auto r = RegisterResp::read(" {\"extra\":[1],\"id\":\"123456789\"}\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->id, "123456789");

  struct Case {
    const char* body;
    const char* error;  // nullptr: any fault text
  };
  const Case faults[] = {
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 19"},
      {"{\n  \"ID\": \"1\"\n}\n", "missing field `id` at line 3 column 1"},
      {R"(["1"])", "invalid type: sequence, expected struct RegisterResp at line 1 column 5"},
      {R"({"id":"1"} x)", nullptr},
      {R"({"id":"1"}{})", nullptr},
      {"", nullptr},
  };
  for (const Case& c : faults) {
    auto bad = RegisterResp::read(c.body);
    ASSERT_FALSE(bad.ok()) << c.body;
    if (c.error) {
      EXPECT_EQ(bad.error(), c.error);
    }
  }

  auto e = ApiError::read(R"({"error":"no such device","code":4})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->error, "no such device");
  EXPECT_EQ(ApiError::read(R"({"message":"x"})").error(),
            "missing field `error` at line 1 column 15");
  EXPECT_FALSE(ApiError::read("<html>bad gateway</html>").ok());
}

TEST(ServiceReplies, Inbox) {
  auto r = InboxResp::read(R"({"messages":["a","b","a"]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->messages, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(InboxResp::read(R"({"messages":[]})")->messages.empty());
  EXPECT_EQ(InboxResp::read(R"({"messages":["a",1]})").error(),
            "invalid type: integer `1`, expected a string at line 1 column 20");
  EXPECT_EQ(InboxResp::read(R"({"messages":null})").error(),
            "invalid type: null, expected a sequence at line 1 column 17");
  EXPECT_FALSE(InboxResp::read(R"({})").ok());
}

TEST(ServiceReplies, SessionBeat) {
  auto r = SessionBeatResp::read(
      R"({"stop":true,"reason":"time is up","direct_left":-1,"relay_left":7})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->stop);
  EXPECT_EQ(r->reason, "time is up");
  EXPECT_EQ(r->direct_left, -1);
  EXPECT_EQ(r->relay_left, 7);

  auto no_reason = SessionBeatResp::read(R"({"stop":false,"direct_left":0,"relay_left":0})");
  ASSERT_TRUE(no_reason.ok());
  EXPECT_EQ(no_reason->reason, "");
  EXPECT_FALSE(no_reason->stop);

  const char* faults[] = {
      R"({"stop":false,"relay_left":0})",
      R"({"stop":false,"direct_left":0})",
      R"({"direct_left":0,"relay_left":0})",
      R"({"stop":"no","direct_left":0,"relay_left":0})",
      R"({"stop":false,"reason":null,"direct_left":0,"relay_left":0})",
      R"({"stop":false,"direct_left":1.5,"relay_left":0})",
      R"({"stop":false,"direct_left":9223372036854775808,"relay_left":0})",
      R"({"stop":false,"stop":true,"direct_left":0,"relay_left":0})",
  };
  for (const char* body : faults) EXPECT_FALSE(SessionBeatResp::read(body).ok()) << body;
  EXPECT_EQ(SessionBeatResp::read(R"({"stop":false,"direct_left":0})").error(),
            "missing field `relay_left` at line 1 column 30");
}

TEST(ServiceReplies, AnyValueForSend) {
  EXPECT_TRUE(read_any_reply("null").ok());
  EXPECT_TRUE(read_any_reply(" {\"ok\":true} ").ok());
  EXPECT_FALSE(read_any_reply("").ok());
  EXPECT_FALSE(read_any_reply("ok").ok());
  EXPECT_FALSE(read_any_reply("{} {}").ok());
}

}  // namespace
}  // namespace nivra::remote_proto
