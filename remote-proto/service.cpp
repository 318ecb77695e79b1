#include "remote-proto/service.h"

#include <initializer_list>
#include <utility>

#include "remote-proto/json.h"

namespace nivra::remote_proto {
namespace {

using json::Value;
using nivra::fail;

// Writes {"k1":"v1",...} compact, in the given order.
std::string write_record(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out += ',';
    json::write_string(out, key);
    out += ':';
    json::write_string(out, value);
  }
  out += '}';
  return out;
}

// Parses the body and collects the record's fields; `read` fills the record from them.
// Record faults get the reader's position suffix.
template <typename Record, typename Read>
nivra::Result<Record, std::string> read_record(std::string_view body, std::string_view name,
                                               std::span<const std::string_view> names, Read read) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(std::move(parsed.error()));
  const Value& root = *parsed;
  const auto located = [&](std::string text) { return text + json::position_suffix(body); };
  if (root.kind != Value::Kind::Object) {
    return fail(
        located("invalid type: " + root.describe() + ", expected struct " + std::string(name)));
  }
  auto fields = json::Fields::collect(root, names);
  if (!fields) return fail(located(std::move(fields.error())));
  Record out;
  if (auto r = read(*fields, out); !r) return fail(located(std::move(r.error())));
  return out;
}

using Filled = nivra::Result<nivra::Unit, std::string>;

Filled read_string(const json::Fields& f, std::string_view field, std::string& out) {
  auto v = f.require(field);
  if (!v) return fail(std::move(v.error()));
  auto s = json::as_string(**v);
  if (!s) return fail(std::move(s.error()));
  out = std::move(*s);
  return nivra::Unit{};
}

Filled read_i64(const json::Fields& f, std::string_view field, int64_t& out) {
  auto v = f.require(field);
  if (!v) return fail(std::move(v.error()));
  auto i = json::as_i64(**v);
  if (!i) return fail(std::move(i.error()));
  out = *i;
  return nivra::Unit{};
}

}  // namespace

std::string RegisterReq::write() const {
  return write_record({{"sign_pk", sign_pk}, {"seal_pk", seal_pk}, {"salt", salt}});
}

std::string SendReq::write() const { return write_record({{"to", to}, {"body", body}}); }

std::string SessionBeatReq::write() const {
  return write_record({{"session", session}, {"path", path}});
}

std::string SessionEndReq::write() const { return write_record({{"session", session}}); }

nivra::Result<RegisterResp, std::string> RegisterResp::read(std::string_view body) {
  static constexpr std::string_view kNames[] = {"id"};
  return read_record<RegisterResp>(
      body, "RegisterResp", kNames,
      [](const json::Fields& f, RegisterResp& out) { return read_string(f, "id", out.id); });
}

nivra::Result<InboxResp, std::string> InboxResp::read(std::string_view body) {
  static constexpr std::string_view kNames[] = {"messages"};
  return read_record<InboxResp>(
      body, "InboxResp", kNames, [](const json::Fields& f, InboxResp& out) -> Filled {
        auto v = f.require("messages");
        if (!v) return fail(std::move(v.error()));
        const Value& list = **v;
        if (list.kind != Value::Kind::Array) {
          return fail("invalid type: " + list.describe() + ", expected a sequence");
        }
        out.messages.reserve(list.items.size());
        for (const Value& item : list.items) {
          auto s = json::as_string(item);
          if (!s) return fail(std::move(s.error()));
          out.messages.push_back(std::move(*s));
        }
        return nivra::Unit{};
      });
}

nivra::Result<SessionBeatResp, std::string> SessionBeatResp::read(std::string_view body) {
  static constexpr std::string_view kNames[] = {"stop", "reason", "direct_left", "relay_left"};
  return read_record<SessionBeatResp>(
      body, "SessionBeatResp", kNames, [](const json::Fields& f, SessionBeatResp& out) -> Filled {
        auto stop_field = f.require("stop");
        if (!stop_field) return fail(std::move(stop_field.error()));
        auto b = json::as_bool(**stop_field);
        if (!b) return fail(std::move(b.error()));
        out.stop = *b;
        if (const Value* reason_field = f.get("reason")) {
          auto s = json::as_string(*reason_field);
          if (!s) return fail(std::move(s.error()));
          out.reason = std::move(*s);
        }
        if (auto r = read_i64(f, "direct_left", out.direct_left); !r) return r;
        return read_i64(f, "relay_left", out.relay_left);
      });
}

nivra::Result<ApiError, std::string> ApiError::read(std::string_view body) {
  static constexpr std::string_view kNames[] = {"error"};
  return read_record<ApiError>(body, "ApiError", kNames, [](const json::Fields& f, ApiError& out) {
    return read_string(f, "error", out.error);
  });
}

nivra::Result<nivra::Unit, std::string> read_any_reply(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(std::move(parsed.error()));
  return nivra::Unit{};
}

}  // namespace nivra::remote_proto
