// The meeting point's HTTP/1.1 request reader: the bytes of one connection in, whole requests
// (head and body) out, or the refusal that ends the connection. It is strict: lines end in
// CRLF, header names are tokens, a header value holds no control character (NUL, CR and LF
// included), a Content-Length is plain decimal digits, and a body is bounded whether it is
// declared or chunked. Nothing is decoded beyond the chunked framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nivra::meeting_point::http {

// The request head may hold at most this many headers and this many bytes.
inline constexpr size_t kMaxHeaders = 64;
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

struct Request {
  std::string method;
  std::string target;                                        // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  bool keep_alive = true;  // false: the connection closes after the reply

  // How many times the header appears, and its first value ("" when absent).
  [[nodiscard]] size_t count(std::string_view name) const;
  [[nodiscard]] std::string_view value(std::string_view name) const;
};

// A request the reader refuses; the connection closes after the reply.
struct Refusal {
  unsigned status = 400;
  std::string text;
};

class Reader {
 public:
  explicit Reader(size_t max_body) : max_body_(max_body) {}

  enum class Step {
    NeedMore,  // every byte given so far is taken; give more
    Request,   // a whole request: take it with take()
    Refused,   // see refusal(); nothing more is read
  };

  // Reads from the buffered bytes, taking what it uses off their front.
  Step read(std::string& buffer);
  // After Step::Request: the request; the reader then waits for the next one.
  [[nodiscard]] Request take();
  [[nodiscard]] const Refusal& refusal() const { return refusal_; }
  // True once a head asked for "100-continue" and its body has not come yet (answered once).
  [[nodiscard]] bool wants_continue() { return std::exchange(continue_, false); }
  // True while a request has started (some of its bytes came) and is not whole.
  [[nodiscard]] bool in_request() const { return phase_ != Phase::Head || started_; }
  // About the memory that the request being read holds: its head and its body so far.
  [[nodiscard]] size_t held() const { return head_bytes_ + request_.body.capacity(); }

 private:
  enum class Phase { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done, Refused };

  Step refuse(unsigned status, std::string text);
  Step refuse(Refusal refusal);
  Step read_head(std::string& buffer);
  Step read_chunked(std::string& buffer);

  const size_t max_body_;
  Phase phase_ = Phase::Head;
  bool started_ = false;
  size_t scanned_ = 0;     // bytes of the buffer already searched for the head's end
  size_t head_bytes_ = 0;  // the size of the head read, while its request is read
  uint64_t remaining_ = 0;
  bool continue_ = false;
  Request request_;
  Refusal refusal_;
};

// A whole reply with a JSON body; `close` adds "Connection: close".
[[nodiscard]] std::string reply(unsigned status, std::string_view body, bool close);

}  // namespace nivra::meeting_point::http
