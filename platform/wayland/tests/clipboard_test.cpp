// The data-control clipboard against another program on a headless sway: wl-copy and
// wl-paste, which use the same protocol and need no window.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/clipboard_samples.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/protocols/wlr-data-control-unstable-v1.h"
#include "platform/wayland/wayland.h"
#include "platform/wlserver/sway.h"

namespace nivra::platform::wayland {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

using samples::picture;
using samples::random_bytes;

class ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sway_ = new wlserver::Sway(); }
  static void TearDownTestSuite() {
    delete sway_;
    sway_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sway_->error().empty()) << sway_->error();
    dir_ = testing::TempDir() + "wl-clipboard-" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    copies_.clear();
    std::filesystem::remove_all(dir_);
  }

  // What `wl-paste` prints for a type; nothing when it fails.
  std::optional<Bytes> paste(const std::string& type) {
    const std::string command = "wl-paste --no-newline --type '" + type + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    Bytes out;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
      out.insert(out.end(), buffer, buffer + n);
    if (pclose(pipe) != 0) return std::nullopt;
    return out;
  }
  std::optional<std::string> paste_text(const std::string& type) {
    auto bytes = paste(type);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  std::string types() {
    FILE* pipe = popen("wl-paste --list-types 2>/dev/null", "r");
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
  }

  // `wl-copy`: takes the clipboard with the bytes as one type and serves them until it loses
  // the clipboard; returns once the clipboard is its.
  void copy(const Bytes& data, const std::string& type) {
    const std::string file = dir_ + "/copy-" + std::to_string(++files_);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    copies_.emplace_back(std::vector<std::string>{
        "sh", "-c", "exec wl-copy --foreground --type '" + type + "' < '" + file + "'"});
    ASSERT_TRUE(wait_for([&] { return paste(type) == data; })) << type;
  }
  void copy_text(const std::string& text) {
    copy(Bytes(text.begin(), text.end()), "text/plain;charset=utf-8");
  }

  static wlserver::Sway* sway_;
  std::string dir_;
  int files_ = 0;
  std::list<wlserver::Program> copies_;
};
wlserver::Sway* ClipboardTest::sway_ = nullptr;

