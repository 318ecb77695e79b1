#include "remote-proto/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nivra::remote_proto::json {
namespace {

TEST(JsonParse, RefusesWhatIsNotOneStrictValue) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {"  [1, 2]\n\t ", true},
      {deep_ok, true},
      {too_deep, false},
      {"", false},
      {"   ", false},
      {"{} x", false},
      {"{}{}", false},
      {"\"\xff\"", false},                // invalid UTF-8
      {"\"\xed\xa0\x80\"", false},        // an encoded surrogate
      {std::string("\"a\x01\""), false},  // raw control character
      {"\"\\ud800\"", false},             // lone surrogate escape
      {"1e400", false},                   // too large for a double
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"// c\n{}", false},
      {"NaN", false},
      {std::string("{}\0x", 4), false},  // a NUL byte ends nothing
      {"\xEF\xBB\xBF{}", false},         // a byte order mark is not white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.text).ok(), c.ok) << c.text.substr(0, 40);
  }
}

TEST(JsonParse, KeepsMembersInOrderWithRepeatsAndTellsIntegersApart) {
  auto v = parse(R"({"b":1,"a":-2,"b":1.0,"c":18446744073709551615,"d":18446744073709551616})");
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_EQ(v->members.size(), 5u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[0].value.kind, Value::Kind::Uint);
  EXPECT_EQ(v->members[1].value.kind, Value::Kind::Int);
  EXPECT_EQ(v->members[2].value.kind, Value::Kind::Float);
  EXPECT_EQ(v->members[3].value.uint_value, UINT64_MAX);
  EXPECT_EQ(v->members[4].value.kind, Value::Kind::Float);  // beyond 64 bits

  EXPECT_FALSE(as_uint(v->members[2].value, UINT8_MAX).ok());  // 1.0 is not an integer
  EXPECT_FALSE(as_uint(v->members[1].value, UINT8_MAX).ok());  // negative
  EXPECT_FALSE(as_uint(v->members[4].value, UINT64_MAX).ok());
  EXPECT_EQ(*as_number(v->members[1].value), -2.0);

  // "-0" carries a sign: no unsigned field takes it, a signed one reads it as 0.
  auto minus_zero = parse("-0");
  ASSERT_TRUE(minus_zero.ok());
  EXPECT_FALSE(as_uint(*minus_zero, UINT64_MAX).ok());
  EXPECT_EQ(*as_i64(*minus_zero), 0);
  EXPECT_EQ(*as_number(*minus_zero), 0.0);
}

TEST(JsonFields, RepeatedNamedFieldIsRefusedOthersIgnored) {
  static constexpr std::string_view kFields[] = {"id", "name"};
  auto v = parse(R"({"x":1,"x":2,"id":"a"})");
  ASSERT_TRUE(v.ok());
  auto f = Fields::collect(*v, kFields);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->get("id")->string, "a");
  EXPECT_EQ(f->require("name").error(), "missing field `name`");

  auto dup = parse(R"({"id":"a","id":"b"})");
  EXPECT_EQ(Fields::collect(*dup, kFields).error(), "duplicate field `id`");
  EXPECT_EQ(as_string(*parse("5")).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(position_suffix("{\n  \"a\": 1\n} \n"), " at line 3 column 1");
}

TEST(JsonWrite, EscapesOnlyWhatMustBeEscaped) {
  std::string out;
  write_string(out, "q\" b\\ /\x1b\n\t\x7f\xc3\xa9");
  EXPECT_EQ(out, "\"q\\\" b\\\\ /\\u001b\\n\\t\x7f\xc3\xa9\"");
  out.clear();
  write_string(out,
               "a\xff"
               "b");
  EXPECT_EQ(out,
            "\"a\xef\xbf\xbd"
            "b\"");
}

TEST(JsonCanonical, SortsKeysAtEveryDepthAndKeepsLastRepeat) {
  auto v = parse(R"({ "b": {"z": 1, "a": [true, null]}, "a": "\u00e9\u001F", "b2": 1, "a": "x" })");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(canonical(to_nlohmann(*v)), R"({"a":"x","b":{"a":[true,null],"z":1},"b2":1})");
  auto s = parse(R"("\u00e9\u001F\/")");
  EXPECT_EQ(canonical(to_nlohmann(*s)), "\"\xc3\xa9\\u001f/\"");
}

}  // namespace
}  // namespace nivra::remote_proto::json
