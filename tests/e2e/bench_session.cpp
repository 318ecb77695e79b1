// The session engine's figures over loopback with the browser viewer, on a 1920x1080 private
// X server, beside reference encoders measured the same way in the same run:
//   busy screen (fresh noise every frame): frames per second decoded by the viewer, host CPU,
//     grab-to-track latency; the same screen through GStreamer (ximagesrc ! x264enc) and
//     ffmpeg (x11grab ! libx264) with our encoder settings (4:2:0 as NV12, superfast,
//     zerolatency, Main profile, 4 Mbit/s with a one-second buffer, a key frame every 60
//     frames and none for scene cuts), with their frame rates and the ratios of CPU per frame.
//     ximagesrc's damage tracking costs extra when the whole screen changes, so GStreamer runs
//     both with and without it. A side that does not hold 30 frames per second is marked, and
//     then no ratio is given. Ours also sends over WebRTC; the references only encode;
//   still screen for 20 s: host CPU and bits per second (near 0: an unchanged screen gives
//     one frame, then nothing until it changes);
//   a 400x300 region changing: host CPU;
//   a file to the viewer: MB/s with the 1 MiB back-pressure rule;
//   a key from the viewer to the X event (including the viewer's own command path);
//   a square that changes on the screen to the decoded pixel at the viewer, on a still screen
//     and with the 400x300 region changing beside it, ours and a plain GStreamer webrtcbin
//     sender (ximagesrc ! x264enc ! rtph264pay ! webrtcbin, our encoder settings) to a viewer
//     of its own, with the ratios; and ours again with two windows of ours on screen (where
//     the main window and the session bar stand) whose live dots pulse, against the same
//     windows away, under the earlier pacing rule (a frame of the dots alone held the next
//     change back for a whole interval) and the current one, in turn in the same run;
//   the application itself in a session (started through WebKitWebDriver, consent given in
//     its page, the main window and the session bar shown) on a screen where nothing moves
//     but its own live dots: the cores of all its processes together, WebKit's included.
// Then bench_wayland_session, when it was built, gives the same figures on a headless sway.
// CPU is given in cores (CPU seconds per second), the host's own and the X server's.
//
// Run: bench_session (the viewer's npm packages must be installed in tests/e2e).
// Internally it runs itself with --paint=full|region as the program that changes the screen.
// With --only=app it gives only the application's figure; with --only=dots only the
// change-to-pixel figure beside our own windows' live dots.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "base/encoding.h"
#include "platform/common/frame_pacing.h"
#include "platform/common/own_windows.h"
#include "platform/xserver/xvfb.h"
#include "remote-host/lib.h"
#include "remote/peer.h"
#include "remote/sdp.h"
#include "remote/video.h"
#include "rt/rt.h"
#include "screen/stream.h"
#include "tests/e2e/bench_common.h"
#include "tests/e2e/viewer_process.h"
#include "tests/e2e/webdriver.h"
#include "tools/meeting-point/fixture.h"

// clang-format off
#include <X11/Xlib.h>  // last: its macros clash with names above
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "tests/e2e/x11_noise.h"
// clang-format on

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace nivra::e2e::bench;

constexpr int kW = 1920, kH = 1080;
// The change-to-pixel figure beside our own windows' dots: rounds, and changes per round in
// each case.
constexpr int kDotRounds = 4, kDotChanges = 50;

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_session: %s\n", what.c_str());
  return 1;
}

// The painter: fresh noise in a window (the whole screen, or 400x300) 30 times a second
// until its standard input closes.
int paint(bool full) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  int r = 0;
  {
    nivra::e2e::NoiseWindow win(dpy, full ? 0 : 200, full ? 0 : 200, full ? kW : 400,
                                full ? kH : 300, 1);
    r = paint_until_stdin_closes([&] { win.paint(); });
  }
  XCloseDisplay(dpy);
  return r;
}

