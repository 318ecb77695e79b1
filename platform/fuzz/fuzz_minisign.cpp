// Reads arbitrary text as a minisign signature file over fixed bytes, against a fixed public
// key, and compares versions cut from the input. The seeds are real signatures from that key
// (prehashed and legacy), so mutations reach every check. A signature that verifies gives back
// its trusted comment exactly; the version order is antisymmetric.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/updater.h"
#include "platform/updater/http.h"
#include "remote-proto/fuzz/check.h"

using namespace nivra::platform::updater;

namespace {

// The Base64 of a minisign public-key file made for these targets (its secret was not kept).
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDA2MDNDMjU3MDkxQ0JCNQpSV1MxeTVGd0pUeG"
    "dRT2x0MWRRdFc1QmhINVVvOU9UbGg2RUUxK3JTeTFwYlU2VS9INjVXTDE0Vwo=";
constexpr std::string_view kSigned = "nivra fuzz bytes";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto verified = minisign_verify(kPublicKey, text, kSigned);
  if (verified) {
    const std::string needle = "\ntrusted comment: " + *verified;
    check(text.find(needle) != std::string_view::npos, "a trusted comment not in the file");
    // The same file over other bytes never verifies.
    check(!minisign_verify(kPublicKey, text, "other bytes"), "verified over other bytes");
    (void)version_in(*verified);
  } else {
    check(verified.error().text.find("signature") != std::string::npos,
          "a signature failure without the word signature");
  }
  // The manifest's signature field may hold the file in Base64.
  (void)signature_text(text);

  const size_t cut = text.find('\n');
  if (cut != std::string_view::npos) {
    const std::string_view a = text.substr(0, cut);
    const std::string_view b = text.substr(cut + 1);
    auto ab = compare_versions(a, b);
    auto ba = compare_versions(b, a);
    check(ab.has_value() == ba.has_value(), "a version reads in one order only");
    if (ab) check(*ab == -*ba, "the version order is not antisymmetric");
    if (auto aa = compare_versions(a, a)) check(*aa == 0, "a version differs from itself");
  }
  return 0;
}
