// Reads arbitrary bytes as an offer body. An offer that reads is written again in the
// object form (members reversed) and the array form, and both must read back the same; the
// same value as a message body (nlohmann) must read the same too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "remote-proto/fuzz/check.h"
#include "remote-proto/json.h"
#include "remote-proto/lib.h"

namespace {

using namespace nivra::remote_proto;

std::string str(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

std::string object_form(const Offer& o) {
  std::string out = "{";
  if (o.unattended) {
    out += "\"unattended\":{\"totp\":" + str(o.unattended->totp.view()) +
           ",\"password\":" + str(o.unattended->password.view()) + "},";
  }
  out += "\"sdp\":" + str(o.sdp) + ",\"name\":" + str(o.name) + ",\"session\":" + str(o.session);
  return out + "}";
}

std::string array_form(const Offer& o) {
  std::string out = "[" + str(o.session) + "," + str(o.name) + "," + str(o.sdp);
  if (o.unattended) {
    out += ",[" + str(o.unattended->password.view()) + "," + str(o.unattended->totp.view()) + "]";
  }
  return out + "]";
}

bool same(const Offer& a, const Offer& b) {
  if (a.session != b.session || a.name != b.name || a.sdp != b.sdp) return false;
  if (a.unattended.has_value() != b.unattended.has_value()) return false;
  return !a.unattended || (a.unattended->password == b.unattended->password &&
                           a.unattended->totp == b.unattended->totp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = json::parse(std::span<const uint8_t>(data, size));
  if (!value.ok()) return 0;
  auto offer = Offer::read(*value);
  if (!offer.ok()) return 0;

  // Texts that came through the reader are valid UTF-8, so they are written back unchanged.
  auto obj = json::parse(object_form(*offer));
  check(obj.ok(), "object form is not JSON");
  auto back = Offer::read(*obj);
  check(back.ok() && same(*back, *offer), "object form does not read back the same");

  auto arr = json::parse(array_form(*offer));
  check(arr.ok(), "array form is not JSON");
  auto back2 = Offer::read(*arr);
  check(back2.ok() && same(*back2, *offer), "array form does not read back the same");

  auto body = Offer::from_body(json::to_nlohmann(*value));
  check(body.ok() && same(*body, *offer), "the message body reads differently");
  return 0;
}
