// The one strict JSON reader behind every record this system reads from outside
// (sealed message records, offers, control messages, the meeting point's replies), and
// the string writer behind every byte-exact record we write.
//
// The reader keeps what a strict record reader must decide on: object members in their
// order, repeats included; integers apart from numbers with a fraction or exponent; and
// the nesting depth. Text must be valid UTF-8 with no raw control characters in strings,
// and nothing but white space may follow the value.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nivra::remote_proto::json {

struct Member;

struct Value {
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int_value = 0;    // Kind::Int: an integer written with a minus sign ("-0" too)
  uint64_t uint_value = 0;  // Kind::Uint: a non-negative integer within the unsigned range
  double float_value = 0;   // Kind::Float: a fraction, an exponent, or an integer too large
  // Kind::Float read from an integer written without fraction or exponent but outside the
  // 64-bit ranges: float_value only approximates it.
  bool wide_integer = false;
  std::string string;           // Kind::String
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object, in their order, repeats kept

  [[nodiscard]] bool is_integer() const { return kind == Kind::Int || kind == Kind::Uint; }
  [[nodiscard]] bool is_number() const { return is_integer() || kind == Kind::Float; }
  // The number as a 64-bit float (integers converted to the nearest one).
  [[nodiscard]] double as_double() const;
  // A short description for fault texts: "integer `5`", "a string", "null", ...
  [[nodiscard]] std::string describe() const;
};

struct Member {
  std::string key;
  Value value;
};

// Containers nested this deep (the outermost counting as 1) are refused.
inline constexpr size_t kMaxDepth = 128;

// Reads one JSON value from the bytes. Refuses invalid UTF-8, raw control characters in
// strings, numbers too large for a 64-bit float, containers nested kMaxDepth deep, and
// anything but white space after the value. The error is a description of the fault.
[[nodiscard]] nivra::Result<Value, std::string> parse(std::string_view text,
                                                      size_t max_depth = kMaxDepth);
[[nodiscard]] inline nivra::Result<Value, std::string> parse(std::span<const uint8_t> bytes,
                                                             size_t max_depth = kMaxDepth) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
               max_depth);
}

// " at line {} column {}" for the end of the text's value (trailing white space ignored);
// record readers append it to their fault descriptions.
[[nodiscard]] std::string position_suffix(std::string_view text);

// Typed access for record readers. Each returns the value or a fault description in the
// words "invalid type: {what}, expected {expected}".
[[nodiscard]] nivra::Result<std::string, std::string> as_string(const Value& v);
[[nodiscard]] nivra::Result<bool, std::string> as_bool(const Value& v);
[[nodiscard]] nivra::Result<double, std::string> as_number(const Value& v);
[[nodiscard]] nivra::Result<int64_t, std::string> as_i64(const Value& v);
// An integer written without fraction or exponent, from 0 to max.
[[nodiscard]] nivra::Result<uint64_t, std::string> as_uint(const Value& v, uint64_t max);

// The members of an object that name one of `fields`, each at most once. Members with other
// names are skipped. A repeated field gives "duplicate field `{}`".
class Fields {
 public:
  [[nodiscard]] static nivra::Result<Fields, std::string> collect(
      const Value& object, std::span<const std::string_view> fields);

  // The member's value, or null when the field was absent.
  [[nodiscard]] const Value* get(std::string_view field) const;
  // As get, but an absent field gives "missing field `{}`".
  [[nodiscard]] nivra::Result<const Value*, std::string> require(std::string_view field) const;

 private:
  std::vector<std::pair<std::string_view, const Value*>> found_;
};

// Whether the value holds, at any depth, an integer outside the 64-bit ranges (which reads
// only as an approximate float).
[[nodiscard]] bool has_wide_integer(const Value& v);

// The value as an nlohmann::json (a repeated key keeps its last value; keys end up sorted).
[[nodiscard]] nlohmann::json to_nlohmann(const Value& v);

// Appends the text as a JSON string: the quotation mark and reverse solidus escaped with a
// reverse solidus, \b \t \n \f \r for those five, \u00xx (lower-case hex) for every other
// character below U+0020, and everything else (the solidus and all non-ASCII) as UTF-8.
// Each ill-formed UTF-8 part is written as U+FFFD, so the result is always valid JSON.
void write_string(std::string& out, std::string_view text);

// The canonical form of a value: compact, object keys sorted by their bytes at every depth,
// strings as write_string, integers in decimal, other numbers in their shortest form.
[[nodiscard]] std::string canonical(const nlohmann::json& value);

}  // namespace nivra::remote_proto::json
