// User activity on X11: resetting the screen saver keeps the screen on and unlocked.
#include <X11/Xlib.h>

#include <mutex>

#include "platform/x11/x11.h"

namespace nivra::platform::x11 {
namespace {

constexpr int32_t kStatusError = -536870212;  // a general failure

class X11Power final : public PowerManager {
 public:
  Result<Unit, Error> declare_user_activity(std::string_view, UserActiveType,
                                            uint32_t* assertion_id) override {
    std::lock_guard lock(mutex_);
    // A connection whose server went away is closed here, on the thread that found it gone
    // (Xlib can hang closing it from another thread), and the call tries once more on a new
    // connection, for a server that came back.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!display_) {
        auto opened = open_display(0);
        if (!opened.display) {
          return nivra::fail(status_error(kStatusError, opened.error.text, opened.error.kind));
        }
        display_ = std::move(opened.display);
      }
      XResetScreenSaver(display_.get());
      XFlush(display_.get());
      if (!broken(display_.get())) {
        if (assertion_id && *assertion_id == 0) *assertion_id = 1;  // one assertion per process
        return Unit{};
      }
      display_.reset();
    }
    // Gone twice in a row: the server may be on its way back; the next call looks again.
    return nivra::fail(status_error(kStatusError, "the X server went away", ErrorKind::Temporary));
  }

 private:
  std::mutex mutex_;
  DisplayPtr display_;
};

}  // namespace

std::shared_ptr<PowerManager> make_power_manager() { return std::make_shared<X11Power>(); }

}  // namespace nivra::platform::x11
