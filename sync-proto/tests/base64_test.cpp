#include "sync-proto/base64.h"

#include <gtest/gtest.h>

namespace sync_proto {
namespace {

TEST(Base64, RoundTripsAndAcceptsOnlyTheCanonicalForm) {
  const std::string bytes = "\x00\xff\x10hello";
  EXPECT_EQ(b64(std::string_view("")), "");
  EXPECT_EQ(b64(std::string_view("a")), "YQ==");
  auto back = unb64(b64(bytes));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
  EXPECT_TRUE(unb64("")->empty());

  const char* refused[] = {"YQ",   "YQ=",  "YR==",   "YQ==YQ==", "Y Q==", "YQ==\n",
                           "-_8=", "====", "YWJj\n", "YW=j",     "Y==="};
  for (const char* text : refused) EXPECT_FALSE(unb64(text).has_value()) << text;
}

}  // namespace
}  // namespace sync_proto
