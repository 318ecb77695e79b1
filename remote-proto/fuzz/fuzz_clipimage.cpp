// Drives ClipImageIn with a sequence of parts decoded from the fuzz input and checks its
// invariants against a small model: never more than the limit held, a broken image holds
// nothing, an image comes out only at its last part and only whole, and every last part
// starts afresh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "remote-proto/control.h"
#include "remote-proto/fuzz/check.h"

namespace {

using namespace nivra::remote_proto;

// The image's limit is made small, so that a run takes microseconds: a big part is a quarter
// of it, and four are exactly the limit.
constexpr size_t kLimit = 4096;
constexpr size_t kBig = kLimit / 4;

const std::string& big_part() {
  static const std::string text = nivra::base::b64(std::vector<uint8_t>(kBig, 0x11));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClipImageIn in;
  in.limit = kLimit;
  size_t model = 0;  // bytes the model holds
  bool broken = false;
  std::vector<uint8_t> small;  // the model's bytes while no big part is in the image
  bool has_big = false;
  int bigs = 0;
  size_t pos = 0;
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  while (pos < size) {
    const uint8_t op = next();
    const bool last = (op & 4) != 0;
    std::string text;
    switch (op & 3) {
      case 0: {  // a well-formed part
        const size_t n = std::min<size_t>(next(), size - pos);
        text = nivra::base::b64(std::span<const uint8_t>(data + pos, n));
        pos += n;
        break;
      }
      case 1: {  // any text
        const size_t n = std::min<size_t>(next(), size - pos);
        text.assign(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        break;
      }
      case 2:
        // Enough big parts to pass the limit once, but not so many that a run gets slow.
        if (bigs < 5) {
          ++bigs;
          text = big_part();
        }
        break;
      default:
        break;  // the empty part
    }
    // The model decodes the small parts itself; a big part is known to be kBig bytes.
    const bool big = text.size() == big_part().size();
    const std::optional<std::vector<uint8_t>> bytes =
        text.empty() || big ? std::optional<std::vector<uint8_t>>(std::in_place)
                            : nivra::base::unb64(text);
    const size_t decoded = big ? kBig : bytes ? bytes->size() : 0;
    if (!bytes) {
      broken = true;
    } else if (!broken) {
      if (model + decoded > kLimit) {
        broken = true;
      } else {
        model += decoded;
        if (big) has_big = true;
        if (!has_big) small.insert(small.end(), bytes->begin(), bytes->end());
      }
    }
    if (broken) {
      model = 0;
      small.clear();
      has_big = false;
    }

    auto out = in.push(text, last);
    check(in.data.size() <= kLimit, "more than the limit held");
    if (!last) {
      check(!out.has_value(), "an image before the last part");
      check(in.broken == broken, "broken flag differs from the model");
      check(!in.broken || in.data.empty(), "a broken image holds bytes");
      check(in.data.size() == model, "held bytes differ from the model");
      continue;
    }
    check(!in.broken && in.data.empty(), "a last part does not start afresh");
    if (broken || model == 0) {
      check(!out.has_value(), "an image from a broken or empty transfer");
    } else {
      check(out.has_value() && out->size() == model, "a whole image did not come out");
      if (!has_big) check(*out == small, "the image's bytes differ");
    }
    model = 0;
    broken = false;
    small.clear();
    has_big = false;
  }
  return 0;
}
