// The real application with its real page, driven through WebKitWebDriver, against the local
// meeting point and browser viewers: the page's ID and session code, the consent dialog, and
// the host's control messages as a viewer received them.
//
// The desktop the application shows its windows on is the fixture's own: a fixture for X11
// (Xvfb) or Wayland (headless sway) starts it before AppSessionE2e::SetUp and stops it after
// AppSessionE2e::TearDown, and takes the pictures of the application's windows from it.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "tests/e2e/viewer_process.h"
#include "tests/e2e/webdriver.h"
#include "tools/meeting-point/fixture.h"

namespace nivra::e2e {

// Waits until `done` holds; false when it still does not after `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// A control message from the host, as the viewer reported it.
inline std::optional<nlohmann::json> host_message(const nlohmann::json& report) {
  if (!report.contains("binary")) return std::nullopt;
  auto bytes = nivra::base::unb64(report["binary"].get<std::string>());
  if (!bytes) return std::nullopt;
  auto j = nlohmann::json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A picture of part of the screen: rows of 8-bit red, green and blue.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;

  // How many colours it shows, every other pixel of every other row looked at: a blank
  // window shows one or two, the page many.
  [[nodiscard]] size_t colours() const {
    std::set<uint32_t> seen;
    for (int y = 0; y < height; y += 2) {
      for (int x = 0; x < width; x += 2) {
        const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
        seen.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
      }
    }
    return seen.size();
  }
  // Writes it as PNG; an error text, or empty.
  [[nodiscard]] std::string save_png(const std::filesystem::path& file) const {
    if (width <= 0 || height <= 0 || rgb.size() != size_t(width) * size_t(height) * 3)
      return "the picture is empty";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                                 height, width * 3, nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (saved) return {};
    std::string why = error ? error->message : "gdk-pixbuf failed";
    if (error) g_error_free(error);
    return why;
  }
};

class AppSessionE2e : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // The application's windows as the desktop shows them: the screen cropped to the smallest
  // rectangle that holds them all; nothing, with the reason in `why`, when it cannot be taken.
  // (Taken from the desktop, not through the driver: WebKitGTK's own screenshot never answers
  // while the web views paint without GL, as they do wherever GL runs on the CPU.)
  virtual std::optional<Picture> app_windows_picture(std::string& why) = 0;

  // `desktop` names the desktop in the names of the test's folders and screenshots.
  explicit AppSessionE2e(std::string desktop) : desktop_(std::move(desktop)) {}

