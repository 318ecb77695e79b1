#include "remote/error.h"

#include <utility>

namespace nivra::remote {

Error Error::network(std::string text) { return Error(Kind::Network, 0, std::move(text)); }
Error Error::status(uint16_t status, std::string text) {
  return Error(Kind::Status, status, std::move(text));
}
Error Error::other(std::string text) { return Error(Kind::Other, 0, std::move(text)); }
Error Error::channel(std::string text) { return Error(Kind::Channel, 0, std::move(text)); }
Error Error::timeout() { return Error(Kind::Timeout, 0, {}); }

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Remote:
      return std::string(remote_.text());
    case Kind::Network:
      return "network: " + text_;
    case Kind::Status:
      return "meeting point (" + std::to_string(status_) + "): " + text_;
    case Kind::Other:
      return text_;
    case Kind::Channel:
      return "channel: " + text_;
    case Kind::Timeout:
      return "the other computer did not answer in time";
  }
  return text_;
}

}  // namespace nivra::remote
