// The clipboard cases every backend meets in the same way, against another program on a
// private desktop: text and images both ways, other image types, and the change count. A
// backend's test runs them with INSTANTIATE_TYPED_TEST_SUITE_P(Name, ClipboardCases, Desktop),
// where Desktop starts that private desktop and reaches its other programs:
//
//   Desktop();                      starts it; error() is empty once it runs
//   std::string error();
//   std::unique_ptr<Clipboard> clipboard();      a clipboard of the backend's making
//   std::optional<Bytes> paste(const std::string& type);    another program pastes; nothing
//                                                            when it cannot
//   void copy(const Bytes&, const std::string& type);  another program takes the clipboard with
//                                                      these bytes as one type (a gtest
//                                                      assertion when it cannot)
//   std::string offered();          the types the clipboard's owner offers now
//   static constexpr const char* kTextType;      the type another program pastes text as
//   static constexpr const char* kAlwaysOffered;  a type offered with any content ("" for none)
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/clipboard_samples.h"

namespace nivra::platform::samples {

using Bytes = std::vector<uint8_t>;

// Waits until `pred` holds; false when it still does not after `limit`.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// What a shell command prints; nothing when it fails.
inline std::optional<Bytes> output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  Bytes out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

template <typename Desktop>
class ClipboardCases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new Desktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(desktop_->error(), ""); }

  Desktop& desktop() { return *desktop_; }
  std::optional<std::string> paste_text(const std::string& type) {
    auto bytes = desktop_->paste(type);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  static Desktop* desktop_;
};

template <typename Desktop>
Desktop* ClipboardCases<Desktop>::desktop_ = nullptr;

TYPED_TEST_SUITE_P(ClipboardCases);

TYPED_TEST_P(ClipboardCases, TextCrossesBothWaysWithAnotherProgram) {
  auto clip = this->desktop().clipboard();
  const std::string text = "grüße ✓ from the viewer";
  clip->write_text(text);
  // Our text as each type another program may ask for.
  struct Pasted {
    const char* type;
    std::string expected;
  };
  const Pasted pasted[] = {
      {"UTF8_STRING", text},
      {"text/plain;charset=utf-8", text},
      {"STRING",
       "gr\xFC\xDF"
       "e ? from the viewer"},  // Latin-1
  };
  for (const auto& p : pasted) EXPECT_EQ(this->paste_text(p.type), p.expected) << p.type;
  const auto offered = this->desktop().offered();
  EXPECT_NE(offered.find(TypeParam::kTextType), std::string::npos) << offered;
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
      {"UTF-8", Bytes(utf8.begin(), utf8.end()), "UTF8_STRING", utf8},
      {"UTF-8 as plain text", Bytes(utf8.begin(), utf8.end()), "text/plain;charset=utf-8", utf8},
      {"only Latin-1 STRING offered", {'c', 'a', 'f', 0xE9}, "STRING", "café"},
      {"malformed UTF-8 arrives replaced",
       {'a', 0xFF, 'b'},
       "UTF8_STRING",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : copied) {
    SCOPED_TRACE(c.name);
    const int64_t before = clip->change_count();
    ASSERT_NO_FATAL_FAILURE(this->desktop().copy(c.bytes, c.type));
    ASSERT_TRUE(wait_until([&] { return clip->change_count() != before; }));
    EXPECT_TRUE(wait_until([&] { return clip->read_text() == c.expected; }))
        << clip->read_text().value_or("(nothing)");
    EXPECT_EQ(clip->read_image(), std::nullopt);
  }
}

