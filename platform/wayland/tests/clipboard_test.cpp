// The data-control clipboard against other programs on a headless sway: wl-copy and wl-paste,
// and data-control clients of our own making for programs that misbehave.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/clipboard_cases.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/protocols/wlr-data-control-unstable-v1.h"
#include "platform/wayland/wayland.h"
#include "platform/wlserver/sway.h"

namespace nivra::platform::wayland {
namespace {

using namespace std::chrono_literals;
using samples::Bytes;
using samples::ClipboardCases;
using samples::output_of;
using samples::random_bytes;
using samples::wait_until;

// An owner of our own making that offers the bytes as exactly one type, and serves them until
// it loses the clipboard (wl-copy offers every text type for any text type it is given).
class OneTypeOwner {
 public:
  OneTypeOwner(Bytes data, const std::string& type) : data_(std::move(data)) {
    connection_ = Connection::open(nullptr);
    if (!connection_) return;
    auto* manager = connection_->data_control_manager();
    device_ = zwlr_data_control_manager_v1_get_data_device(manager, connection_->seat());
    source_ = zwlr_data_control_manager_v1_create_data_source(manager);
    // The offers the device is told of are ours to destroy.
    static const zwlr_data_control_device_v1_listener device_listener = {
        [](void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
          static_cast<OneTypeOwner*>(self)->offers_.push_back(offer);
        },
        [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {},
        [](void*, zwlr_data_control_device_v1*) {},
        [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}};
    zwlr_data_control_device_v1_add_listener(device_, &device_listener, this);
    static const zwlr_data_control_source_v1_listener listener = {
        [](void* self, zwlr_data_control_source_v1*, const char*, int32_t fd) {
          const Bytes& bytes = static_cast<OneTypeOwner*>(self)->data_;
          for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
          }
          close(fd);
        },
        [](void* self, zwlr_data_control_source_v1*) {
          static_cast<OneTypeOwner*>(self)->done_ = true;
        }};
    zwlr_data_control_source_v1_add_listener(source_, &listener, this);
    zwlr_data_control_source_v1_offer(source_, type.c_str());
    zwlr_data_control_device_v1_set_selection(device_, source_);
    connection_->roundtrip();
    server_ = std::thread([this] {
      while (!done_ && connection_->dispatch_pending()) std::this_thread::sleep_for(5ms);
    });
  }
  ~OneTypeOwner() {
    done_ = true;
    if (server_.joinable()) server_.join();
    for (auto* offer : offers_) zwlr_data_control_offer_v1_destroy(offer);
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
  }
  OneTypeOwner(const OneTypeOwner&) = delete;
  OneTypeOwner& operator=(const OneTypeOwner&) = delete;

 private:
  Bytes data_;
  std::unique_ptr<Connection> connection_;
  zwlr_data_control_device_v1* device_ = nullptr;
  zwlr_data_control_source_v1* source_ = nullptr;
  std::vector<zwlr_data_control_offer_v1*> offers_;
  std::atomic<bool> done_{false};
  std::thread server_;
};

// A private headless sway, with wl-copy and wl-paste as the other programs: they use the same
// protocol and need no window.
class WlDesktop {
 public:
  static constexpr const char* kTextType = "text/plain;charset=utf-8";
  static constexpr const char* kAlwaysOffered = "";

  WlDesktop() {
    dir_ = testing::TempDir() + "wl-clipboard-" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
  }
  ~WlDesktop() {
    owners_.clear();
    copies_.clear();
    std::filesystem::remove_all(dir_);
  }
  WlDesktop(const WlDesktop&) = delete;
  WlDesktop& operator=(const WlDesktop&) = delete;

  std::string error() const { return sway_.error(); }
  static std::shared_ptr<Clipboard> clipboard() { return make_clipboard(); }

  // What `wl-paste` prints for a type; nothing when it fails.
  std::optional<Bytes> paste(const std::string& type) {
    return output_of("wl-paste --no-newline --type '" + type + "' 2>/dev/null");
  }
  std::string offered() {
    const auto types = output_of("wl-paste --list-types 2>/dev/null").value_or(Bytes{});
    return std::string(types.begin(), types.end());
  }

