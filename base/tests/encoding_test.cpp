#include "base/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/wipe.h"

namespace nivra::base {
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

TEST(Hex, LowerCaseHighDigitFirst) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex(bytes), "000fa0ff");
  EXPECT_EQ(hex({}), "");
}

TEST(Wipe, ClearsEveryByteAndKeepsTheSize) {
  std::string secret = "hunter2";
  wipe(secret);
  EXPECT_EQ(secret, std::string(7, '\0'));
  std::vector<uint32_t> words = {1, 2, 3};
  wipe(words);
  EXPECT_EQ(words, (std::vector<uint32_t>{0, 0, 0}));
}

TEST(JsonText, CompactAndLenientWithBadUtf8) {
  EXPECT_EQ(json_text({{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
  EXPECT_EQ(json_text(std::string("a\xff"
                                  "b")),
            "\"a\xef\xbf\xbd"
            "b\"");
}

}  // namespace
}  // namespace nivra::base