// The application in a session on a screen where nothing else moves: the cores of all its
// processes over `d`, by process name, and the frames the viewer decoded per second.
void app_live_dots(Clock::duration d) {
  const std::string binary = NIVRA_APP_BINARY;
  std::string why;
  auto mp = nivra::meeting_point::Process::start({}, &why);
  if (!mp) {
    std::printf("the application in a session: not measured (meeting point: %s)\n", why.c_str());
    return;
  }
  const fs::path home = fs::temp_directory_path() / ("nivra-bench-app-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  // WebKitWebDriver hands its environment to the application it starts.
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"NIVRA_REMOTE_SERVER", mp->base()},
      {"NIVRA_STUN_SERVER", ""}};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [k, v] : env) {
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(k.c_str(), v.c_str(), 1);
  }
  auto result = [&]() -> std::string {
    nivra::e2e::WebDriver driver;
    if (auto e = driver.start(nivra::e2e::free_port()); !e.empty()) return e;
    if (auto e = driver.new_session(binary, {"--automation"}); !e.empty()) return e;
    auto shown = driver.wait_for(
        "const v = [...document.querySelectorAll('.field .value')].map(e => e.textContent);"
        "return v.length === 2 && /\\d/.test(v[0]) ? v : null;",
        30s);
    if (!shown.is_array()) return "the main window shows no ID and code";
    auto digits = [](const std::string& t) {
      std::string out;
      for (char c : t)
        if (c >= '0' && c <= '9') out += c;
      return out;
    };
    nivra::e2e::ViewerProcess v;
    if (auto e = v.start({"--signaling=meeting-point", "--server=" + mp->base(),
                          "--id=" + digits(shown[0]), "--code=" + digits(shown[1]),
                          "--name=Bench Helper", "--session=s-bench"});
        !e.empty())
      return e;
    if (!v.next_of("offer-sent", 30s)) return "the viewer sent no offer";
    auto consent = driver.wait_for("return document.querySelector('.consent h2') !== null;", 30s);
    if (consent != true) return "no consent dialog";
    if (!driver.click_xpath("//div[contains(@class,'consent')]//button[contains(@class,'go')]"))
      return "no button to allow control";
    if (!v.next_of("answered", 30s) || !v.next_of("open", 30s)) return "the session did not open";
    v.send({{"type", "wait-frames"}, {"count", 1}, {"timeoutMs", 20000}});
    auto first = v.next_of("stats", 30s);
    if (!first || first->value("framesDecoded", 0.0) < 1) return "the viewer decoded no frame";
    // The main window and the session bar are both shown.
    auto windows = [] {
      int n = 0;
      if (FILE* p =
              popen("xdotool search --onlyvisible --name '^Nivra Remote$' 2>/dev/null", "r")) {
        for (int c; (c = std::fgetc(p)) != EOF;) n += c == '\n';
        pclose(p);
      }
      return n;
    };
    auto shown_by = Clock::now() + 20s;
    while (windows() != 2 && Clock::now() < shown_by) std::this_thread::sleep_for(100ms);
    if (windows() != 2)
      return "the main window and the session bar are not both shown (" +
             std::to_string(windows()) + " windows)";
    // Let start-up work settle (the session bar's first paint, the first frames).
    std::this_thread::sleep_for(5s);
    const pid_t app = descendant_named(fs::path(binary).filename().string().substr(0, 15));
    if (app <= 0) return "the application's process is not found";
    auto before = processes();
    const auto pids = tree_of(before, app);
    v.send({{"type", "stats"}});
    auto s0 = v.next_of("stats", 10s);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(d);
    auto after = processes();
    v.send({{"type", "stats"}});
    auto s1 = v.next_of("stats", 10s);
    const double t = secs(Clock::now() - t0);
    std::map<std::string, std::pair<int, double>> by_name;  // processes, cores
    double total = 0;
    for (pid_t pid : pids) {
      auto a = after.find(pid);
      if (a == after.end()) continue;  // gone: counted up to here by no one
      const double used = (a->second.cpu - before[pid].cpu) / t;
      by_name[a->second.comm].first += 1;
      by_name[a->second.comm].second += used;
      total += used;
    }
    std::string parts;
    for (const auto& [name, used] : by_name) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s%s x%d %.3f", parts.empty() ? "" : ", ", name.c_str(),
                    used.first, used.second);
      parts += buf;
    }
    const double fps =
        s0 && s1 ? (s1->value("framesDecoded", 0.0) - s0->value("framesDecoded", 0.0)) / t : 0.0;
    std::printf(
        "the application in a session, only its live dots changing (%.0f s): %.3f cores in all "
        "(goal at most 0.15; %zu processes: %s); the viewer decoded %.1f frames/s\n",
        t, total, pids.size(), parts.c_str(), fps);
    v.stop();
    driver.delete_session();
    return {};
  }();
  if (!result.empty())
    std::printf("the application in a session: not measured (%s)\n", result.c_str());
  for (const auto& [k, v] : saved) {
    if (v)
      setenv(k.c_str(), v->c_str(), 1);
    else
      unsetenv(k.c_str());
  }
  fs::remove_all(home);
}

