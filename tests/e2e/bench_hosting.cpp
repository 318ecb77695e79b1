// The hosting flow's speed over loopback, with the browser viewer through the local meeting
// point: the time from an offer's arrival to the open Channel and to the first picture the
// viewer shows (frames of a short clip are written from the accept on; the first accept of
// the process against the median of the later ones, and the median of all runs), and
// the data channel's throughput to the viewer for 32 KiB binary messages sent while no more
// than 1 MiB is buffered. For reference, ICE gathering of an answer to the same offers with
// our ICE agent settings and with the stack's defaults (router port mapping discovery on),
// in the same run.
#include <glib-object.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gst/testing.h"
#include "platform/webrtc.h"
#include "remote/lib.h"
#include "remote/sdp.h"
#include "remote/video.h"
#include "rt/rt.h"
#include "tests/e2e/h264_clip.h"
#include "tests/e2e/viewer_process.h"
#include "tools/meeting-point/fixture.h"

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kRuns = 5;
constexpr std::size_t kPiece = 32 * 1024;
constexpr uint64_t kHighWater = 1 << 20;
constexpr std::size_t kTotal = 64u << 20;

template <typename F>
auto in_task(F fn) {
  return nivra::rt::spawn(std::move(fn)).join();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_hosting: %s\n", what.c_str());
  return 1;
}

namespace webrtc = nivra::platform::webrtc;

struct NoEvents final : webrtc::PeerEvents {
  void on_gathering_state(webrtc::GatheringState) override {}
  void on_connection_state(webrtc::PeerState) override {}
  void on_data_channel(std::shared_ptr<webrtc::DataChannel>) override {}
};

// Milliseconds from set_local_description to complete gathering for an answer to `offer_sdp`;
// with `stack_defaults` the ICE agent keeps the stack's own settings. Negative on failure.
double gathering_ms(const std::string& offer_sdp, bool stack_defaults) {
  auto pc = webrtc::create_peer_connection({{}, {"0.0.0.0:0"}}, std::make_shared<NoEvents>());
  if (!pc) return -1;
  if (stack_defaults) {
    auto* agent = static_cast<GObject*>(webrtc::gst_testing::ice_agent(**pc));
    if (agent == nullptr) return -1;
    g_object_set(agent, "upnp", TRUE, "keepalive-conncheck", FALSE, nullptr);
  }
  if (!(*pc)->set_remote_description({"offer", offer_sdp})) return -1;
  auto choice = nivra::remote::sdp::choose_h264(offer_sdp);
  auto engine = nivra::remote::video::media_engine();
  if (!choice || !engine) return -1;
  if (!(*pc)->add_h264_track({"nivra-screen", "screen", 1,
                              nivra::remote::video::track_codec(*engine, *choice), std::nullopt}))
    return -1;
  auto answer = (*pc)->create_answer();
  if (!answer) return -1;
  auto start = std::chrono::steady_clock::now();
  if (!(*pc)->set_local_description(*answer)) return -1;
  if (!(*pc)->wait_gathering_complete(10s)) return -1;
  double ms = Ms(std::chrono::steady_clock::now() - start).count();
  (*pc)->close();
  return ms;
}

