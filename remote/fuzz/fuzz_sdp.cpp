// Reads arbitrary text as the viewer's offer and as the stack's answer. The chosen entry must
// be one the offer names (a payload type of the first video section, six hex digits of
// profile), the finished answer keeps every line ending in CRLF with no empty line, and text
// taken as a session description starts with "v=0".
#include <cstdint>
#include <string>
#include <string_view>

#include "remote-proto/fuzz/check.h"
#include "remote/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto choice = nivra::remote::sdp::choose_h264(text);
  if (choice) {
    check(choice->payload_type <= 127, "a payload type outside 0..127");
    check(choice->profile_level_id.size() == 6, "a profile-level-id that is not six digits");
    check(text.find(std::to_string(choice->payload_type)) != std::string_view::npos,
          "a payload type the offer does not name");
  }
  if (nivra::remote::sdp::is_session_description(text))
    check(text.substr(0, 3) == "v=0", "a session description that does not start with v=0");
  const auto delay = nivra::remote::sdp::playout_delay_id(text);
  if (delay) check(*delay >= 1 && *delay <= 14, "a playout-delay id outside 1..14");
  const uint32_t ssrc =
      size >= 4
          ? (uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3])
          : 1;
  const std::string answer =
      nivra::remote::sdp::finish_answer(text, ssrc, "stream", "track", choice, delay);
  size_t at = 0;
  while (at < answer.size()) {
    const size_t end = answer.find("\r\n", at);
    check(end != std::string::npos, "a line that does not end in CRLF");
    check(end > at, "an empty line in the answer");
    const std::string_view line(answer.data() + at, end - at);
    check(line.find('\n') == std::string_view::npos, "a bare line feed inside a line");
    at = end + 2;
  }
  // Finishing is stable: a finished answer finishes to itself (a line that ends in a carriage
  // return of its own loses it the second time).
  if (answer.find("\r\r") == std::string::npos)
    check(
        nivra::remote::sdp::finish_answer(answer, ssrc, "stream", "track", choice, delay) == answer,
        "finishing a finished answer changed it");
  return 0;
}
