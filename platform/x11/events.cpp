// Posting events with XTest. Points are root-window coordinates. Modifier flags are made
// true for the one event: modifiers the event wants and the server does not hold are pressed
// before it and released after it, modifiers the server holds and the event does not want are
// released before it and pressed again after it.
//
// Key codes name positions: each becomes the server's key at that position, so the local
// layout decides what it types. A key held through XTest would be repeated by the server on
// top of the viewer's own repeats, so its auto-repeat is off while it is held and restored
// when it is let go. Keys and buttons still held when the poster goes are let go.
#define XK_MISCELLANY
#define XK_XKB_KEYS
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysymdef.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/common/click_sequence.h"
#include "platform/common/modifier_keys.h"
#include "platform/common/wheel_clicks.h"
#include "platform/x11/x11.h"

namespace nivra::platform::x11 {
namespace {

constexpr ModifierKeys<unsigned long> kModifierKeysyms[] = {
    {kFlagShift, XK_Shift_L, XK_Shift_R},
    {kFlagControl, XK_Control_L, XK_Control_R},
    {kFlagAlternate, XK_Alt_L, XK_Alt_R},
    {kFlagCommand, XK_Super_L, XK_Super_R},
};

unsigned x_button_for(const Event& e) {
  switch (e.type) {
    case EventType::LeftMouseDown:
    case EventType::LeftMouseUp:
      return 1;
    case EventType::RightMouseDown:
    case EventType::RightMouseUp:
      return 3;
    default:
      return e.button == kButtonCenter ? 2 : (e.button > 2 ? e.button + 5 : 2);
  }
}

// True when `own` or one of the held keys (a bit set in `keys`) shifts to the third level on
// the server's keyboard (AltGr on most layouts other than US).
bool level3_held(Display* display, KeyCode own, const char (&keys)[32]) {
  XkbDescPtr xkb = XkbGetMap(display, XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return false;
  auto shifts = [&](int code) {
    if (code < xkb->min_key_code || code > xkb->max_key_code || !xkb->map) return false;
    if (XkbKeyNumSyms(xkb, code) < 1) return false;
    // The first symbol of the first group: what the key is when pressed alone.
    const KeySym sym = XkbKeySymsPtr(xkb, code)[0];
    return sym == XK_ISO_Level3_Shift || sym == XK_Mode_switch;
  };
  bool found = own && shifts(own);
  for (int code = 8; code < 256 && !found; ++code) {
    if (keys[code / 8] & (1 << (code % 8))) found = shifts(code);
  }
  XkbFreeKeyboard(xkb, 0, True);
  return found;
}

class XTestPoster final : public EventPoster {
 public:
  XTestPoster() = default;
  XTestPoster(const XTestPoster&) = delete;
  XTestPoster& operator=(const XTestPoster&) = delete;
  ~XTestPoster() override {
    std::lock_guard lock(mutex_);
    release_all();
  }

  Rect display_bounds(uint32_t display_id) override {
    std::lock_guard lock(mutex_);
    // As in post(): a server found gone is tried once more through a new connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!connect()) return {};
      const auto list = monitors(display_.get());
      if (broken(display_.get())) {
        forget_connection();  // on the thread that found the server gone
        continue;
      }
      for (const auto& m : list) {
        if (m.id == display_id)
          return Rect{double(m.x), double(m.y), double(m.width), double(m.height)};
      }
      return {};
    }
    return {};
  }

  void post(const Event& e) override {
    std::lock_guard lock(mutex_);
    // A server that went away is found out only by using its connection: the event then goes
    // once more through a new connection, for a server that came back.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!connect()) return;
      if (post_on_connection(e)) return;
    }
  }

 private:
  // False when the server turned out to be gone; the connection is then closed.
  bool post_on_connection(const Event& e) {
    Display* d = display_.get();
    // Lets Xlib see keyboard mapping changes, so that its key symbol lookups stay current.
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
    switch (e.type) {
      case EventType::ScrollWheel:
        scroll(e);
        break;
      case EventType::KeyDown:
      case EventType::KeyUp: {
        unsigned found = key_code_for(d, e.key_code);
        if (found == 0 || found > 255) break;
        const auto code = static_cast<KeyCode>(found);
        const bool press = e.type == EventType::KeyDown;
        if (press) hold_key(code);
        with_modifiers(e.flags, code, [&] { XTestFakeKeyEvent(d, code, press, CurrentTime); });
        if (!press) let_go_key(code);
        break;
      }
      default:
        mouse(e);
        break;
    }
    XFlush(d);
    // Closed on the thread that found the server gone: Xlib can hang closing such a
    // connection from another thread.
    if (!broken(d)) return true;
    forget_connection();
    return false;
  }

  void forget_connection() {
    display_.reset();
    held_keys_.clear();
    held_buttons_.clear();
  }

  bool connect() {
    if (display_ && broken(display_.get())) forget_connection();
    if (display_) return true;
    auto opened = open_display(kXtest | kRandr);
    if (!opened.display) return false;
    display_ = std::move(opened.display);
    repair_left_keys();
    return true;
  }

