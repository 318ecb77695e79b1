// Clipboard text as it crosses between programs: UTF-8 as programs offer it, malformed or not,
// and Latin-1 (the STRING type) both ways.
#include "platform/common/clipboard_data.h"

#include <gtest/gtest.h>

#include <string>

namespace nivra::platform {
namespace {

TEST(ClipboardText, EncodingsBetweenPrograms) {
  struct Case {
    std::string in, utf8, latin1;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xE9t\xE9"},
      {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5", "? 5"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "?"},
      {"a\xC3", "a\xEF\xBF\xBD", "a?"},                                 // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "??"},                   // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "???"},  // a surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_or_replaced(c.in), c.utf8) << c.in;
    EXPECT_EQ(utf8_to_latin1(c.in), c.latin1) << c.in;
  }
  EXPECT_EQ(latin1_to_utf8({'c', 'a', 'f', 0xE9, 0xFF, 0x00}),
            std::string("caf\xC3\xA9\xC3\xBF\0", 8));
}

}  // namespace
}  // namespace nivra::platform
