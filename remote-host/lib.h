// The session engine: one accepted session from the greeting to the end.
//
// remote_host::run opens the screen stream, greets the viewer, starts the side tasks
// (video_pump, keep_awake and, with control, clipboard_watch) and then acts on every control
// message of the viewer until the data channel closes, the stop flag is set or a display
// switch fails. send_file, send_files_task and send_chat are what the person at this computer
// sends on their own; report is the session's heartbeat at the signaling service.
//
// Every function that waits runs inside an rt task (rt::spawn): its waits end when that task
// is aborted.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "remote-proto/control.h"
#include "rt/queue.h"
#include "screen/encoder.h"
#include "screen/stream.h"
#include "sync-proto/lib.h"

namespace nivra::remote {
class Channel;
class VideoOut;
}  // namespace nivra::remote

namespace nivra::remote_host {

using Bytes = std::vector<uint8_t>;

/// The session's shared stop flag: set (release stores) to end the session, never cleared.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
/// Asks the capture side for a key frame with its next encoded picture.
using KeyframeFlag = std::shared_ptr<std::atomic<bool>>;

/// Encoded frames travel from the encoder's threads to video_pump through a queue of this
/// many frames.
inline constexpr size_t kVideoQueue = 30;

/// One encoded frame on its way to the video track: the Annex B access unit and the capture
/// time of its picture (microseconds on the monotonic clock; 0 when unknown).
struct VideoFrame {
  Bytes annexb;
  int64_t pts_us = 0;
};
/// The start of the transfer ids of files sent from this computer (bit 31 set).
inline constexpr uint32_t kOutgoingIds = 0x80000000;
/// Most incoming files open at once.
inline constexpr size_t kMaxIncoming = 8;
/// Longest clipboard text taken or sent, in bytes.
inline constexpr size_t kMaxClipText = 60000;
/// Longest chat line, in bytes after trimming.
inline constexpr size_t kMaxChat = 4000;
/// Bytes queued on the data channel above which file pieces and image parts wait.
inline constexpr uint64_t kSendBacklog = 1048576;
/// Bytes of one outgoing file piece.
inline constexpr size_t kFilePiece = 32768;
/// Largest outgoing file (exactly 4 GiB is allowed).
inline constexpr uint64_t kMaxOutgoingSize = 4294967296;
/// Why control ended when the desktop gave no reason of its own.
inline constexpr std::string_view kInputStopped = "this desktop stopped taking input";

// What the engine reports to its owner.
namespace host_event {
/// The viewer sent a chat line (trimmed, 1 to 4,000 bytes).
struct Chat {
  std::string text;
};
/// An incoming file was completed.
struct FileSaved {
  std::string name;
  std::filesystem::path path;
};
/// An incoming file was refused, broke or was stopped.
struct FileFailed {
  std::string name;
  std::string error;
};
/// A file sent to the viewer started, progressed or ended.
struct Sending {
  std::string name;
  std::string error;  // "" when there is none
  uint64_t sent = 0;
  uint64_t size = 0;
  uint32_t id = 0;
  bool done = false;
};
/// The viewer asks for a restart (only with control).
struct Restart {
  remote_proto::Secret password;
};
/// The desktop stopped taking the viewer's pointer and keys: the session goes on without
/// control, and the viewer was told why (the desktop's reason, never empty).
struct ControlEnded {
  std::string reason;
};
}  // namespace host_event

using HostEvent = std::variant<host_event::Chat, host_event::FileSaved, host_event::FileFailed,
                               host_event::Sending, host_event::Restart, host_event::ControlEnded>;

/// The shared handle of one running session, held by the owner's record of the session, by
/// the session loop and by every running send_files_task.
class Session {
 public:
  using Callback = std::function<void(HostEvent)>;

  /// Session::new: an empty cancel set and next_id at 0x80000000. ("new" is a keyword.)
  [[nodiscard]] static std::shared_ptr<Session> new_(Callback on_event);