  // `wl-copy` (for Latin-1 text, an owner that offers nothing else): takes the clipboard with
  // the bytes as one type and serves them until it loses the clipboard; returns once the
  // clipboard is its.
  void copy(const Bytes& data, const std::string& type) {
    if (type == "STRING") {
      owners_.emplace_back(data, type);
    } else {
      const std::string file = dir_ + "/copy-" + std::to_string(++files_);
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size()));
      copies_.emplace_back(std::vector<std::string>{
          "sh", "-c", "exec wl-copy --foreground --type '" + type + "' < '" + file + "'"});
    }
    ASSERT_TRUE(wait_until([&] { return paste(type) == data; })) << type;
  }

 private:
  wlserver::Sway sway_;
  std::string dir_;
  int files_ = 0;
  std::list<wlserver::Program> copies_;
  std::list<OneTypeOwner> owners_;
};

// The cases of this backend alone.
class ClipboardTest : public ClipboardCases<WlDesktop> {};

// Another data-control client of our own making, for programs that misbehave.
struct RawClient {
  std::unique_ptr<Connection> connection = Connection::open(nullptr);
  zwlr_data_control_device_v1* device = nullptr;
  zwlr_data_control_offer_v1* selection = nullptr;
  std::vector<zwlr_data_control_offer_v1*> offers;
  zwlr_data_control_source_v1* source = nullptr;

  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    for (auto* offer : offers) zwlr_data_control_offer_v1_destroy(offer);
    if (source) zwlr_data_control_source_v1_destroy(source);
    if (device) zwlr_data_control_device_v1_destroy(device);
  }
  RawClient() {
    if (!connection) return;
    device = zwlr_data_control_manager_v1_get_data_device(connection->data_control_manager(),
                                                          connection->seat());
    static const zwlr_data_control_device_v1_listener listener = {
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
          static_cast<RawClient*>(data)->offers.push_back(offer);
        },
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
          static_cast<RawClient*>(data)->selection = offer;
        },
        [](void*, zwlr_data_control_device_v1*) {},
        [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}};
    zwlr_data_control_device_v1_add_listener(device, &listener, this);
    connection->roundtrip();
  }
};

TEST_F(ClipboardTest, AnOwnerOrAPasterThatNeverAnswersDoesNotHoldUs) {
  // An owner that takes the clipboard and then never handles a request: the pipe it is sent
  // stays open and empty.
  RawClient hung;
  ASSERT_TRUE(hung.connection);
  hung.source =
      zwlr_data_control_manager_v1_create_data_source(hung.connection->data_control_manager());
  zwlr_data_control_source_v1_offer(hung.source, "text/plain;charset=utf-8");
  zwlr_data_control_source_v1_offer(hung.source, "image/png");
  zwlr_data_control_device_v1_set_selection(hung.device, hung.source);
  hung.connection->roundtrip();

  auto clip = make_clipboard();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(clip->read_text(), std::nullopt);
  EXPECT_EQ(clip->read_image(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  // A paster that asks for a large value and never reads it costs us nothing lasting: the
  // next program is served.
  const Bytes big = random_bytes(2u << 20, 7);
  clip->write_image(big, "");
  RawClient slow;
  ASSERT_TRUE(slow.connection);
  ASSERT_TRUE(wait_until([&] {
    slow.connection->dispatch_pending();
    return slow.selection != nullptr;
  }));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  zwlr_data_control_offer_v1_receive(slow.selection, "image/png", fds[1]);
  slow.connection->roundtrip();
  close(fds[1]);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(desktop().paste("image/png"), big);
  close(fds[0]);
}

TEST_F(ClipboardTest, TheFactoryGivesThisClipboardInAWaylandSession) {
  const std::string text = "through the factory";
  ASSERT_NO_FATAL_FAILURE(desktop().copy(Bytes(text.begin(), text.end()), WlDesktop::kTextType));
  EXPECT_EQ(platform::clipboard()->read_text(), "through the factory");
}

}  // namespace
}  // namespace nivra::platform::wayland

// The cases every backend shares, on this one.
namespace nivra::platform::samples {
INSTANTIATE_TYPED_TEST_SUITE_P(Wayland, ClipboardCases, wayland::WlDesktop);
}  // namespace nivra::platform::samples
