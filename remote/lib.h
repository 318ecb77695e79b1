// The host side of the signaling protocol: register and derive the session code, wait for
// the next connection offer, refuse it, or accept it with a peer connection.
//
// Every signaling call blocks for a whole HTTPS exchange, so each runs on the runtime's
// blocking pool (run_blocking) while the calling rt task waits. A Host is shared by several
// tasks at once (the request pump polls while another task refuses or accepts).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "remote-proto/lib.h"
#include "remote/error.h"
#include "remote/peer.h"
#include "remote/signal.h"
#include "remote/video.h"
#include "rt/blocking.h"
#include "sync-proto/lib.h"

namespace nivra::remote {

// The long-poll wait of one inbox call, in seconds.
inline constexpr uint64_t kInboxWait = 25;

// A connection request read from the inbox.
struct Request {
  std::string name;  // the viewer's display name
  remote_proto::Offer offer;
  sync_proto::Key32 from_sign{};  // replies go to this key
  sync_proto::Key32 from_seal{};  // and are sealed to this one
};

// Whether the offer's description (its "sdp": JSON of {"type", "sdp"}) can be answered: of
// type "offer", with SDP text that reads as a session description.
[[nodiscard]] bool usable_offer(std::string_view description);

// An accepted request: the open data channel and the outgoing video track.
struct Accepted {
  std::shared_ptr<Channel> channel;
  std::shared_ptr<VideoOut> video;
};

// Runs blocking work that gives a value or an Error on the blocking pool and waits for it;
// a blocking task that fails or is cancelled gives Channel with the runtime's text.
template <typename F>
[[nodiscard]] auto run_blocking(F&& work) -> std::invoke_result_t<std::decay_t<F>&> {
  auto r = rt::run_blocking(std::forward<F>(work));
  if (!r) return nivra::fail(Error::channel(std::move(r.error())));
  return std::move(*r);
}

// One registration at the meeting point. No field changes after start.
class Host {
 public:
  // Registers this computer with a fresh 16-byte salt and derives the session code from the
  // device's two public keys and that salt. Errors: Remote "randomness unavailable"
  // (nothing sent); those of the registration.
  [[nodiscard]] static nivra::Result<std::shared_ptr<Host>, Error> start(
      std::shared_ptr<Signal> signal);

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const std::string& code() const { return code_; }
  [[nodiscard]] const std::shared_ptr<Signal>& signal() const { return signal_; }

  // Long-polls the inbox (25 s) until a batch holds a message of kind "offer" whose body
  // reads as an Offer; the first such message becomes the Request and the rest of its batch
  // is lost. An inbox failure is returned at once.
  [[nodiscard]] nivra::Result<Request, Error> next_request() const;

  // Sends a sealed refusal with the code ("off" for refused unattended access) and reason.
  [[nodiscard]] nivra::Result<nivra::Unit, Error> refuse_with(const Request& request,
                                                              std::string_view code,
                                                              std::string_view reason) const;
  // refuse_with with the code "".
  [[nodiscard]] nivra::Result<nivra::Unit, Error> refuse(const Request& request,
                                                         std::string_view reason) const;

  // Answers the viewer's offer, sends the sealed Answer, then waits for the viewer's data
  // channel and for it to open: make_answer, then send_answer. Must run inside an rt task.
  // On an error nothing more is sent to the viewer.
  [[nodiscard]] nivra::Result<Accepted, Error> accept_with_video_trust(const Request& request,
                                                                       PeerOptions options,
                                                                       int64_t trusted_until) const;
  // accept_with_video_trust with trusted_until 0.
  [[nodiscard]] nivra::Result<Accepted, Error> accept(const Request& request,
                                                      PeerOptions options) const;
  // The first half of an accept: the peer connection with the video track and the answer to
  // the viewer's offer. Nothing is sent, so a caller may still refuse the request when it
  // fails. Must run inside an rt task.
  [[nodiscard]] nivra::Result<Answered, Error> make_answer(const Request& request,
                                                           PeerOptions options) const;
  // The second half: sends the sealed Answer, then waits for the viewer's data channel and
  // for it to open. On an error nothing more is sent to the viewer.
  [[nodiscard]] nivra::Result<Accepted, Error> send_answer(const Request& request,
                                                           Answered answered,
                                                           int64_t trusted_until) const;

  Host(std::string id, std::string code, std::shared_ptr<Signal> signal)
      : id_(std::move(id)), code_(std::move(code)), signal_(std::move(signal)) {}

 private:
  std::string id_;
  std::string code_;
  std::shared_ptr<Signal> signal_;
};

}  // namespace nivra::remote
