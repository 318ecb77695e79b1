// The CLIPBOARD selection as the clipboard.
//
// Owning the selection means answering other programs' requests for as long as we own it, so
// an owner thread with a connection and a hidden window of its own does that: it answers
// TARGETS, TIMESTAMP and each type offered, sends large values in INCR pieces, and counts the
// selection's changes of owner from XFixes notifications. Reads run on the caller's thread,
// on a reader connection of their own, one at a time. Every wait on another program has a
// time limit, so a hung or hostile owner or requestor cannot hold us.
#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/common/clipboard_data.h"
#include "platform/common/clipboard_limits.h"
#include "platform/x11/x11.h"

namespace nivra::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using namespace clipboard_limits;

constexpr const char* kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"};

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// An unmapped input-only window that hears about changes of its own properties: where
// selection transfers are delivered.
Window hidden_window(Display* d) {
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                       CopyFromParent, CWEventMask, &attrs);
}

std::string atom_name(Display* d, Atom a) {
  if (a == None) return {};
  char* name = XGetAtomName(d, a);
  if (!name) return {};
  std::string out(name);
  XFree(name);
  return out;
}

int wait_readable(int fd, int extra_fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  pollfd fds[2] = {{fd, POLLIN, 0}, {extra_fd, POLLIN, 0}};
  return poll(fds, extra_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long>(left.count(), INT_MAX)));
}

// A window property's whole value: its type, format and bytes (format-32 items as 32-bit
// values).
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<uint8_t> bytes;
  bool ok = false;
};

Property read_property(Display* d, Window w, Atom property, bool remove) {
  Property out;
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, offset, 1 << 20, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
      return out;
    }
    out.type = type;
    out.format = format;
    if (data && items) {
      if (format == 32) {
        // Xlib hands format-32 items over as longs.
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < items; ++i) {
          const auto v = static_cast<uint32_t>(longs[i]);
          const auto* b = reinterpret_cast<const uint8_t*>(&v);
          out.bytes.insert(out.bytes.end(), b, b + 4);
        }
      } else {
        const std::size_t size = items * static_cast<std::size_t>(format / 8);
        out.bytes.insert(out.bytes.end(), data, data + size);
      }
    }
    if (data) XFree(data);
    if (type == None) break;
    const std::size_t unit = format == 32 ? 4 : format == 16 ? 2 : 1;
    offset += static_cast<long>(items * unit / 4);
    if (after == 0 || out.bytes.size() > kMaxRead) break;
  }
  if (remove) XDeleteProperty(d, w, property);
  out.ok = true;
  return out;
}

std::vector<Atom> atoms_of(const Property& p) {
  std::vector<Atom> out;
  if (p.format != 32) return out;
  for (std::size_t i = 0; i + 4 <= p.bytes.size(); i += 4) {
    uint32_t v = 0;
    std::memcpy(&v, p.bytes.data() + i, 4);
    out.push_back(v);
  }
  return out;
}

void set_property(Display* d, Window w, Atom property, Atom type, int format, const void* data,
                  std::size_t items, int mode = PropModeReplace) {
  if (format == 32) {
    // Xlib takes format-32 items as longs.
    const auto* values = static_cast<const uint32_t*>(data);
    std::vector<long> longs(values, values + items);
    XChangeProperty(d, w, property, type, 32, mode,
                    reinterpret_cast<const unsigned char*>(longs.data()), static_cast<int>(items));
  } else {
    XChangeProperty(d, w, property, type, format, mode, static_cast<const unsigned char*>(data),
                    static_cast<int>(items));
  }
}

// What we offer while we own the selection.
struct Content {
  std::string text;  // UTF-8; empty: no text offered
  std::vector<uint8_t> png;
  bool has_image = false;
};

// ---- the reader ----

class Reader {
 public:
  ~Reader() = default;