  explicit Session(Callback callback) : on_event(std::move(callback)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Marks a transfer from this computer as stopped by the viewer.
  void cancel_sent(uint32_t id);
  /// Takes `id` out of the cancel set; true when it was there.
  [[nodiscard]] bool take_cancelled(uint32_t id);
  /// Reports one event to the owner (on the calling task; returns when the owner did).
  void emit(HostEvent event) const;

  /// The owner's callback; called from the loop's task and from file-sending tasks.
  const Callback on_event;
  /// The next id of a file sent from this computer.
  std::atomic<uint32_t> next_id{kOutgoingIds};

 private:
  /// Transfer ids from this computer that are to stop.
  std::set<uint32_t> cancelled;
  std::mutex cancelled_lock;
};

/// The encoder's bit rate for a picture level (0 to 2) and the relay flag.
[[nodiscard]] uint32_t bitrate(uint8_t level, bool relay);

/// Writes `msg` as compact JSON and sends it as one data-channel message; the outcome is not
/// looked at.
void send_msg(const remote::Channel& channel, const remote_proto::HostMsg& msg);

/// Runs one session and returns the reason why it ended: "the session ended", the failure
/// text of the screen stream at the start, or that of a failed display switch.
[[nodiscard]] std::string run(std::shared_ptr<Session> session,
                              std::shared_ptr<remote::Channel> channel,
                              std::shared_ptr<remote::VideoOut> video, StopFlag stop, bool control);

/// A running stream and the id of the display it shows.
struct Opened {
  nivra::screen::Stream stream;
  uint32_t shown = 0;
};

/// What a session asks of every screen stream it opens: input on the display when the person
/// allowed control (a desktop portal then asks for both in one dialog), and an end to a start
/// that waits for the desktop's dialog once the session is over (the viewer left, or the stop
/// flag was set): the dialog is withdrawn and the start fails with capture::kGivenUp.
struct ScreenOptions {
  bool with_input = false;
  std::function<bool()> given_up;
};

/// Starts the stream of `display` (none: the first display) at most 1920 x 1080, 30 frames
/// per second, at `bitrate`, its encoded frames going into the video queue through an
/// EncodedCallback. Error: the failure text of the stream.
[[nodiscard]] nivra::Result<Opened, std::string> open_screen(std::optional<uint32_t> display,
                                                             KeyframeFlag want_keyframe,
                                                             rt::Sender<VideoFrame> video_queue,
                                                             uint32_t bitrate,
                                                             const ScreenOptions& options = {});

/// Switches the stream in `slot` from display `shown` to `display`: the old stream stops
/// first; when the new display does not open, the previous one is opened again (unless the
/// start was given up). On success `shown` is the display now shown; when both fail the slot
/// stays empty and the last failure's text comes back.
[[nodiscard]] nivra::Result<nivra::Unit, std::string> show(
    std::optional<nivra::screen::Stream>& slot, uint32_t& shown, uint32_t display, uint32_t bitrate,
    KeyframeFlag want_keyframe, const rt::Sender<VideoFrame>& video_queue,
    const ScreenOptions& options = {});

/// The encoded-frame callback of a stream: queues each frame without waiting; a frame that
/// finds the queue full or closed is dropped and a key frame requested.
struct EncodedCallback {
  rt::Sender<VideoFrame> video_queue;
  KeyframeFlag want_keyframe;
  void operator()(nivra::screen::EncodedFrame frame) const;
};

/// Writes the queued frames to the video track, each with a duration of 33 ms and time-stamped
/// with its capture time, until the queue closes or a frame arrives after the stop flag was set.
void video_pump(rt::Receiver<VideoFrame> frames, StopFlag stop,
                std::shared_ptr<remote::VideoOut> video);

/// Declares local user activity at once and every 30 s until the stop flag is set.
void keep_awake(StopFlag stop);

/// The clipboard change count last handled: after the loop's own write, or the watch's send.
struct ChangeCount {
  std::mutex lock;
  int64_t value = 0;
  /// Stores `v` and gives the value it replaced.
  int64_t exchange(int64_t v) {
    std::lock_guard g(lock);
    return std::exchange(value, v);
  }
  void store(int64_t v) {
    std::lock_guard g(lock);
    value = v;
  }
};

/// Every 700 ms, sends the clipboard's text or image to the viewer when it changed since the
/// last handled change, until the stop flag is set.
void clipboard_watch(StopFlag stop, std::shared_ptr<ChangeCount> last_change,
                     std::shared_ptr<remote::Channel> channel);

/// Sends one file to the viewer in 32 KiB pieces, with progress reports through the
/// session's callback. Error: a failure text (the file cannot be opened or read, is larger
/// than 4 GB, or a piece could not be sent).
[[nodiscard]] nivra::Result<nivra::Unit, std::string> send_file(
    const std::shared_ptr<Session>& session, const std::shared_ptr<remote::Channel>& channel,
    const StopFlag& stop, const std::filesystem::path& path);

/// Sends the files one after the other; their failures are not looked at.
void send_files_task(std::shared_ptr<Session> session, std::shared_ptr<remote::Channel> channel,
                     StopFlag stop, std::vector<std::filesystem::path> paths);

/// Sends one chat line, trimmed. Errors: "a chat line is empty or too long", or the text of
/// the channel's error.
[[nodiscard]] nivra::Result<nivra::Unit, std::string> send_chat(const remote::Channel& channel,
                                                                std::string_view text);

/// What the heartbeat needs from the application.
class App {
 public:
  virtual ~App() = default;
  /// The device keys, or why they cannot be had.
  [[nodiscard]] virtual nivra::Result<sync_proto::DeviceKeys, std::string> identity() = 0;
  /// The signaling address.
  [[nodiscard]] virtual nivra::Result<std::string, std::string> server() = 0;
  /// Ends the session whose stop flag is `session` with `reason`, when it is still the running
  /// one; `here` tells whether this computer decided it.
  virtual void end_session(const StopFlag& session, std::string reason, bool here) = 0;
};

/// Tells the signaling service every 60 s that the session `session_id` still runs, and that
/// it has ended once the stop flag is set; a heartbeat answered with stop ends the session
/// through the application with the service's reason.
void report(std::shared_ptr<App> app, std::string session_id, StopFlag stop);

/// Trims Unicode white space at both ends of a UTF-8 text.
[[nodiscard]] std::string_view trim(std::string_view text);

}  // namespace nivra::remote_host
