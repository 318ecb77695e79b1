// Unpacks arbitrary bytes as a (gzip-compressed or plain) tar archive into a fresh folder in a
// private sandbox, entry by entry as the installer does. Whatever the archive holds, nothing
// may appear in the sandbox beside that folder. Run as root, the target first gives up root,
// so that a fault cannot reach the machine's own files: it keeps only the right to read any
// file (the seeds and the corpus may lie in a folder that only root may enter, such as a clone
// in /root), and the folders it writes to, its corpus (the first folder given) and the one
// named by -artifact_prefix, become its own.
#include <grp.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

[[noreturn]] void give_up(const char* why) {
  std::fprintf(stderr, "fuzz_tar: %s\n", why);
  std::abort();
}

// The folders libFuzzer writes to: the first folder on the command line (new inputs) and the
// folder of -artifact_prefix (inputs that fail).
std::vector<std::string> written_folders(int argc, char** argv) {
  std::vector<std::string> out;
  bool corpus = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("-artifact_prefix=")) {
      const std::string_view prefix = arg.substr(std::strlen("-artifact_prefix="));
      if (prefix.ends_with('/')) out.emplace_back(prefix);
    } else if (!arg.starts_with('-') && !corpus) {
      corpus = true;
      out.emplace_back(arg);
    }
  }
  return out;
}

// Becomes nobody, keeping only CAP_DAC_READ_SEARCH; the folders libFuzzer writes to become
// nobody's first.
void give_up_root(int argc, char** argv) {
  const gid_t nobody_group = 65534;
  const uid_t nobody = 65534;
  for (const auto& folder : written_folders(argc, argv)) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        ::chown(folder.c_str(), nobody, nobody_group) != 0) {
      give_up("cannot hand a folder it writes to over to nobody");
    }
  }
  if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setgroups(0, nullptr) != 0 || setgid(nobody_group) != 0 ||
      setuid(nobody) != 0) {
    give_up("cannot give up root");
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  caps[0].effective = caps[0].permitted = 1u << CAP_DAC_READ_SEARCH;
  if (syscall(SYS_capset, &header, caps) != 0 || prctl(PR_SET_KEEPCAPS, 0) != 0 ||
      prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    give_up("cannot keep only the right to read");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (geteuid() == 0) give_up_root(*argc, *argv);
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