  // The value of `target` from the selection's owner: its type and bytes, or nothing when
  // the owner refuses, does not answer in time, or there is no owner.
  std::optional<Property> convert(const char* target_name) {
    timed_out_ = false;
    if (!connect()) return std::nullopt;
    Display* d = display_.get();
    const Atom target = atom(d, target_name);
    XDeleteProperty(d, window_, property_);
    XConvertSelection(d, clipboard_, target, property_, window_, CurrentTime);
    XFlush(d);
    const auto start = Clock::now();
    XEvent notify{};
    if (!next(
            [&](const XEvent& e) {
              return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                     e.xselection.selection == clipboard_ && e.xselection.target == target;
            },
            start + kWaitLimit, &notify)) {
      timed_out_ = true;
      drop();  // an answer that comes late must not be taken for the next one
      return std::nullopt;
    }
    if (notify.xselection.property == None) return std::nullopt;
    Property p = read_property(d, window_, property_, false);
    if (!p.ok || p.type == None) return std::nullopt;
    if (p.type != incr_) {
      XDeleteProperty(d, window_, property_);
      XFlush(d);
      if (p.bytes.size() > kMaxRead) return std::nullopt;
      return p;
    }
    // INCR: every deletion of the property asks for the next piece; an empty piece ends.
    Property whole;
    whole.ok = true;
    XDeleteProperty(d, window_, property_);
    XFlush(d);
    for (;;) {
      const auto deadline = std::min(Clock::now() + kWaitLimit, start + kReadLimit);
      if (!next(
              [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ &&
                       e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
              },
              deadline, nullptr)) {
        timed_out_ = true;
        drop();  // pieces that come late must not land in the next read
        return std::nullopt;
      }
      Property piece = read_property(d, window_, property_, true);
      XFlush(d);
      if (!piece.ok) return std::nullopt;
      if (piece.bytes.empty()) break;
      whole.type = piece.type;
      whole.format = piece.format;
      whole.bytes.insert(whole.bytes.end(), piece.bytes.begin(), piece.bytes.end());
      if (whole.bytes.size() > kMaxRead) {
        drop();  // the owner goes on sending into a window that is gone
        return std::nullopt;
      }
    }
    return whole;
  }

  // The owner's offered types; nothing when it does not answer TARGETS.
  std::optional<std::vector<std::string>> targets() {
    auto p = convert("TARGETS");
    if (!p) return std::nullopt;
    std::vector<std::string> out;
    for (Atom a : atoms_of(*p)) out.push_back(atom_name(display_.get(), a));
    return out;
  }

  Window owner() {
    if (!connect()) return None;
    return XGetSelectionOwner(display_.get(), clipboard_);
  }

  // Whether the last convert() ended because the owner did not answer in time.
  bool timed_out() const { return timed_out_; }

  // Closes a connection whose server went away. Called on the thread that used it last: Xlib
  // can hang closing such a connection from another thread.
  void drop_if_broken() {
    if (display_ && broken(display_.get())) drop();
  }

 private:
  bool connect() {
    if (display_ && broken(display_.get())) drop();
    if (display_) return true;
    auto opened = open_display(0);
    if (!opened.display) return false;
    display_ = std::move(opened.display);
    Display* d = display_.get();
    window_ = hidden_window(d);
    clipboard_ = atom(d, "CLIPBOARD");
    property_ = atom(d, "NIVRA_CLIPBOARD");
    incr_ = atom(d, "INCR");
    return true;
  }

  void drop() {
    display_.reset();
    window_ = None;
  }

  template <typename Match>
  bool next(Match match, Clock::time_point deadline, XEvent* found) {
    Display* d = display_.get();
    for (;;) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (match(e)) {
          if (found) *found = e;
          return true;
        }
      }
      if (broken(d)) return false;
      if (wait_readable(ConnectionNumber(d), -1, deadline) <= 0) return false;
    }
  }

  DisplayPtr display_;
  Window window_ = None;
  Atom clipboard_ = None;
  Atom property_ = None;
  Atom incr_ = None;
  bool timed_out_ = false;
};

// ---- the owner ----

class Owner {
 public:
  explicit Owner(std::atomic<int64_t>& changes) : changes_(changes) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { stop(); }