TYPED_TEST_P(ClipboardCases, ImagesCrossBothWaysAlsoWhenLarge) {
  auto clip = this->desktop().clipboard();
  struct Case {
    const char* name;
    std::size_t size;
  };
  // The large ones are far beyond what one transfer holds: both sides go in pieces.
  const Case cases[] = {{"small", 3000}, {"large", 6u << 20}, {"larger", 24u << 20}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    const Bytes ours = random_bytes(c.size, seed++);
    clip->write_image(ours, std::string("caption ") + c.name);
    EXPECT_EQ(this->desktop().paste("image/png"), ours) << c.name;
    EXPECT_EQ(this->paste_text(TypeParam::kTextType), std::string("caption ") + c.name);
    const auto offered = this->desktop().offered();
    for (const char* t : {TypeParam::kAlwaysOffered, "image/png", "UTF8_STRING", "STRING",
                          "text/plain;charset=utf-8"}) {
      EXPECT_NE(offered.find(t), std::string::npos) << c.name << ": " << offered;
    }
    EXPECT_EQ(clip->read_image(), ours) << c.name;
    EXPECT_EQ(clip->read_text(), std::string("caption ") + c.name);

    const Bytes theirs = random_bytes(c.size, seed++);
    const int64_t before = clip->change_count();
    ASSERT_NO_FATAL_FAILURE(this->desktop().copy(theirs, "image/png"));
    ASSERT_TRUE(wait_until([&] { return clip->change_count() != before; })) << c.name;
    EXPECT_EQ(clip->read_image(), theirs) << c.name;
    EXPECT_EQ(clip->read_text(), std::nullopt) << c.name;
  }

  // An image without text offers no text.
  clip->write_image({1, 2, 3}, "");
  const auto offered = this->desktop().offered();
  for (const char* t : {"UTF8_STRING", "STRING", "text/plain"}) {
    EXPECT_EQ(offered.find(t), std::string::npos) << t << ": " << offered;
  }
  EXPECT_EQ(this->paste_text(TypeParam::kTextType), std::nullopt);
  EXPECT_EQ(clip->read_text(), std::nullopt);
}

TYPED_TEST_P(ClipboardCases, AnotherImageTypeIsReadAsPng) {
  auto clip = this->desktop().clipboard();
  struct Case {
    const char* type;
    const char* format;
  };
  const Case cases[] = {{"image/bmp", "bmp"}, {"image/tiff", "tiff"}, {"image/jpeg", "jpeg"}};
  const uint8_t signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& c : cases) {
    const Bytes image = picture(c.format);
    ASSERT_FALSE(image.empty()) << c.format;
    const int64_t before = clip->change_count();
    ASSERT_NO_FATAL_FAILURE(this->desktop().copy(image, c.type));
    ASSERT_TRUE(wait_until([&] { return clip->change_count() != before; })) << c.type;
    auto png = clip->read_image();
    ASSERT_TRUE(png.has_value()) << c.type;
    ASSERT_GE(png->size(), 24u);
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png->begin())) << c.type;
    // IHDR: width 2, height 3.
    EXPECT_EQ((*png)[19], 2) << c.type;
    EXPECT_EQ((*png)[23], 3) << c.type;
  }

  // An image that does not decode gives nothing.
  ASSERT_NO_FATAL_FAILURE(this->desktop().copy({1, 2, 3, 4}, "image/bmp"));
  EXPECT_TRUE(wait_until([&] { return clip->read_image() == std::nullopt; }));
}

TYPED_TEST_P(ClipboardCases, TheCountMovesOnEveryChangeOnceAndBeforeOurWriteReturns) {
  auto clip = this->desktop().clipboard();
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
    // The desktop's late notice of our own take does not move it again: that would send our
    // own write back as a change.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(clip->change_count(), after) << i;
    count = after;
  }
  const std::string theirs = "theirs";
  ASSERT_NO_FATAL_FAILURE(
      this->desktop().copy(Bytes(theirs.begin(), theirs.end()), TypeParam::kTextType));
  ASSERT_TRUE(wait_until([&] { return clip->change_count() != count; }));
  EXPECT_EQ(clip->read_text(), "theirs");

  // A second clipboard object (another process, in effect) sees our writes as changes.
  auto observer = this->desktop().clipboard();
  count = observer->change_count();
  clip->write_text("seen");
  EXPECT_TRUE(wait_until([&] { return observer->change_count() != count; }));
  EXPECT_EQ(observer->read_text(), "seen");
}

REGISTER_TYPED_TEST_SUITE_P(ClipboardCases, TextCrossesBothWaysWithAnotherProgram,
                            ImagesCrossBothWaysAlsoWhenLarge, AnotherImageTypeIsReadAsPng,
                            TheCountMovesOnEveryChangeOnceAndBeforeOurWriteReturns);

}  // namespace nivra::platform::samples
