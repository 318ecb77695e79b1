#include "remote-proto/json.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace nivra::remote_proto::json {
namespace {

using nivra::fail;

// Builds a Value from nlohmann's SAX events, enforcing the depth limit. Parsing stops at the
// first fault; the fault text is kept.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Value{}); }
  bool boolean(bool val) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = val;
    return put(std::move(v));
  }
  // Only integers written with a minus sign come here, "-0" included: an unsigned field
  // takes digits without a sign, so "-0" stays a signed integer (0 for signed fields).
  bool number_integer(number_integer_t val) override {
    Value v;
    v.kind = Value::Kind::Int;
    v.int_value = val;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t val) override {
    Value v;
    v.kind = Value::Kind::Uint;
    v.uint_value = val;
    return put(std::move(v));
  }
  bool number_float(number_float_t val, const string_t& raw) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.float_value = val;
    v.wide_integer = raw.find_first_of(".eE") == std::string::npos;
    return put(std::move(v));
  }
  bool string(string_t& val) override {
    Value v;
    v.kind = Value::Kind::String;
    v.string = std::move(val);
    return put(std::move(v));
  }
  bool binary(binary_t& /*val*/) override {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t /*elements*/) override {
    if (!open()) return false;
    Value v;
    v.kind = Value::Kind::Object;
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& val) override {
    keys_.back() = std::move(val);
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return close();
  }
  bool start_array(std::size_t /*elements*/) override {
    if (!open()) return false;
    Value v;
    v.kind = Value::Kind::Array;
    stack_.push_back(std::move(v));
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    std::string text = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (auto at = text.find("] "); at != std::string::npos && text.starts_with("[json.")) {
      text.erase(0, at + 2);
    }
    error_ = std::move(text);
    return false;
  }

  std::optional<Value>& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool open() {
    if (stack_.size() + 1 >= max_depth_) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(v));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().kind == Value::Kind::Array) {
      stack_.back().items.push_back(std::move(v));
    } else {
      stack_.back().members.push_back(Member{std::move(keys_.back()), std::move(v)});
    }
    return true;
  }

  size_t max_depth_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::optional<Value> root_;
  std::string error_;
};

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}

}  // namespace

double Value::as_double() const {
  switch (kind) {
    case Kind::Int:
      return static_cast<double>(int_value);
    case Kind::Uint:
      return static_cast<double>(uint_value);
    case Kind::Float:
      return float_value;
    default:
      return 0;
  }
}

std::string Value::describe() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Int:
      return "integer `" + std::to_string(int_value) + "`";
    case Kind::Uint:
      return "integer `" + std::to_string(uint_value) + "`";
    case Kind::Float: {
      return "floating point `" + nlohmann::json(float_value).dump() + "`";
    }
    case Kind::String: {
      std::string out = "string ";
      write_string(out, string);
      return out;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

nivra::Result<Value, std::string> parse(std::string_view text, size_t max_depth) {
  // A raw NUL is never valid JSON text, and the parser would take it for the end of input.
  if (text.find('\0') != std::string_view::npos) return fail(std::string("NUL byte in JSON text"));
  // The parser would skip a leading UTF-8 byte order mark; it is not white space, so the
  // text does not start with a value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(std::string("expected value at line 1 column 1"));
  }
  Builder builder(max_depth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {  // nlohmann's exceptions stay in here
    return fail(std::string(e.what()));
  }
  if (!ok || !builder.root()) {
    return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return std::move(*builder.root());
}

std::string position_suffix(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                     text[end - 1] == '\r')) {
    --end;
  }
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

nivra::Result<std::string, std::string> as_string(const Value& v) {
  if (v.kind != Value::Kind::String) return fail(invalid_type(v, "a string"));
  return v.string;
}

nivra::Result<bool, std::string> as_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return fail(invalid_type(v, "a boolean"));
  return v.boolean;
}

nivra::Result<double, std::string> as_number(const Value& v) {
  if (!v.is_number()) return fail(invalid_type(v, "a number"));
  return v.as_double();
}

nivra::Result<int64_t, std::string> as_i64(const Value& v) {
  if (v.kind == Value::Kind::Int) return v.int_value;
  if (v.kind == Value::Kind::Uint && v.uint_value <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.uint_value);
  }
  return fail(invalid_type(v, "i64"));
}

nivra::Result<uint64_t, std::string> as_uint(const Value& v, uint64_t max) {
  if (v.kind == Value::Kind::Uint && v.uint_value <= max) return v.uint_value;
  std::string expected = max == UINT8_MAX    ? "u8"
                         : max == UINT32_MAX ? "u32"
                         : max == UINT64_MAX ? "u64"
                                             : "an integer up to " + std::to_string(max);
  return fail(invalid_type(v, expected));
}

nivra::Result<Fields, std::string> Fields::collect(const Value& object,
                                                   std::span<const std::string_view> fields) {
  if (object.kind != Value::Kind::Object) return fail(invalid_type(object, "a map"));
  Fields out;
  for (const Member& m : object.members) {
    auto name = std::find(fields.begin(), fields.end(), m.key);
    if (name == fields.end()) continue;
    if (out.get(*name) != nullptr) return fail("duplicate field `" + m.key + "`");
    out.found_.emplace_back(*name, &m.value);
  }
  return out;
}

const Value* Fields::get(std::string_view field) const {
  for (const auto& [name, value] : found_) {
    if (name == field) return value;
  }
  return nullptr;
}

nivra::Result<const Value*, std::string> Fields::require(std::string_view field) const {
  if (const Value* v = get(field)) return v;
  return fail("missing field `" + std::string(field) + "`");
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.boolean;
    case Value::Kind::Int:
      return v.int_value;
    case Value::Kind::Uint:
      return v.uint_value;
    case Value::Kind::Float:
      return v.float_value;
    case Value::Kind::String:
      return v.string;
    case Value::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : v.items) out.push_back(to_nlohmann(item));
      return out;
    }
    case Value::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const Member& m : v.members) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      const base::utf8::Decoded d = base::utf8::decode(text.substr(i));
      if (d.length == 0) {
        base::utf8::append(out, base::utf8::kReplacement);
        i += d.invalid;
      } else {
        out.append(text.substr(i, d.length));
        i += d.length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

bool has_wide_integer(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Float:
      return v.wide_integer;
    case Value::Kind::Array:
      return std::any_of(v.items.begin(), v.items.end(),
                         [](const Value& item) { return has_wide_integer(item); });
    case Value::Kind::Object:
      return std::any_of(v.members.begin(), v.members.end(),
                         [](const Member& m) { return has_wide_integer(m.value); });
    default:
      return false;
  }
}

std::string canonical(const nlohmann::json& value) {
  // nlohmann keeps object keys in a std::map (byte order) and escapes exactly the characters
  // write_string does; invalid UTF-8 becomes U+FFFD rather than an exception.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nivra::remote_proto::json
