// Unpacks arbitrary bytes as a (gzip-compressed or plain) tar archive into a fresh folder in a
// private sandbox, entry by entry as the installer does. Whatever the archive holds, nothing
// may appear in the sandbox beside that folder. Run as root, the target first gives up root,
// so that a fault cannot reach the machine's own files.
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/archive.h"
#include "remote-proto/fuzz/check.h"

namespace fs = std::filesystem;
using namespace nivra::platform::archive;

namespace {

// At most this many entries of one archive are unpacked.
constexpr int kMaxEntries = 64;

fs::path sandbox;

void remove_sandbox() {
  if (!sandbox.empty()) remove_tree(sandbox);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (geteuid() == 0) {
    const gid_t nobody_group = 65534;
    const uid_t nobody = 65534;
    if (setgroups(0, nullptr) != 0 || setgid(nobody_group) != 0 || setuid(nobody) != 0) {
      std::fprintf(stderr, "fuzz_tar: cannot give up root\n");
      std::abort();
    }
  }
  std::string pattern = (fs::temp_directory_path() / "nivra-fuzz-tar.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "fuzz_tar: cannot make a sandbox\n");
    std::abort();
  }
  sandbox = pattern;
  std::atexit(remove_sandbox);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fs::path folder = sandbox / "in";
  std::error_code ec;
  fs::create_directory(folder, ec);
  check(!ec, "the folder cannot be made");
  Options options;
  options.full_mode = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (auto reader = TarReader::open(bytes, options)) {
    for (int i = 0; i < kMaxEntries; ++i) {
      auto more = (*reader)->next();
      if (!more || !*more) break;
      (void)(*reader)->path();
      auto unpacked = (*reader)->unpack_in(folder);
      if (!unpacked || *unpacked == Unpacked::Refused) break;
    }
    (void)(*reader)->finish();
  }
  for (const auto& entry : fs::directory_iterator(sandbox)) {
    check(entry.path().filename() == "in", "an entry landed outside the folder");
  }
  remove_tree(folder);
  check(!fs::exists(folder, ec), "the folder could not be removed");
  return 0;
}
