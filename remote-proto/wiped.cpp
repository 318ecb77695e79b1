#include "remote-proto/wiped.h"

#include <sodium.h>

namespace nivra::remote_proto {

void wipe_text(std::string& s) noexcept {
  // Growing to the capacity never reallocates; it zeroes the spare room and makes the whole
  // buffer part of the string, so that it may be overwritten.
  s.resize(s.capacity(), '\0');
  sodium_memzero(s.data(), s.size());
  s.clear();
}

WipedString::WipedString(std::string&& text) noexcept : text_(std::move(text)) { wipe_text(text); }

WipedString::WipedString(std::string_view text) : text_(text) {}

WipedString::WipedString(const WipedString& other) : text_(other.text_) {}

WipedString& WipedString::operator=(const WipedString& other) {
  if (this != &other) {
    wipe();  // assigning may free the old buffer
    text_ = other.text_;
  }
  return *this;
}

WipedString::WipedString(WipedString&& other) noexcept : text_(std::move(other.text_)) {
  other.wipe();
}

WipedString& WipedString::operator=(WipedString&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

WipedString::~WipedString() { wipe(); }

}  // namespace nivra::remote_proto
