#include "remote/lib.h"

#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "platform/webrtc.h"
#include "remote/sdp.h"

namespace nivra::remote {

using nivra::fail;
using nivra::Unit;

bool usable_offer(std::string_view description) {
  const auto j = nlohmann::json::parse(description, nullptr, false);
  if (!j.is_object()) return false;
  const auto type = j.find("type");
  const auto sdp = j.find("sdp");
  return type != j.end() && sdp != j.end() && type->is_string() && *type == "offer" &&
         sdp->is_string() && sdp::is_session_description(sdp->get_ref<const std::string&>());
}

nivra::Result<std::shared_ptr<Host>, Error> Host::start(std::shared_ptr<Signal> signal) {
  auto salt = sync_proto::rand_bytes<16>();
  if (!salt) return fail(Error(salt.error()));
  const std::array<uint8_t, 16> s = *salt;
  auto id = run_blocking([signal, s]() -> nivra::Result<std::string, Error> {
    // The WebRTC stack's one-time set-up (its DTLS certificate) is made while the
    // registration travels, so that the first viewer's accept does not wait for it. Its
    // failure is not this step's: the accept reports it.
    std::thread warm([] { (void)nivra::platform::webrtc::warm_up(); });
    auto registered = signal->register_(std::span<const uint8_t, 16>(s));
    warm.join();
    return registered;
  });
  if (!id) return fail(std::move(id.error()));
  std::string code = remote_proto::session_code(signal->sign_pk(), signal->seal_pk(), s);
  return std::make_shared<Host>(std::move(*id), std::move(code), std::move(signal));
}

nivra::Result<Request, Error> Host::next_request() const {
  for (;;) {
    auto batch = run_blocking(
        [signal = signal_]() -> nivra::Result<std::vector<remote_proto::Message>, Error> {
          return signal->inbox(kInboxWait);
        });
    if (!batch) return fail(std::move(batch.error()));
    for (auto& m : *batch) {
      if (m.kind != remote_proto::kKindOffer) continue;
      auto offer = remote_proto::Offer::from_body(m.body);
      if (!offer) continue;
      // The rest of the batch is dropped: the inbox has already counted it as seen.
      std::string name = offer->name;
      return Request{std::move(name), std::move(*offer), m.from_sign, m.from_seal};
    }
  }
}

nivra::Result<Unit, Error> Host::refuse_with(const Request& request, std::string_view code,
                                             std::string_view reason) const {
  remote_proto::Refusal refusal{request.offer.session, std::string(reason), std::string(code)};
  return run_blocking([signal = signal_, to_sign = request.from_sign, to_seal = request.from_seal,
                       body = refusal.to_json()]() -> nivra::Result<Unit, Error> {
    return signal->send(to_sign, to_seal, remote_proto::kKindRefusal, body);
  });
}

nivra::Result<Unit, Error> Host::refuse(const Request& request, std::string_view reason) const {
  return refuse_with(request, "", reason);
}

nivra::Result<Accepted, Error> Host::accept_with_video_trust(const Request& request,
                                                             PeerOptions options,
                                                             int64_t trusted_until) const {
  auto answered = make_answer(request, std::move(options));
  if (!answered) return fail(std::move(answered.error()));
  return send_answer(request, std::move(*answered), trusted_until);
}

nivra::Result<Answered, Error> Host::make_answer(const Request& request,
                                                 PeerOptions options) const {
  return answer_offer(std::move(options), request.offer.sdp);
}

nivra::Result<Accepted, Error> Host::send_answer(const Request& request, Answered answered,
                                                 int64_t trusted_until) const {
  remote_proto::Answer answer{request.offer.session, answered.answer, trusted_until};
  auto sent =
      run_blocking([signal = signal_, to_sign = request.from_sign, to_seal = request.from_seal,
                    body = answer.to_json()]() -> nivra::Result<Unit, Error> {
        return signal->send(to_sign, to_seal, remote_proto::kKindAnswer, body);
      });
  if (!sent) return fail(std::move(sent.error()));

  auto channel = PendingPeer::connect(std::move(answered.peer));
  if (!channel) return fail(std::move(channel.error()));
  return Accepted{std::move(*channel), std::move(answered.video)};
}

nivra::Result<Accepted, Error> Host::accept(const Request& request, PeerOptions options) const {
  return accept_with_video_trust(request, std::move(options), 0);
}

}  // namespace nivra::remote