// The viewer's next report of `type`, also among those set aside while waiting for others.
std::optional<nlohmann::json> report_of(nivra::e2e::ViewerProcess& viewer, const std::string& type,
                                        std::chrono::milliseconds limit) {
  for (auto it = viewer.skipped.begin(); it != viewer.skipped.end(); ++it) {
    if (it->value("type", "") == type) {
      auto m = *it;
      viewer.skipped.erase(it);
      return m;
    }
  }
  return viewer.next_of(type, limit);
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::string mp_why;
  auto mp = nivra::meeting_point::Process::start({}, &mp_why);
  if (!mp) return fail("meeting point: " + mp_why);
  auto keys = nivra::sync_proto::DeviceKeys::generate();
  if (!keys) return fail("no keys");
  auto signal = nivra::remote::Signal::create(mp->base(), std::move(*keys));
  if (!signal) return fail(signal.error().to_string());
  auto host = in_task([&] { return nivra::remote::Host::start(*signal); });
  if (!host || !*host) return fail("registration failed");
  std::shared_ptr<nivra::remote::Host> h = **host;

  nivra::remote::PeerOptions options;
  options.bind = {"0.0.0.0:0"};
  options.timeout = 15s;

  std::string why;
  const auto clip = nivra::e2e::make_h264(30, 640, 360, &why);
  if (clip.empty()) return fail("no clip: " + why);

  std::vector<double> open_ms;
  std::vector<double> frame_ms;
  std::vector<double> gather_ours_ms;
  std::vector<double> gather_default_ms;
  double mbps = 0;
  for (int run = 0; run < kRuns; ++run) {
    nivra::e2e::ViewerProcess viewer;
    auto err =
        viewer.start({"--signaling=meeting-point", "--server=" + mp->base(), "--id=" + h->id(),
                      "--code=" + h->code(), "--session=bench-" + std::to_string(run)});
    if (!err.empty()) return fail(err);
    if (!viewer.next_of("offer-sent", 40s)) return fail("the viewer sent no offer");
    viewer.send({{"type", "watch-first-frame"}});
    if (!report_of(viewer, "watching", 10s)) return fail("the viewer does not watch its video");
    auto req = in_task([&] { return h->next_request(); });
    if (!req || !*req) return fail("no request");
    auto arrived = std::chrono::steady_clock::now();
    const double arrived_wall = wall_ms();
    auto accepted = in_task([&] { return h->accept(**req, options); });
    auto opened = std::chrono::steady_clock::now();
    if (!accepted || !*accepted) {
      return fail("accept: " + (accepted ? (*accepted).error().to_string() : accepted.error()));
    }
    open_ms.push_back(Ms(opened - arrived).count());
    {
      // Frames at 30 a second from the open channel on, as a session's first would come.
      std::atomic<bool> writing{true};
      auto video = (**accepted).video;
      std::thread writer([&] {
        auto next = std::chrono::steady_clock::now();
        for (std::size_t i = 0; writing.load(); ++i) {
          (void)video->write(clip[i % clip.size()], 33ms);
          next += 33ms;
          std::this_thread::sleep_until(next);
        }
      });
      auto shown = report_of(viewer, "first-frame", 20s);
      writing.store(false);
      writer.join();
      if (!shown) return fail("the viewer showed no picture");
      frame_ms.push_back((*shown)["at"].get<double>() - arrived_wall);
    }
    const std::string offer_sdp = nlohmann::json::parse((**req).offer.sdp).value("sdp", "");
    for (bool defaults : {false, true}) {
      double ms = gathering_ms(offer_sdp, defaults);
      if (ms < 0) return fail("gathering for the reference failed");
      (defaults ? gather_default_ms : gather_ours_ms).push_back(ms);
    }
    auto channel = (**accepted).channel;

    if (run == kRuns - 1) {
      if (!report_of(viewer, "open", 20s)) return fail("the viewer saw no open channel");
      viewer.send({{"type", "count"}, {"bytes", kTotal}});
      if (!viewer.next_of("counting", 10s)) return fail("the viewer does not count");
      std::vector<uint8_t> piece(kPiece, 0x5a);
      auto start = std::chrono::steady_clock::now();
      for (std::size_t sent = 0; sent < kTotal;) {
        if (channel->buffered() > kHighWater) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        auto r = channel->send(piece);
        if (!r) return fail("send: " + r.error().to_string());
        sent += kPiece;
      }
      auto counted = viewer.next_of("counted", 120s);
      auto end = std::chrono::steady_clock::now();
      if (!counted) return fail("the viewer did not receive everything");
      mbps = static_cast<double>(kTotal) / 1e6 / std::chrono::duration<double>(end - start).count();
    }
    (void)in_task([&] { channel->close(); });
    viewer.stop();
  }
  // The first accept of the process against the later ones: one-time set-up of the WebRTC
  // stack (its DTLS certificate) belongs to the start of hosting, not to the first viewer.
  const double first = open_ms.front();
  const double later = median(std::vector<double>(open_ms.begin() + 1, open_ms.end()));
  std::printf(
      "offer arrival to open channel: first accept %.1f ms, later ones p50 %.1f ms, "
      "ratio %.2f (goal at most 1.5)\n",
      first, later, first / later);
  const double first_frame = frame_ms.front();
  const double later_frame = median(std::vector<double>(frame_ms.begin() + 1, frame_ms.end()));
  std::printf(
      "offer arrival to first picture shown: first accept %.1f ms, later ones p50 %.1f ms, "
      "ratio %.2f (goal at most 1.5)\n",
      first_frame, later_frame, first_frame / later_frame);
  std::sort(open_ms.begin(), open_ms.end());
  std::printf("offer arrival to open channel: p50 %.1f ms (min %.1f, max %.1f, %d runs)\n",
              open_ms[open_ms.size() / 2], open_ms.front(), open_ms.back(), kRuns);
  const double ours = median(gather_ours_ms);
  const double defaults = median(gather_default_ms);
  std::printf(
      "ICE gathering, p50: ours %.1f ms, the stack's defaults (UPnP discovery on) %.1f ms, "
      "ratio %.2f\n",
      ours, defaults, ours / defaults);
  std::printf("data channel to the viewer, 32 KiB messages, 1 MiB buffered at most: %.1f MB/s\n",
              mbps);
  return 0;
}
