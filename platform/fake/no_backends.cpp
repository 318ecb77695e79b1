// No default backend: a test linked with this puts its own doubles in place
// (platform/testing/backends.h). Reaching a default is a fault of the test, reported as such.
#include <cstdio>
#include <cstdlib>

#include "platform/common/default_backends.h"

namespace nivra::platform::default_backends {
namespace {

[[noreturn]] void none(const char* what) {
  std::fprintf(stderr, "this test has no %s backend: put a test double in place first\n", what);
  std::abort();
}

}  // namespace

std::shared_ptr<ScreenCapturePlatform> make_screen_capture() { none("screen capture"); }
std::shared_ptr<VideoCompression> make_video_compression() { none("video compression"); }
std::shared_ptr<EventPoster> make_event_poster() { none("event"); }
std::shared_ptr<PowerManager> make_power_manager() { none("power"); }
std::shared_ptr<Clipboard> make_clipboard() { none("clipboard"); }
std::optional<Error> screen_capture_missing() { none("screen permission"); }
std::optional<Error> input_missing() { none("input permission"); }

}  // namespace nivra::platform::default_backends