TEST_F(ClipboardTest, TextCrossesBothWaysWithAnotherProgram) {
  auto clip = make_clipboard();
  const std::string text = "grüße ✓ from the viewer";
  clip->write_text(text);
  // Our text as each type another program may ask for.
  struct Pasted {
    const char* type;
    std::string expected;
  };
  const Pasted pasted[] = {
      {"text/plain;charset=utf-8", text},
      {"UTF8_STRING", text},
      {"STRING",
       "gr\xFC\xDF"
       "e ? from the viewer"},  // Latin-1
  };
  for (const auto& p : pasted) EXPECT_EQ(paste_text(p.type), p.expected) << p.type;
  const auto offered = types();
  EXPECT_NE(offered.find("text/plain;charset=utf-8"), std::string::npos) << offered;
  EXPECT_EQ(offered.find("image/png"), std::string::npos) << offered;
  EXPECT_EQ(clip->read_text(), text);
  EXPECT_EQ(clip->read_image(), std::nullopt);

  // Another program's text, in each type it may offer.
  struct Copied {
    const char* name;
    Bytes bytes;
    const char* type;
    std::string expected;
  };
  const std::string utf8 = "from another program ☺";
  const Copied copied[] = {
      {"UTF-8", Bytes(utf8.begin(), utf8.end()), "text/plain;charset=utf-8", utf8},
      {"malformed UTF-8 arrives replaced",
       {'a', 0xFF, 'b'},
       "UTF8_STRING",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : copied) {
    SCOPED_TRACE(c.name);
    const int64_t before = clip->change_count();
    copy(c.bytes, c.type);
    ASSERT_TRUE(wait_for([&] { return clip->change_count() != before; }));
    EXPECT_TRUE(wait_for([&] { return clip->read_text() == c.expected; }))
        << clip->read_text().value_or("(nothing)");
    EXPECT_EQ(clip->read_image(), std::nullopt);
  }
}

TEST_F(ClipboardTest, ImagesCrossBothWaysAlsoWhenLarge) {
  auto clip = make_clipboard();
  struct Case {
    const char* name;
    std::size_t size;
  };
  // The large ones are far beyond what a pipe holds: both sides go in pieces.
  const Case cases[] = {{"small", 3000}, {"large", 6u << 20}, {"larger", 24u << 20}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    const Bytes ours = random_bytes(c.size, seed++);
    clip->write_image(ours, std::string("caption ") + c.name);
    EXPECT_EQ(paste("image/png"), ours) << c.name;
    EXPECT_EQ(paste_text("text/plain;charset=utf-8"), std::string("caption ") + c.name);
    EXPECT_EQ(clip->read_image(), ours) << c.name;
    EXPECT_EQ(clip->read_text(), std::string("caption ") + c.name);

    const Bytes theirs = random_bytes(c.size, seed++);
    const int64_t before = clip->change_count();
    copy(theirs, "image/png");
    ASSERT_TRUE(wait_for([&] { return clip->change_count() != before; })) << c.name;
    EXPECT_EQ(clip->read_image(), theirs) << c.name;
    EXPECT_EQ(clip->read_text(), std::nullopt) << c.name;
  }

  // An image without text offers no text.
  clip->write_image({1, 2, 3}, "");
  const auto offered = types();
  EXPECT_EQ(offered.find("text/plain"), std::string::npos) << offered;
  EXPECT_EQ(clip->read_text(), std::nullopt);
}

TEST_F(ClipboardTest, AnotherImageTypeIsReadAsPng) {
  auto clip = make_clipboard();
  struct Case {
    const char* type;
    const char* format;
  };
  const Case cases[] = {{"image/bmp", "bmp"}, {"image/tiff", "tiff"}, {"image/jpeg", "jpeg"}};
  const uint8_t signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& c : cases) {
    const Bytes image = picture(c.format);
    ASSERT_FALSE(image.empty()) << c.format;
    copy(image, c.type);
    auto png = clip->read_image();
    ASSERT_TRUE(png.has_value()) << c.type;
    ASSERT_GE(png->size(), 24u);
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png->begin())) << c.type;
    // IHDR: width 2, height 3.
    EXPECT_EQ((*png)[19], 2) << c.type;
    EXPECT_EQ((*png)[23], 3) << c.type;
  }
}

TEST_F(ClipboardTest, TheCountMovesOnEveryChangeAndOurOwnWriteOnlyOnce) {
  auto clip = make_clipboard();
  int64_t count = clip->change_count();
  for (int i = 0; i < 5; ++i) {
    const int64_t before = clip->change_count();
    if (i % 2) {
      clip->write_image({9, 9, 9}, "t");
    } else {
      clip->write_text("ours " + std::to_string(i));
    }
    const int64_t after = clip->change_count();
    EXPECT_NE(after, before) << i;
    // The compositor's late notice of our own take does not move it again: that would send
    // our own write back as a change.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(clip->change_count(), after) << i;
    count = after;
  }
  copy_text("theirs");
  ASSERT_TRUE(wait_for([&] { return clip->change_count() != count; }));
  EXPECT_EQ(clip->read_text(), "theirs");

  // A second clipboard object (another process, in effect) sees our writes as changes.
  auto observer = make_clipboard();
  count = observer->change_count();
  clip->write_text("seen");
  EXPECT_TRUE(wait_for([&] { return observer->change_count() != count; }));
  EXPECT_EQ(observer->read_text(), "seen");
}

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
  ASSERT_TRUE(wait_for([&] {
    slow.connection->dispatch_pending();
    return slow.selection != nullptr;
  }));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  zwlr_data_control_offer_v1_receive(slow.selection, "image/png", fds[1]);
  slow.connection->roundtrip();
  close(fds[1]);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(paste("image/png"), big);
  close(fds[0]);
}

TEST_F(ClipboardTest, TheFactoryGivesThisClipboardInAWaylandSession) {
  copy_text("through the factory");
  EXPECT_EQ(platform::clipboard()->read_text(), "through the factory");
}

}  // namespace
}  // namespace nivra::platform::wayland
