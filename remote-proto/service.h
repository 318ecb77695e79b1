// The records of the meeting point's API: the request bodies this computer sends (compact
// JSON, fields in declared order, every value a string) and the replies it reads.
//
// A reply body must be exactly one JSON value, optionally surrounded by white space. Keys
// are matched exactly; unknown keys are ignored; a repeated key is "duplicate field `{}`",
// an absent required one "missing field `{}`", a wrong JSON type "invalid type: ...". Record
// faults are followed by " at line {} column {}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nivra::remote_proto {

// POST /v1/rc/register
struct RegisterReq {
  std::string sign_pk;  // Base64 of the Ed25519 key (44 characters)
  std::string seal_pk;  // Base64 of the X25519 key (44 characters)
  std::string salt;     // Base64 of the 16-byte registration salt (24 characters)
  [[nodiscard]] std::string write() const;
};

// POST /v1/rc/send
struct SendReq {
  std::string to;    // Base64 of the recipient's Ed25519 key
  std::string body;  // Base64 of the sealed message
  [[nodiscard]] std::string write() const;
};

// POST /v1/rc/session/beat
struct SessionBeatReq {
  std::string session;
  std::string path;
  [[nodiscard]] std::string write() const;
};

// POST /v1/rc/session/end
struct SessionEndReq {
  std::string session;
  [[nodiscard]] std::string write() const;
};

struct RegisterResp {
  std::string id;
  [[nodiscard]] static nivra::Result<RegisterResp, std::string> read(std::string_view body);
};

struct InboxResp {
  std::vector<std::string> messages;  // Base64 of sealed messages, in the service's order
  [[nodiscard]] static nivra::Result<InboxResp, std::string> read(std::string_view body);
};

// The reply to a heartbeat and to a session end.
struct SessionBeatResp {
  bool stop = false;
  std::string reason;  // empty when absent
  int64_t direct_left = 0;
  int64_t relay_left = 0;
  [[nodiscard]] static nivra::Result<SessionBeatResp, std::string> read(std::string_view body);
};

// The body of a reply outside 200-299.
struct ApiError {
  std::string error;
  [[nodiscard]] static nivra::Result<ApiError, std::string> read(std::string_view body);
};

// The reply to a send: any one JSON value, then dropped.
[[nodiscard]] nivra::Result<nivra::Unit, std::string> read_any_reply(std::string_view body);

}  // namespace nivra::remote_proto