// The square of the change-to-pixel figures: 64x64 at (100, 100), bright or dark.
class Square {
 public:
  Square() : dpy_(XOpenDisplay(nullptr)) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(dpy_, DefaultScreen(dpy_));
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 100, 100, 64, 64, 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
  }
  ~Square() {
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  Square(const Square&) = delete;
  Square& operator=(const Square&) = delete;

  // Returns once the X server has the change.
  void show(bool bright) {
    const int screen = DefaultScreen(dpy_);
    XSetWindowBackground(dpy_, win_, bright ? WhitePixel(dpy_, screen) : BlackPixel(dpy_, screen));
    XClearWindow(dpy_, win_);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  Window win_ = 0;
};

// Two windows registered as our own where the main window and the session bar stand (away
// from the square), whose 12x12 live dots pulse as ours do (16 steps in 1.4 s), drawn by a
// thread with a connection of its own; on screen, or away (unmapped).
class OwnDots {
 public:
  OwnDots() : dpy_(XOpenDisplay(nullptr)) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xffffff;
    const int places[2][4] = {{300, 150, 900, 640}, {760, 0, 400, 48}};
    for (int i = 0; i < 2; ++i) {
      windows_[i] = XCreateWindow(
          dpy_, DefaultRootWindow(dpy_), places[i][0], places[i][1],
          static_cast<unsigned>(places[i][2]), static_cast<unsigned>(places[i][3]), 0,
          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
      nivra::platform::add_own_window(windows_[i]);
    }
    XSync(dpy_, False);
    pulse_ = std::thread([this] {
      Display* p = XOpenDisplay(nullptr);
      GC gc = XCreateGC(p, windows_[0], 0, nullptr);
      for (unsigned step = 0; !done_; ++step) {
        const unsigned level = 0x40 + (step % 16) * 0x0c;
        XSetForeground(p, gc, (level << 16) | 0xa000);
        for (Window w : windows_) XFillRectangle(p, w, gc, 16, 18, 12, 12);
        XSync(p, False);
        std::this_thread::sleep_for(std::chrono::microseconds(1'400'000 / 16));
      }
      XFreeGC(p, gc);
      XCloseDisplay(p);
    });
  }
  ~OwnDots() {
    done_ = true;
    pulse_.join();
    for (Window w : windows_) {
      nivra::platform::remove_own_window(w);
      XDestroyWindow(dpy_, w);
    }
    XCloseDisplay(dpy_);
  }
  OwnDots(const OwnDots&) = delete;
  OwnDots& operator=(const OwnDots&) = delete;

  void show(bool on_screen) {
    for (Window w : windows_) {
      if (on_screen) {
        XMapRaised(dpy_, w);
      } else {
        XUnmapWindow(dpy_, w);
      }
    }
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  Window windows_[2] = {0, 0};
  std::atomic<bool> done_{false};
  std::thread pulse_;
};

// Change on screen to decoded pixel with our own windows' live dots on screen, against the
// same windows away, under the earlier rule (a frame of the dots alone held the next change
// back for a whole interval) and the current one, in turn: `rounds` rounds of `changes`
// changes in each of the four, so that a busier moment of the machine falls on all of them.
void own_dots_beside_the_square(nivra::e2e::ViewerProcess& v, Square& square, int rounds,
                                int changes) {
  struct Case {
    bool earlier_rule, on_screen;
    std::vector<double> ms;
  };
  Case cases[4] = {{true, false, {}}, {true, true, {}}, {false, false, {}}, {false, true, {}}};
  auto& earlier = nivra::platform::own_frames_take_whole_interval_for_testing();
  {
    OwnDots dots;
    for (int round = 0; round < rounds; ++round) {
      for (Case& c : cases) {
        earlier = c.earlier_rule;
        dots.show(c.on_screen);
        std::this_thread::sleep_for(1s);
        auto ms = change_to_pixel(
            v, [&](bool bright) { square.show(bright); }, changes);
        c.ms.insert(c.ms.end(), ms.begin(), ms.end());
      }
    }
  }
  earlier = false;
  std::printf(
      "change on screen to decoded pixel with our own windows' live dots (main window and "
      "session bar, %.1f changes/s), %d rounds:\n",
      16 / 1.4, rounds);
  for (const Case& c : cases) {
    print_latency(std::string("  ") + (c.earlier_rule ? "earlier rule" : "current rule") +
                      (c.on_screen ? ", windows on screen" : ", windows away    "),
                  c.ms, "changes");
  }
  auto ratio = [](const std::vector<double>& a, const std::vector<double>& b, double p) {
    const double d = percentile(b, p);
    return d > 0 ? percentile(a, p) / d : 0.0;
  };
  for (int rule = 0; rule < 2; ++rule) {
    const Case& away = cases[rule * 2];
    const Case& on = cases[rule * 2 + 1];
    std::printf("  %s, on screen / away: p50 %.2f, p99 %.2f\n",
                rule == 0 ? "earlier rule" : "current rule", ratio(on.ms, away.ms, 0.5),
                ratio(on.ms, away.ms, 0.99));
  }
  std::printf("  windows on screen, current / earlier rule: p50 %.2f, p99 %.2f\n",
              ratio(cases[3].ms, cases[1].ms, 0.5), ratio(cases[3].ms, cases[1].ms, 0.99));
}

// The plain GStreamer sender the change-to-pixel figure is compared with: ximagesrc !
// videoconvert ! x264enc ! rtph264pay ! webrtcbin, with our encoder settings (4:2:0 as NV12,
// superfast, zerolatency, Main profile, 4 Mbit/s) and ximagesrc's damage tracking on, as ours
// grabs only what changed. It answers the viewer's offer once gathering is complete (the
// viewer takes no trickled candidates).
class ReferenceSender {
 public:
  ReferenceSender() = default;
  ReferenceSender(const ReferenceSender&) = delete;
  ReferenceSender& operator=(const ReferenceSender&) = delete;
  ~ReferenceSender() {
    if (webrtc_ != nullptr) gst_object_unref(webrtc_);
    if (pipeline_ != nullptr) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }

  // Starts the pipeline on `display` and answers `offer_sdp`; the answer's SDP text, or an
  // error text in `error`.
  std::string answer(const std::string& display, const std::string& offer_sdp, std::string* error) {
    gst_init(nullptr, nullptr);
    auto choice = nivra::remote::sdp::choose_h264(offer_sdp);
    if (!choice) return *error = "the viewer offered no usable H.264", "";
    const std::string pt = std::to_string(choice->payload_type);
    const std::string desc =
        "ximagesrc display-name=" + display +
        " use-damage=true show-pointer=false ! video/x-raw,framerate=30/1 ! videoconvert ! "
        "video/x-raw,format=NV12 ! x264enc tune=zerolatency speed-preset=superfast "
        "bitrate=4000 vbv-buf-capacity=1000 key-int-max=60 option-string=scenecut=0 ! "
        "video/x-h264,profile=main ! rtph264pay config-interval=-1 aggregate-mode=zero-latency "
        "pt=" +
        pt + " ! application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" + pt +
        " ! webrtcbin name=w bundle-policy=max-bundle";
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(desc.c_str(), &err);
    if (err != nullptr) {
      *error = std::string("pipeline: ") + err->message;
      g_error_free(err);
      return {};
    }
    webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "w");
    GstPad* sink = webrtc_ != nullptr ? gst_element_get_static_pad(webrtc_, "sink_0") : nullptr;
    if (sink == nullptr) return *error = "webrtcbin has no sending pad", "";
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    gst_object_unref(sink);
    if (trans != nullptr) {
      // Without preferences webrtcbin answers with the offer's first H.264 entry, which need
      // not be the payload type the payloader writes.
      GstCaps* prefs =
          gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                              G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                              G_TYPE_INT, static_cast<int>(choice->payload_type),
                              "packetization-mode", G_TYPE_STRING, "1", nullptr);
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "codec-preferences", prefs, nullptr);
      gst_caps_unref(prefs);
      g_object_unref(trans);
    }
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return *error = "the pipeline does not start", "";

    // The viewer's mDNS host candidates cannot be resolved here; its checks still reach us.
    std::string sdp;
    std::istringstream lines(offer_sdp);
    for (std::string line; std::getline(lines, line);)
      if (!(line.rfind("a=candidate", 0) == 0 && line.find(".local ") != std::string::npos))
        sdp += line + "\n";
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &msg);
    if (msg == nullptr) return *error = "the offer does not parse", "";
    GstWebRTCSessionDescription* offer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(offer);

    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
    gst_promise_wait(p);
    const GstStructure* reply = gst_promise_get_reply(p);
    GstWebRTCSessionDescription* answer = nullptr;
    if (reply != nullptr)
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(p);
    if (answer == nullptr) return *error = "webrtcbin made no answer", "";
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(answer);

    auto end = Clock::now() + 15s;
    for (;;) {
      GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
      g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
      if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
      if (Clock::now() > end) return *error = "gathering did not complete", "";
      std::this_thread::sleep_for(20ms);
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (local == nullptr) return *error = "no local description", "";
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--paint=full") return paint(true);
  if (argc > 1 && std::string(argv[1]) == "--paint=region") return paint(false);
  std::signal(SIGPIPE, SIG_IGN);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  nivra::platform::xserver::Xvfb server(kW, kH, {});
  if (!server.error().empty()) return fail("Xvfb: " + server.error());
  const pid_t xserver = child_named("Xvfb");
  if (argc > 1 && std::string(argv[1]) == "--only=app") {
    app_live_dots(20s);
    return 0;
  }
  Viewer viewer;
  if (auto e = viewer.connect(); !e.empty()) return fail(e);
  std::printf("bench_session: %dx%d Xvfb %s, browser viewer over loopback\n", kW, kH,
              server.display().c_str());
  if (argc > 1 && std::string(argv[1]) == "--only=dots") {
    Engine engine(viewer);
    std::this_thread::sleep_for(3s);
    Square square;
    viewer.process.send({{"type", "watch-pixel"}, {"x", 132}, {"y", 132}});
    if (!viewer.process.next_of("watching", 10s))
      return fail("the viewer does not watch the pixel");
    own_dots_beside_the_square(viewer.process, square, kDotRounds, kDotChanges);
    engine.stop();
    viewer.close_channel();
    return 0;
  }

  // 1. Busy screen through the stream, the video queue and the track, timing each frame from
  //    its grab to its write.
  Cpu ours{};
  double ours_fps = 0;  // frames written to the track per second
  {
    Child painter({self, "--paint=full"}, true);
    std::this_thread::sleep_for(1s);
    auto want = std::make_shared<std::atomic<bool>>(true);
    auto [tx, rx] = nivra::rt::bounded<std::pair<nivra::remote_host::Bytes, int64_t>>(
        nivra::remote_host::kVideoQueue);
    std::vector<double> grab_to_write;
    std::mutex lat_mutex;
    auto pump = nivra::rt::spawn([&, rx = std::move(rx)]() mutable {
      for (;;) {
        auto f = rx.pop();
        if (!f) return;
        (void)viewer.video->write(f->first, 33ms);
        auto now_us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
                .count();
        std::lock_guard g(lat_mutex);
        grab_to_write.push_back(static_cast<double>(now_us - f->second) / 1000.0);
      }
    });
    auto stream = nivra::screen::Stream::start(std::nullopt, kW, kH, 30, 4000000, want,
                                               [tx, want](nivra::screen::EncodedFrame f) {
                                                 if (!tx.try_push({std::move(f.annexb), f.pts_us}))
                                                   want->store(true);
                                               });
    if (!stream) return fail("stream: " + stream.error());
    std::this_thread::sleep_for(2s);
    {
      std::lock_guard g(lat_mutex);
      grab_to_write.clear();
    }
    double f0 = viewer.stats().value("framesDecoded", 0.0);
    auto written = [&] {
      std::lock_guard g(lat_mutex);
      return grab_to_write.size();
    };
    const size_t w0 = written();
    auto t0 = Clock::now();
    ours = measure(xserver, 10s);
    ours_fps = static_cast<double>(written() - w0) / secs(Clock::now() - t0);
    double fps = (viewer.stats().value("framesDecoded", 0.0) - f0) / secs(Clock::now() - t0);
    stream = nivra::Result<nivra::screen::Stream, std::string>(nivra::fail(std::string("stopped")));
    tx.reset();
    (void)pump.join();
    std::lock_guard g(lat_mutex);
    std::printf(
        "busy screen: %.1f frames/s written%s, %.1f decoded by the viewer; host %.3f cores "
        "(%.2f ms per frame), X server %.3f cores\n",
        ours_fps, ours_fps >= 28.5 ? "" : " (does not hold 30)", fps, ours.host,
        ours_fps > 0 ? ours.host / ours_fps * 1000 : 0.0, ours.server);
    std::printf("busy screen: grab to track write p50 %.1f ms, p99 %.1f ms (%zu frames)\n",
                percentile(grab_to_write, 0.5), percentile(grab_to_write, 0.99),
                grab_to_write.size());
  }

  // 2. References on the same busy screen, with our encoder settings. Their CPU and frames
  //    are counted over 10 s after 2 s of start-up; the frames come from each one's own count
  //    (fpsdisplaysink's, ffmpeg's progress; both every 100 ms), read from a file at both ends.
  const std::string counts =
      (fs::temp_directory_path() / ("nivra-bench-ref-" + std::to_string(getpid()))).string();
  auto reference = [&](const std::string& name, std::vector<std::string> args,
                       const std::function<double(const std::string&)>& frames_so_far) {
    Child painter({self, "--paint=full"}, true);
    std::this_thread::sleep_for(1s);
    Child ref(std::move(args), false, counts);
    if (!ref.ok()) {
      std::printf("reference %s: could not be started\n", name.c_str());
      return;
    }
    auto read_counts = [&] {
      std::ifstream in(counts);
      return frames_so_far(
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    };
    std::this_thread::sleep_for(2s);
    const double c0 = cpu_of(ref.pid()), x0 = cpu_of(xserver), n0 = read_counts();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(10s);
    const double c1 = cpu_of(ref.pid()), x1 = cpu_of(xserver), n1 = read_counts();
    const double t = secs(Clock::now() - t0);
    (void)ref.stop();
    fs::remove(counts);
    const double cores = (c1 - c0) / t, xs = (x1 - x0) / t, fps = (n1 - n0) / t;
    const double per_frame = fps > 0 ? cores / fps * 1000 : 0.0;
    const double ours_per_frame = ours_fps > 0 ? ours.host / ours_fps * 1000 : 0.0;
    std::printf(
        "reference %s: %.1f frames/s%s; %.3f cores (%.2f ms per frame), X server %.3f cores\n",
        name.c_str(), fps, fps >= 28.5 ? "" : " (does not hold 30)", cores, per_frame, xs);
    if (fps < 28.5 || ours_fps < 28.5) {
      // CPU per frame at different frame rates says little: no ratio.
      std::printf("  ours/ref: not compared (the frame rates differ: %.1f and %.1f frames/s)\n",
                  ours_fps, fps);
      return;
    }
    std::printf("  ours/ref: CPU per frame %.2f (with X server %.2f); cores %.2f\n",
                per_frame > 0 ? ours_per_frame / per_frame : 0.0,
                fps > 0 && ours_fps > 0
                    ? ((ours.host + ours.server) / ours_fps) / ((cores + xs) / fps)
                    : 0.0,
                cores > 0 ? ours.host / cores : 0.0);
  };
  // The last number after `key` in `text`.
  auto last_number = [](const std::string& text, const std::string& key) {
    auto at = text.rfind(key);
    return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + key.size());
  };
  for (bool damage : {true, false}) {
    reference(std::string("gstreamer, use-damage=") + (damage ? "true" : "false"),
              {"gst-launch-1.0",
               "-v",
               "ximagesrc",
               "display-name=" + server.display(),
               std::string("use-damage=") + (damage ? "true" : "false"),
               "show-pointer=true",
               "!",
               "video/x-raw,framerate=30/1",
               "!",
               "videoconvert",
               "!",
               "video/x-raw,format=NV12",
               "!",
               "x264enc",
               "tune=zerolatency",
               "speed-preset=superfast",
               "bitrate=4000",
               "vbv-buf-capacity=1000",
               "key-int-max=60",
               "option-string=scenecut=0",
               "!",
               "video/x-h264,profile=main",
               "!",
               "fpsdisplaysink",
               "video-sink=fakesink",
               "text-overlay=false",
               "sync=false",
               "fps-update-interval=100"},
              [&](const std::string& text) { return last_number(text, "rendered: "); });
  }
  reference("ffmpeg",
            {"ffmpeg",
             "-loglevel",
             "fatal",
             "-nostats",
             "-progress",
             "pipe:1",
             "-stats_period",
             "0.1",
             "-f",
             "x11grab",
             "-framerate",
             "30",
             "-video_size",
             std::to_string(kW) + "x" + std::to_string(kH),
             "-i",
             server.display(),
             "-pix_fmt",
             "nv12",
             "-c:v",
             "libx264",
             "-preset",
             "superfast",
             "-tune",
             "zerolatency",
             "-profile:v",
             "main",
             "-b:v",
             "4M",
             "-maxrate",
             "4M",
             "-bufsize",
             "4M",
             "-g",
             "60",
             "-sc_threshold",
             "0",
             "-f",
             "null",
             "-"},
            [&](const std::string& text) { return last_number(text, "frame="); });

  // 3. A whole session: still screen, one region changing, a file, a key.
  Engine engine(viewer);
  auto& session = engine.session;
  auto& stop = engine.stop_flag;
  std::this_thread::sleep_for(3s);
  still_screen(viewer, xserver, "X server");
  region_changing(self, xserver, "X server", 2s);

  // The file: every message's bytes are known in advance, so the viewer counts them all.
  {
    const size_t size = 64u << 20;
    fs::path file = fs::temp_directory_path() / ("nivra-bench-" + std::to_string(getpid()));
    {
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 20, 'x');
      for (size_t i = 0; i < size / block.size(); ++i) out << block;
    }
    const uint32_t id = session->next_id.load();
    uint64_t total =
        nivra::remote_proto::write_host_msg(
            nivra::remote_proto::host_msg::File{id, file.filename().string(), size})
            .size() +
        nivra::remote_proto::write_host_msg(nivra::remote_proto::host_msg::FileDone{id}).size();
    std::string piece(nivra::remote_host::kFilePiece, 'x');
    total += (size / piece.size()) *
             nivra::remote_proto::write_host_msg(
                 nivra::remote_proto::host_msg::Chunk{id, nivra::base::b64(piece)})
                 .size();
    viewer.process.send({{"type", "count"}, {"bytes", total}});
    viewer.process.next_of("counting", 10s);
    auto t1 = Clock::now();
    auto sent = nivra::rt::spawn([&] {
                  return nivra::remote_host::send_file(session, viewer.channel, stop, file);
                }).join();
    auto counted = viewer.process.next_of("counted", 120s);
    double t = secs(Clock::now() - t1);
    fs::remove(file);
    if (counted && sent && *sent)
      std::printf("file to the viewer: %.1f MB/s (%zu MiB)\n", static_cast<double>(size) / 1e6 / t,
                  size >> 20);
    else
      std::printf("file to the viewer: not measured\n");
  }

  // A key from the viewer to the X event, through the viewer's command path too.
  {
    Display* dpy = XOpenDisplay(nullptr);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask;
    Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
    std::vector<double> ms;
    for (int i = 0; i < 30; ++i) {
      auto s = Clock::now();
      for (bool down : {true, false})
        viewer.process.send(
            {{"type", "send"},
             {"text", json{{"t", "key"}, {"code", "KeyA"}, {"down", down}}.dump()}});
      bool got = false;
      while (!got && Clock::now() - s < 2s) {
        while (XPending(dpy) > 0) {
          XEvent e;
          XNextEvent(dpy, &e);
          if (e.type == KeyPress) got = true;
        }
        if (!got) std::this_thread::sleep_for(200us);
      }
      if (got) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      std::this_thread::sleep_for(50ms);
    }
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    print_latency("viewer key to X event (with the viewer's command path)", ms, "keys");
  }
  // A square that turns bright and dark on the screen, to the same pixel in the viewer's
  // decoded picture (both clocks are this computer's wall clock): on a still screen, and with
  // the 400x300 region changing beside it; ours, then the plain webrtcbin sender to a viewer
  // of its own.
  Square square;
  auto show = [&](bool bright) { square.show(bright); };
  // Both scenes for the viewer `v`, which already watches the pixel.
  struct Scenes {
    std::vector<double> still, region;
  };
  auto both_scenes = [&](nivra::e2e::ViewerProcess& v) {
    Scenes s;
    std::this_thread::sleep_for(1s);
    s.still = change_to_pixel(v, show);
    Child painter({self, "--paint=region"}, true);
    std::this_thread::sleep_for(1s);
    s.region = change_to_pixel(v, show);
    return s;
  };
  auto print_scene = [](const char* who, const char* scene, const std::vector<double>& ms) {
    print_latency(std::string("change on screen to decoded pixel, ") + who + ", " + scene, ms,
                  "changes");
  };
  Scenes ours_pixel;
  viewer.process.send({{"type", "watch-pixel"}, {"x", 132}, {"y", 132}});
  if (viewer.process.next_of("watching", 10s)) {
    ours_pixel = both_scenes(viewer.process);
    print_scene("ours", "still screen", ours_pixel.still);
    print_scene("ours", "a 400x300 region changing", ours_pixel.region);
    own_dots_beside_the_square(viewer.process, square, kDotRounds, kDotChanges);
  } else {
    std::printf("change on screen to decoded pixel, ours: not measured\n");
  }

  engine.stop();
  viewer.close_channel();

  {
    nivra::e2e::ViewerProcess rv;
    ReferenceSender ref;
    std::string why = rv.start({"--video=h264"});
    auto offer = why.empty() ? rv.next_of("offer", 30s) : std::nullopt;
    if (why.empty() && !offer) why = "the viewer made no offer";
    std::string answer;
    if (why.empty()) {
      answer = ref.answer(server.display(), (*offer)["offer"].value("sdp", ""), &why);
      if (why.empty())
        rv.send({{"type", "answer"}, {"answer", {{"type", "answer"}, {"sdp", answer}}}});
    }
    if (why.empty()) {
      rv.send({{"type", "wait-frames"}, {"count", 1}, {"timeoutMs", 20000}});
      auto s = rv.next_of("stats", 30s);
      if (!s || s->value("framesDecoded", 0.0) < 1) why = "the viewer decoded no frame";
    }
    if (why.empty()) {
      rv.send({{"type", "watch-pixel"}, {"x", 132}, {"y", 132}});
      if (!rv.next_of("watching", 10s)) why = "the viewer does not watch the pixel";
    }
    if (!why.empty()) {
      std::printf("change on screen to decoded pixel, plain webrtcbin: not measured (%s)\n",
                  why.c_str());
    } else {
      Scenes plain = both_scenes(rv);
      print_scene("plain webrtcbin", "still screen", plain.still);
      print_scene("plain webrtcbin", "a 400x300 region changing", plain.region);
      auto ratio = [](double o, double r) { return r > 0 ? o / r : 0.0; };
      for (auto [scene, o, r] :
           {std::tuple{"still screen", &ours_pixel.still, &plain.still},
            std::tuple{"a 400x300 region changing", &ours_pixel.region, &plain.region}}) {
        std::printf("  ours/plain webrtcbin, %s: p50 %.2f, p99 %.2f (goal at most 0.4)\n", scene,
                    ratio(percentile(*o, 0.5), percentile(*r, 0.5)),
                    ratio(percentile(*o, 0.99), percentile(*r, 0.99)));
      }
    }
  }
  app_live_dots(20s);

  // The same figures on a Wayland desktop, from the program built beside this one.
  const fs::path wayland = fs::path(self).parent_path() / "bench_wayland_session";
  if (fs::exists(wayland)) {
    std::fflush(stdout);
    if (std::system(wayland.c_str()) != 0) std::printf("bench_wayland_session: failed\n");
  }
  return 0;
}
