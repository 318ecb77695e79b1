#include "platform/testing/gst_decode.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace nivra::platform::testing {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

GstDecoded gst_decode(const std::vector<uint8_t>& stream, const std::string& format) {
  GstDecoded out;
  char dir_template[] = "/tmp/nivra-decode-XXXXXX";
  if (!mkdtemp(dir_template)) {
    out.log = "no temporary folder";
    return out;
  }
  const std::string dir = dir_template;
  const std::string in_path = dir + "/in.h264", raw_path = dir + "/out.raw",
                    log_path = dir + "/log";
  {
    std::ofstream in(in_path, std::ios::binary);
    in.write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size()));
  }
  const std::string command =
      "exec gst-launch-1.0 -v filesrc location=" + in_path +
      " ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=" + format +
      " ! filesink location=" + raw_path + " > " + log_path + " 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) ==
      0) {
    waitpid(pid, &status, 0);
  }
  out.log = read_file(log_path);
  out.raw = read_file(raw_path);
  std::remove(in_path.c_str());
  std::remove(raw_path.c_str());
  std::remove(log_path.c_str());
  rmdir(dir.c_str());
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

}  // namespace nivra::platform::testing
