// The one error of the platform layer: the text a person may be shown, and what the caller
// can do about it (try again later, give up, or start again on a new connection). Where the
// system answered with a status code, the code travels with the text.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace nivra::platform {

enum class ErrorKind {
  Temporary,   // busy or timed out: the same request may succeed later
  Permanent,   // refused or invalid: asking again gives the same answer
  StartAgain,  // the connection under the object is gone (the X server restarted, the
               // display went away): make a new object and start again
};

struct Error {
  ErrorKind kind = ErrorKind::Permanent;
  std::string text;
  std::optional<int32_t> status;  // the system's status code, where it gave one

  Error() = default;
  // A bare text is a permanent failure, as every failure was before kinds existed.
  Error(std::string error_text)  // NOLINT(google-explicit-constructor)
      : text(std::move(error_text)) {}
  Error(const char* error_text)  // NOLINT(google-explicit-constructor)
      : text(error_text) {}
  Error(ErrorKind error_kind, std::string error_text, std::optional<int32_t> code = std::nullopt)
      : kind(error_kind), text(std::move(error_text)), status(code) {}

  [[nodiscard]] bool temporary() const { return kind == ErrorKind::Temporary; }
  [[nodiscard]] bool permanent() const { return kind == ErrorKind::Permanent; }
  [[nodiscard]] bool start_again() const { return kind == ErrorKind::StartAgain; }

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.text;
  }
};

[[nodiscard]] inline Error temporary_error(std::string text) {
  return {ErrorKind::Temporary, std::move(text)};
}
[[nodiscard]] inline Error permanent_error(std::string text) {
  return {ErrorKind::Permanent, std::move(text)};
}
[[nodiscard]] inline Error start_again_error(std::string text) {
  return {ErrorKind::StartAgain, std::move(text)};
}
// A failure the system reported with a status code; the kind says what the code means.
[[nodiscard]] inline Error status_error(int32_t status, std::string text,
                                        ErrorKind kind = ErrorKind::Permanent) {
  return {kind, std::move(text), status};
}

}  // namespace nivra::platform
