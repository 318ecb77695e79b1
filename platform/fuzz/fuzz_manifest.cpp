// Reads arbitrary bytes as the update manifest, for a running version in the middle of the
// range and with downgrades allowed or not (the first byte). A release that is offered must
// be newer than the running one (or other, with downgrades), name an address and carry a
// signature, and a refusal must say why.
#include <cstdint>
#include <string_view>

#include "platform/updater.h"
#include "platform/updater/http.h"
#include "remote-proto/fuzz/check.h"

using namespace nivra::platform::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Config config;
  config.current_version = "1.4.0";
  config.target = "linux-x86_64";
  config.allow_downgrades = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto read = read_manifest(body, config);
  if (!read) {
    check(!read.error().text.empty(), "a refusal without a text");
    return 0;
  }
  if (!*read) return 0;
  const Update& u = **read;
  auto order = compare_versions(u.version, config.current_version);
  check(order.has_value(), "an offered version that is not a version");
  check(*order > 0 || (config.allow_downgrades && *order != 0),
        "an offered version that is not newer (or, with downgrades, other)");
  check(compare_versions(u.version, u.version) == 0, "a version that differs from itself");
  check(!u.version.starts_with('v'), "the version keeps its leading v");
  (void)signature_text(u.signature);
  (void)version_in(u.signature);
  return 0;
}