  // Starts the thread when it is not running; false when the display cannot be opened.
  bool start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() && !ended_) return true;
    if (thread_.joinable()) thread_.join();
    auto opened = open_display(kXfixes);
    if (!opened.display) return false;
    if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    display_ = std::move(opened.display);
    // What a thread on a server that went away left is of no use on the new connection.
    content_.reset();
    owning_ = false;
    pending_.reset();
    transfers_.clear();
    counted_take_ = false;
    take_time_ = CurrentTime;
    setup();
    ended_ = false;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    poke();
    if (thread_.joinable()) thread_.join();
    display_.reset();
    if (wake_ >= 0) {
      close(wake_);
      wake_ = -1;
    }
  }

  // Takes the selection with `content`; true once we own it (the change count has moved).
  bool take(Content content) {
    auto done = std::make_shared<Done>();
    {
      std::lock_guard lock(mutex_);
      if (ended_ || !thread_.joinable()) return false;
      commands_.push_back({std::make_shared<const Content>(std::move(content)), done});
    }
    poke();
    std::unique_lock lock(done->mutex);
    done->cv.wait_for(lock, kWaitLimit + 500ms, [&] { return done->result.has_value(); });
    return done->result.value_or(false);
  }

  // Our content when we are the owner the server names.
  std::shared_ptr<const Content> content_if_owner(Window owner) {
    std::lock_guard lock(mutex_);
    if (owner == None || owner != window_ || !owning_) return nullptr;
    return content_;
  }

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> result;
    void finish(bool ok) {
      {
        std::lock_guard lock(mutex);
        if (!result) result = ok;
      }
      cv.notify_all();
    }
  };
  struct Command {
    std::shared_ptr<const Content> content;
    std::shared_ptr<Done> done;
  };
  // A value going to a requestor in INCR pieces.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    int format;
    std::shared_ptr<const std::vector<uint8_t>> data;
    std::size_t sent = 0;
    bool finished = false;  // the empty closing piece is out
    Clock::time_point deadline;
  };

  void poke() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  }

  void setup() {
    Display* d = display_.get();
    window_ = hidden_window(d);
    clipboard_ = atom(d, "CLIPBOARD");
    targets_ = atom(d, "TARGETS");
    timestamp_ = atom(d, "TIMESTAMP");
    multiple_ = atom(d, "MULTIPLE");
    incr_ = atom(d, "INCR");
    utf8_ = atom(d, "UTF8_STRING");
    text_ = atom(d, "TEXT");
    plain_utf8_ = atom(d, "text/plain;charset=utf-8");
    png_ = atom(d, "image/png");
    stamp_ = atom(d, "NIVRA_TIMESTAMP");
    int error_base = 0;
    XFixesQueryExtension(d, &fixes_event_, &error_base);
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Larger values go in INCR pieces of this size.
    long max = XExtendedMaxRequestSize(d);
    if (max == 0) max = XMaxRequestSize(d);
    piece_ = std::clamp<std::size_t>(static_cast<std::size_t>(max) * 4 - 1024, 4096, 256 * 1024);
    XSync(d, False);
  }

  void run() {
    Display* d = display_.get();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      uint64_t count = 0;
      [[maybe_unused]] auto n = read(wake_, &count, sizeof count);
      run_commands();
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        handle(e);
      }
      expire();
      if (broken(d)) break;
      // Idle, the thread sleeps until the server or a write wakes it.
      const bool timed = pending_ || !transfers_.empty();
      wait_readable(ConnectionNumber(d), wake_, Clock::now() + (timed ? 200ms : 1h));
    }
    // Closed here: Xlib can hang closing, from another thread, a connection whose server
    // went away under this one.
    display_.reset();
    std::deque<Command> left;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      owning_ = false;
      left.swap(commands_);
      if (pending_) left.push_back(std::move(*pending_));
      pending_.reset();
    }
    for (auto& c : left) c.done->finish(false);
  }

  // A take first asks the server for a timestamp (an empty append to our own window), then
  // becomes the owner at that time.
  void run_commands() {
    std::deque<Command> commands;
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
    }
    for (auto& c : commands) {
      if (pending_) pending_->done->finish(false);  // a newer write wins
      pending_ = std::move(c);
      pending_since_ = Clock::now();
      set_property(display_.get(), window_, stamp_, XA_STRING, 8, "", 0, PropModeAppend);
      XFlush(display_.get());
    }
  }

  void finish_take(Time time) {
    if (!pending_) return;
    Display* d = display_.get();
    Command c = std::move(*pending_);
    pending_.reset();
    {
      std::lock_guard lock(mutex_);
      content_ = std::move(c.content);
    }
    XSetSelectionOwner(d, clipboard_, window_, time);
    const bool ours = XGetSelectionOwner(d, clipboard_) == window_;
    if (ours) {
      {
        std::lock_guard lock(mutex_);
        owning_ = true;
      }
      take_time_ = time;
      counted_take_ = true;
      changes_.fetch_add(1);
    }
    c.done->finish(ours);
  }

  void handle(const XEvent& e) {
    if (e.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
      if (n.selection != clipboard_) return;
      // Our own take was counted when it was made.
      if (counted_take_ && n.subtype == XFixesSetSelectionOwnerNotify && n.owner == window_ &&
          n.selection_timestamp == take_time_) {
        counted_take_ = false;
        return;
      }
      changes_.fetch_add(1);
      return;
    }
    switch (e.type) {
      case PropertyNotify:
        if (e.xproperty.window == window_ && e.xproperty.atom == stamp_) {
          finish_take(e.xproperty.time);
        } else if (e.xproperty.state == PropertyDelete) {
          next_piece(e.xproperty.window, e.xproperty.atom);
        }
        break;
      case SelectionClear:
        if (e.xselectionclear.window == window_ && e.xselectionclear.selection == clipboard_) {
          std::lock_guard lock(mutex_);
          owning_ = false;
          content_.reset();
        }
        break;
      case SelectionRequest:
        answer(e.xselectionrequest);
        break;
      default:
        break;
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    Display* d = display_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Obsolete requestors name no property: the target's name serves.
    const Atom property = request.property == None ? request.target : request.property;
    std::shared_ptr<const Content> content;
    {
      std::lock_guard lock(mutex_);
      if (owning_) content = content_;
    }
    const bool in_time = request.time == CurrentTime || request.time >= take_time_;
    if (content && request.selection == clipboard_ && request.owner == window_ && in_time &&
        request.target != multiple_) {
      if (send_value(request.requestor, property, request.target, content))
        reply.property = property;
    }
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  // Puts the value of `target` on the requestor's property; false when it is not offered.
  bool send_value(Window requestor, Atom property, Atom target,
                  const std::shared_ptr<const Content>& shared) {
    Display* d = display_.get();
    const Content& content = *shared;
    const bool has_text = !content.text.empty();
    if (target == targets_) {
      std::vector<uint32_t> list = {static_cast<uint32_t>(targets_),
                                    static_cast<uint32_t>(timestamp_)};
      if (content.has_image) list.push_back(static_cast<uint32_t>(png_));
      if (has_text) {
        for (Atom a : {utf8_, plain_utf8_, text_, Atom(XA_STRING)})
          list.push_back(static_cast<uint32_t>(a));
      }
      set_property(d, requestor, property, XA_ATOM, 32, list.data(), list.size());
      return true;
    }
    if (target == timestamp_) {
      const auto time = static_cast<uint32_t>(take_time_);
      set_property(d, requestor, property, XA_INTEGER, 32, &time, 1);
      return true;
    }
    if (content.has_image && target == png_) {
      put(requestor, property, png_,
          std::shared_ptr<const std::vector<uint8_t>>(shared, &content.png));
      return true;
    }
    if (has_text && (target == utf8_ || target == plain_utf8_ || target == text_)) {
      put(requestor, property, target == text_ ? utf8_ : target,
          std::make_shared<const std::vector<uint8_t>>(content.text.begin(), content.text.end()));
      return true;
    }
    if (has_text && target == XA_STRING) {
      const std::string latin1 = utf8_to_latin1(content.text);
      put(requestor, property, XA_STRING,
          std::make_shared<const std::vector<uint8_t>>(latin1.begin(), latin1.end()));
      return true;
    }
    return false;
  }

  void put(Window requestor, Atom property, Atom type,
           std::shared_ptr<const std::vector<uint8_t>> data) {
    Display* d = display_.get();
    if (data->size() <= piece_) {
      set_property(d, requestor, property, type, 8, data->data(), data->size());
      return;
    }
    // Too large for one request: announce INCR with a lower bound of the size and send the
    // pieces as the requestor deletes the property.
    XSelectInput(d, requestor, PropertyChangeMask);
    const auto size = static_cast<uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
    set_property(d, requestor, property, incr_, 32, &size, 1);
    transfers_.push_back(Transfer{requestor, property, type, 8, std::move(data), 0, false,
                                  Clock::now() + kTransferLimit});
  }

  void next_piece(Window requestor, Atom property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      Display* d = display_.get();
      if (it->finished) {
        end_transfer(it);
        return;
      }
      const std::size_t n = std::min(piece_, it->data->size() - it->sent);
      set_property(d, requestor, property, it->type, 8, it->data->data() + it->sent, n);
      it->sent += n;
      if (n == 0) it->finished = true;
      it->deadline = Clock::now() + kTransferLimit;
      XFlush(d);
      if (it->finished) end_transfer(it);
      return;
    }
  }

  void end_transfer(std::list<Transfer>::iterator it) {
    const Window requestor = it->requestor;
    transfers_.erase(it);
    const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    if (!more) XSelectInput(display_.get(), requestor, NoEventMask);
  }

  void expire() {
    const auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      auto here = it++;
      if (here->deadline < now) end_transfer(here);
    }
    // A take whose timestamp never came (the server is gone or stuck) fails.
    if (pending_ && now - pending_since_ > kWaitLimit) {
      pending_->done->finish(false);
      pending_.reset();
    }
  }

  std::atomic<int64_t>& changes_;
  std::mutex mutex_;  // guards the fields below up to display_
  std::deque<Command> commands_;
  std::shared_ptr<const Content> content_;
  bool owning_ = false;
  bool stopping_ = false;
  bool ended_ = false;

  DisplayPtr display_;
  std::thread thread_;
  int wake_ = -1;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None, timestamp_ = None, multiple_ = None, incr_ = None;
  Atom utf8_ = None, text_ = None, plain_utf8_ = None, png_ = None, stamp_ = None;
  int fixes_event_ = 0;
  std::size_t piece_ = 64 * 1024;
  // Used only on the owner thread.
  std::optional<Command> pending_;
  Clock::time_point pending_since_;
  Time take_time_ = CurrentTime;
  bool counted_take_ = false;
  std::list<Transfer> transfers_;
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard() : owner_(changes_) {}

  std::optional<std::string> read_text() override {
    owner_.start();
    std::lock_guard lock(read_mutex_);
    Settle settle{reader_};
    if (auto own = owner_.content_if_owner(reader_.owner())) {
      if (own->text.empty()) return std::nullopt;
      return own->text;
    }
    auto offered = reader_.targets();
    std::vector<const char*> tries;
    if (offered) {
      for (const char* t : kTextTargets) {
        if (std::find(offered->begin(), offered->end(), t) != offered->end()) tries.push_back(t);
      }
    } else if (!reader_.timed_out() && reader_.owner() != None) {
      // An owner that does not list its types may still give text.
      tries.assign(std::begin(kTextTargets), std::end(kTextTargets));
    }
    for (const char* t : tries) {
      auto p = reader_.convert(t);
      if (!p || p->format != 8) continue;
      if (std::strcmp(t, "STRING") == 0) return latin1_to_utf8(p->bytes);
      return utf8_or_replaced(
          std::string_view(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size()));
    }
    return std::nullopt;
  }

  std::optional<std::vector<uint8_t>> read_image() override {
    owner_.start();
    std::lock_guard lock(read_mutex_);
    Settle settle{reader_};
    if (auto own = owner_.content_if_owner(reader_.owner())) {
      if (!own->has_image) return std::nullopt;
      return own->png;
    }
    auto offered = reader_.targets();
    if (!offered) return std::nullopt;
    auto has = [&](const char* t) {
      return std::find(offered->begin(), offered->end(), t) != offered->end();
    };
    if (has("image/png")) {
      auto p = reader_.convert("image/png");
      if (p && p->format == 8) return std::move(p->bytes);
      return std::nullopt;
    }
    for (const char* t : kImageTypes) {
      if (!has(t)) continue;
      auto p = reader_.convert(t);
      if (!p || p->format != 8) return std::nullopt;
      return image_as_png(p->bytes);
    }
    return std::nullopt;
  }

  void write_text(const std::string& text) override {
    if (!owner_.start()) return;
    (void)owner_.take(Content{utf8_or_replaced(text), {}, false});
  }

  void write_image(const std::vector<uint8_t>& png, const std::string& text) override {
    if (!owner_.start()) return;
    (void)owner_.take(Content{utf8_or_replaced(text), png, true});
  }

  int64_t change_count() override {
    owner_.start();
    return changes_.load();
  }

 private:
  struct Settle {
    Reader& reader;
    ~Settle() { reader.drop_if_broken(); }
  };

  std::atomic<int64_t> changes_{0};
  Owner owner_;
  std::mutex read_mutex_;
  Reader reader_;
};

}  // namespace

std::shared_ptr<Clipboard> make_clipboard() { return std::make_shared<X11Clipboard>(); }

}  // namespace nivra::platform::x11
