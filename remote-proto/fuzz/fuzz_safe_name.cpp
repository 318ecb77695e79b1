// Cleans arbitrary bytes as a received file name. The result must be a plain, visible file
// name: well-formed UTF-8, 1 to 200 bytes, no separator, colon, control or direction
// character, not starting with white space, never "." or "..".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "remote-proto/files.h"
#include "remote-proto/fuzz/check.h"

namespace {

bool forbidden(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U'\\' || c == U':' ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nivra::remote_proto;
  namespace utf8 = nivra::base::utf8;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string name = safe_name(in);
  check(!name.empty() && name.size() <= kMaxNameBytes, "a name of 1 to 200 bytes");
  check(utf8::valid(name), "well-formed UTF-8");
  check(name != "." && name != "..", "not a folder's own name");
  const std::u32string scalars = utf8::lossy_scalars(name);
  check(!utf8::is_white_space(scalars.front()), "no leading white space");
  for (char32_t c : scalars) check(!forbidden(c), "no separator, colon or control character");
  return 0;
}
