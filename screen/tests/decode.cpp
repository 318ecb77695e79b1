#include "decode.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace nivra::screen::testing {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int int_after(const std::string& text, std::size_t from, const char* key) {
  auto at = text.find(key, from);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + std::strlen(key));
}

}  // namespace

// gst-launch in a process of its own: GStreamer's threads stay out of the test process (and
// out of the sanitizers' view, which cannot follow its uninstrumented synchronisation).
Decoded decode(const std::vector<std::vector<uint8_t>>& access_units) {
  Decoded out;
  char dir_template[] = "/tmp/nivra-decode-XXXXXX";
  if (!mkdtemp(dir_template)) {
    out.error = "no temporary folder";
    return out;
  }
  const std::string dir = dir_template;
  const std::string in_path = dir + "/in.h264", rgb_path = dir + "/out.rgb",
                    log_path = dir + "/log";
  {
    std::ofstream in(in_path, std::ios::binary);
    for (const auto& au : access_units)
      in.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
  }
  const std::string command = "exec gst-launch-1.0 -v filesrc location=" + in_path +
                              " ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=RGB ! "
                              "filesink location=" +
                              rgb_path + " > " + log_path + " 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) ==
      0) {
    waitpid(pid, &status, 0);
  }
  const std::string log = read_file(log_path);
  const std::string rgb = read_file(rgb_path);
  std::remove(in_path.c_str());
  std::remove(rgb_path.c_str());
  std::remove(log_path.c_str());
  rmdir(dir.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.error = "gst-launch failed: " + log;
    return out;
  }
  const auto caps = log.rfind("format=(string)RGB");
  if (caps == std::string::npos) {
    out.error = "no RGB caps in: " + log;
    return out;
  }
  const int width = int_after(log, caps, "width=(int)"),
            height = int_after(log, caps, "height=(int)");
  if (width <= 0 || height <= 0) {
    out.error = "no picture size in: " + log;
    return out;
  }
  // RGB rows are padded to 4 bytes.
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  const std::size_t frame = stride * static_cast<std::size_t>(height);
  for (std::size_t at = 0; at + frame <= rgb.size(); at += frame) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(row * static_cast<std::size_t>(height));
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
      std::memcpy(picture.rgb.data() + y * row, rgb.data() + at + y * stride, row);
    }
    out.pictures.push_back(std::move(picture));
  }
  return out;
}

}  // namespace nivra::screen::testing