  // A poster whose process was killed leaves the keys it held pressed, with their
  // auto-repeat off, for the rest of the X session. Such keys (down, not repeating) are let
  // go, and ordinary keys repeat again; modifier keys do not repeat anyway. A key held on a
  // real keyboard is not touched: the release goes through the XTest device, which never
  // pressed it.
  void repair_left_keys() {
    Display* d = display_.get();
    char keys[32] = {};
    XQueryKeymap(d, keys);
    XKeyboardState state{};
    XGetKeyboardControl(d, &state);
    std::set<KeyCode> modifiers;
    if (XModifierKeymap* map = XGetModifierMapping(d)) {
      for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        if (map->modifiermap[i]) modifiers.insert(map->modifiermap[i]);
      }
      XFreeModifiermap(map);
    }
    bool repaired = false;
    for (int code = 8; code < 256; ++code) {
      const bool down = keys[code / 8] & (1 << (code % 8));
      const bool repeats = state.auto_repeats[code / 8] & (1 << (code % 8));
      if (!down || repeats) continue;
      XTestFakeKeyEvent(d, static_cast<unsigned>(code), False, CurrentTime);
      if (!modifiers.count(static_cast<KeyCode>(code)))
        set_repeat(static_cast<KeyCode>(code), true);
      repaired = true;
    }
    if (repaired) XSync(d, False);
  }

  void move_to(Point p) {
    XTestFakeMotionEvent(display_.get(), -1, static_cast<int>(std::floor(p.x)),
                         static_cast<int>(std::floor(p.y)), CurrentTime);
  }

  void mouse(const Event& e) {
    Display* d = display_.get();
    const ButtonChange change = button_change(e);
    with_modifiers(e.flags, 0, [&] {
      move_to(e.location);
      if (change == ButtonChange::none) return;
      const bool press = change == ButtonChange::press;
      unsigned button = x_button_for(e);
      if (press) {
        const auto now = ClickSequence::Clock::now();
        for (int i = clicks_.press(button, e.click_state, now); i > 0; --i) {
          XTestFakeButtonEvent(d, button, True, CurrentTime);
          XTestFakeButtonEvent(d, button, False, CurrentTime);
        }
      }
      XTestFakeButtonEvent(d, button, press, CurrentTime);
      if (press) {
        held_buttons_.insert(button);
      } else {
        held_buttons_.erase(button);
      }
    });
  }

  // Auto-repeat of a key pressed through us is turned off until it is let go; the value
  // remembers whether it was on.
  void hold_key(KeyCode code) {
    if (held_keys_.count(code)) return;
    Display* d = display_.get();
    XKeyboardState state{};
    XGetKeyboardControl(d, &state);
    const bool repeats = state.auto_repeats[code / 8] & (1 << (code % 8));
    if (repeats) set_repeat(code, false);
    held_keys_[code] = repeats;
  }

  void let_go_key(KeyCode code) {
    auto it = held_keys_.find(code);
    if (it == held_keys_.end()) return;
    if (it->second) set_repeat(code, true);
    held_keys_.erase(it);
  }

  void set_repeat(KeyCode code, bool on) {
    XKeyboardControl control{};
    control.key = code;
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(display_.get(), KBKey | KBAutoRepeatMode, &control);
  }

  void release_all() {
    if (held_keys_.empty() && held_buttons_.empty()) return;
    if (!display_ || broken(display_.get())) return;
    Display* d = display_.get();
    while (!held_keys_.empty()) {
      KeyCode code = held_keys_.begin()->first;
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      let_go_key(code);
    }
    for (unsigned button : held_buttons_) XTestFakeButtonEvent(d, button, False, CurrentTime);
    held_buttons_.clear();
    XSync(d, False);
  }

  void scroll(const Event& e) {
    // Vertical: positive is up (button 4); horizontal: positive is left (button 6).
    const unsigned buttons[2][2] = {{4, 5}, {6, 7}};
    for (int axis = 0; axis < 2; ++axis) {
      const int clicks = wheel_.take(e, axis);
      unsigned button = clicks > 0 ? buttons[axis][0] : buttons[axis][1];
      const int n = std::abs(clicks);
      for (int i = 0; i < n; ++i) {
        XTestFakeButtonEvent(display_.get(), button, True, CurrentTime);
        XTestFakeButtonEvent(display_.get(), button, False, CurrentTime);
      }
    }
  }

  // Runs post() with the server's modifiers equal to flags; `own` is a key code being posted
  // itself, whose modifier is left as it is.
  template <typename Post>
  void with_modifiers(uint64_t flags, KeyCode own, Post post) {
    Display* d = display_.get();
    char keys[32] = {};
    XQueryKeymap(d, keys);
    auto held = [&](KeyCode code) { return code && (keys[code / 8] & (1 << (code % 8))); };
    ModifierKeys<KeyCode> modifiers[std::size(kModifierKeysyms)];
    for (std::size_t i = 0; i < std::size(kModifierKeysyms); ++i) {
      const auto& m = kModifierKeysyms[i];
      modifiers[i] = {m.flag, XKeysymToKeycode(d, m.left), XKeysymToKeycode(d, m.right)};
    }
    // A viewer's AltGr comes with the Option flag; the third-level key gives that flag here,
    // and an Alt beside it would turn AltGr+8 into Alt+[.
    auto stays_up = [&](uint64_t flag) {
      return flag == kFlagAlternate && level3_held(d, own, keys);
    };
    with_steps(
        modifier_steps(modifiers, flags, own, held, stays_up),
        [&](KeyCode code, bool press) { XTestFakeKeyEvent(d, code, press, CurrentTime); }, post);
  }

  std::mutex mutex_;
  DisplayPtr display_;
  std::map<KeyCode, bool> held_keys_;
  std::set<unsigned> held_buttons_;
  WheelClicks wheel_;
  ClickSequence clicks_;
};

}  // namespace

std::shared_ptr<EventPoster> make_event_poster() { return std::make_shared<XTestPoster>(); }

}  // namespace nivra::platform::x11