  // With the desktop running: the meeting point, a home of the test's own and the
  // application started through the driver, showing its ID and code.
  void SetUp() override {
    const char* build = std::getenv("NIVRA_BUILD_DIR");
    ASSERT_TRUE(build);
    binary_ = std::string(build) + "/app/nivra-remote";
    std::string why;
    mp_ = nivra::meeting_point::Process::start({}, &why);
    ASSERT_TRUE(mp_) << why;
    home_ = std::filesystem::temp_directory_path() /
            ("nivra-app-e2e-" + desktop_ + "-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "Downloads");
    // WebKitWebDriver hands its environment to the application it starts.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("NIVRA_REMOTE_SERVER", mp_->base().c_str(), 1);
    ASSERT_EQ(driver_.start(free_port()), "");
    start_app();
  }

  void TearDown() override {
    for (auto& v : viewers_) v->stop();
    if (HasFailure()) save_screenshot("failure", false);
    driver_.stop();
    mp_.reset();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  void start_app() {
    using namespace std::chrono_literals;
    ASSERT_EQ(driver_.new_session(binary_, {"--automation"}), "");
    auto shown = driver_.wait_for(
        "const v = [...document.querySelectorAll('.field .value')].map(e => e.textContent);"
        "return v.length === 2 && /\\d/.test(v[0]) ? v : null;",
        30s);
    ASSERT_TRUE(shown.is_array()) << driver_.script("return document.body.innerText");
    id_ = digits(shown[0]);
    code_ = digits(shown[1]);
    ASSERT_EQ(code_.size(), 8u);
  }

  static std::string digits(const std::string& s) {
    std::string out;
    for (char c : s)
      if (c >= '0' && c <= '9') out += c;
    return out;
  }

  // Saves a picture of the application's windows as
  // `<build>/tests/e2e/screenshots/<desktop>-<test>-<name>.png`. When `drawn`, the windows
  // must show the page: a picture that cannot be taken or saved, or a blank one, fails the
  // test.
  void save_screenshot(const std::string& name, bool drawn = true) {
    std::string why;
    auto picture = app_windows_picture(why);
    // What the page has just shown may take a moment to reach the screen.
    auto blank = [&] { return !picture || picture->colours() <= kDrawnColours; };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         drawn && blank() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      picture = app_windows_picture(why);
    }
    if (picture && drawn && picture->colours() <= kDrawnColours) {
      why = "the windows show " + std::to_string(picture->colours()) + " colours: not drawn";
    }
    const char* build = std::getenv("NIVRA_BUILD_DIR");
    const std::filesystem::path dir =
        std::filesystem::path(build ? build : ".") / "tests" / "e2e" / "screenshots";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const auto file = dir / (desktop_ + "-" + test + "-" + name + ".png");
    if (picture) {
      if (auto saved = picture->save_png(file); !saved.empty()) why = saved;
    }
    if (why.empty()) return;
    if (drawn) {
      ADD_FAILURE() << "screenshot \"" << name << "\": " << why;
    } else {
      std::fprintf(stderr, "screenshot \"%s\": %s\n", name.c_str(), why.c_str());
    }
  }
  // More colours than a blank window shows.
  static constexpr size_t kDrawnColours = 20;

  // A viewer that asks this computer for a session through the meeting point.
  ViewerProcess& viewer(const std::string& name, const std::string& session,
                        std::vector<std::string> extra = {}) {
    using namespace std::chrono_literals;
    viewers_.push_back(std::make_unique<ViewerProcess>());
    auto& v = *viewers_.back();
    std::vector<std::string> args{
        "--signaling=meeting-point", "--server=" + mp_->base(), "--id=" + id_,
        "--code=" + code_,           "--name=" + name,          "--session=" + session};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(v.start(args), "");
    EXPECT_TRUE(v.next_of("offer-sent", 30s));
    return v;
  }

  // Waits until the consent dialog names `name` (in English: the whole sentence).
  bool consent_shows(const std::string& name, bool english = true) {
    using namespace std::chrono_literals;
    auto title = driver_.wait_for(
        "const h = document.querySelector('.consent h2');"
        "return h && h.textContent.includes(" +
            json(name).dump() + ") ? h.textContent : null;",
        30s);
    (void)title;
    auto text = driver_.script(
        "const h = document.querySelector('.consent h2'); return h ? h.textContent : null;");
    if (!text.is_string()) return false;
    if (!english) return text.get<std::string>().find(name) != std::string::npos;
    return text.get<std::string>() == name + " wants to connect to this computer";
  }
  // The consent dialog's buttons, whatever the language.
  bool allow_control() {
    return driver_.click_xpath("//div[contains(@class,'consent')]//button[contains(@class,'go')]");
  }
  bool click_button(const std::string& text) {
    return driver_.click_xpath("//button[normalize-space()='" + text + "']");
  }
  std::string page_text() {
    auto t = driver_.script("return document.body.innerText");
    return t.is_string() ? t.get<std::string>() : std::string();
  }

  // The next control message of kind `t` from the host.
  std::optional<json> next_host_message(ViewerProcess& v, const std::string& t) {
    using namespace std::chrono_literals;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto m = v.next_of("message", 30s);
      if (!m) return std::nullopt;
      auto msg = host_message(*m);
      if (msg && msg->value("t", "") == t) return msg;
    }
    return std::nullopt;
  }

  // Connects a viewer and allows it control.
  ViewerProcess& connect_with_control(const std::string& name, bool english = true) {
    using namespace std::chrono_literals;
    auto& v = viewer(name, "s-" + name.substr(0, 1));
    EXPECT_TRUE(consent_shows(name, english));
    EXPECT_TRUE(allow_control());
    EXPECT_TRUE(v.next_of("answered", 30s));
    EXPECT_TRUE(v.next_of("open", 30s));
    return v;
  }

  const std::string desktop_;
  std::string binary_;
  std::unique_ptr<nivra::meeting_point::Process> mp_;
  std::filesystem::path home_;
  std::optional<std::string> old_home_;
  WebDriver driver_;
  std::vector<std::unique_ptr<ViewerProcess>> viewers_;
  std::string id_, code_;
};

}  // namespace nivra::e2e
