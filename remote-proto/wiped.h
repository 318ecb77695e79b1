// A text that overwrites its whole buffer with zeros when it is destroyed: first the spare
// room beyond its length, then the text, then its length is set to 0. For passwords and
// one-time codes that arrive from the viewer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nivra::remote_proto {

// Overwrites the string's whole buffer (its capacity, not only its length) with zeros and
// leaves it empty. The buffer is kept, not freed.
void wipe_text(std::string& s) noexcept;

class WipedString {
 public:
  WipedString() noexcept = default;
  // Takes the text over; what a short text leaves behind in the source is wiped too.
  explicit WipedString(std::string&& text) noexcept;
  explicit WipedString(std::string_view text);
  // A copy has its own buffer, wiped when the copy is destroyed.
  WipedString(const WipedString& other);
  WipedString& operator=(const WipedString& other);
  // The source is left empty and wiped.
  WipedString(WipedString&& other) noexcept;
  WipedString& operator=(WipedString&& other) noexcept;
  ~WipedString();

  [[nodiscard]] std::string_view view() const noexcept { return text_; }
  [[nodiscard]] const char* data() const noexcept { return text_.data(); }
  [[nodiscard]] size_t size() const noexcept { return text_.size(); }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }
  // The buffer's capacity (what a wipe covers).
  [[nodiscard]] size_t capacity() const noexcept { return text_.capacity(); }

  // Wipes now; the text is empty afterwards.
  void wipe() noexcept { wipe_text(text_); }

  friend bool operator==(const WipedString& a, const WipedString& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const WipedString& a, std::string_view b) noexcept {
    return a.view() == b;
  }

 private:
  std::string text_;
};

}  // namespace nivra::remote_proto
