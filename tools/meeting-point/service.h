// The meeting point's calls, apart from any connection: a request read whole comes in, its
// answer goes out, or, for a long poll with nothing to deliver, the request waits until a
// message comes for its key or its wait runs out. One thread drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/meeting-point/http.h"

namespace nivra::meeting_point {

struct Answer {
  unsigned status = 200;
  std::string body;  // JSON
  // It carries messages taken from an inbox: the caller says whether its bytes went out
  // (delivered) or not (undelivered, and they are queued again).
  bool holds_messages = false;
};

class Service {
 public:
  using Clock = std::chrono::steady_clock;
  using Ready = std::vector<std::pair<uint64_t, Answer>>;  // by request id

  explicit Service(bool test_hooks);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Answers the request `id` (a number the caller gives, unique among open requests), or none
  // when it is a long poll that waits: its answer then comes from ready().
  [[nodiscard]] std::optional<Answer> handle(uint64_t id, const http::Request& request);
  // The answers of the waiting polls that a message reached or whose wait ran out by `now`.
  [[nodiscard]] Ready ready(Clock::time_point now);
  // When the next waiting poll runs out, if one waits.
  [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;
  // A waiting request whose connection went away.
  void forget(uint64_t id);
  // The answer of request `id` that holds messages was written whole to its connection.
  void delivered(uint64_t id);
  // It could not be written whole (the connection failed or closed first): its messages go
  // back to the front of their inbox, for the next poll.
  void undelivered(uint64_t id);
  // Answers every waiting poll with what it has (from now on polls do not wait).
  [[nodiscard]] Ready stop();
  // Drops undelivered messages past their life (at most every few seconds).
  void expire(Clock::time_point now);
  // A connection was accepted (the test-only statistics count them).
  void count_connection() { ++connections_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t connections_ = 0;
};

}  // namespace nivra::meeting_point
