#include "tools/meeting-point/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace nivra::meeting_point {

namespace {

int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string signed_request(const sync_proto::DeviceKeys& keys, std::string_view method,
                           std::string_view target, std::string_view body,
                           std::string_view extra_headers) {
  const int64_t ts = unix_now();
  auto nonce_bytes = sync_proto::rand_bytes<12>();
  const std::string nonce = nonce_bytes ? base::b64(*nonce_bytes) : "AAAAAAAAAAAAAAAA";
  const auto sig = keys.sign(sync_proto::canonical_request(method, target, ts, nonce, body));
  std::string out;
  out.reserve(body.size() + 512);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  out += "content-type: application/json\r\n";
  out += "x-key: " + base::b64(keys.sign_pk()) + "\r\n";
  out += "x-ts: " + std::to_string(ts) + "\r\n";
  out += "x-nonce: " + nonce + "\r\n";
  out += "x-sig: " + base::b64(sig) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out.append(extra_headers);
  out += "\r\n";
  out.append(body);
  return out;
}

std::optional<Connection> Connection::open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Connection(fd);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<Reply> Connection::read(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto fill = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string head = buffer_.substr(0, head_end);
  Reply reply;
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  reply.status = std::atoi(head.c_str() + 9);
  size_t length = 0;
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      length = std::strtoull(line.c_str() + 15, nullptr, 10);
    }
  }
  while (buffer_.size() < head_end + 4 + length) {
    if (!fill()) return std::nullopt;
  }
  reply.body = buffer_.substr(head_end + 4, length);
  buffer_.erase(0, head_end + 4 + length);
  return reply;
}

std::optional<Reply> request_once(uint16_t port, std::string_view request,
                                  std::chrono::milliseconds limit) {
  auto c = Connection::open(port);
  if (!c) return std::nullopt;
  // The service may answer and close before the whole request is written (a refused head);
  // its reply is read all the same.
  (void)c->write(request);
  return c->read(limit);
}

LookupResult lookup(uint16_t port, const sync_proto::DeviceKeys& keys, std::string_view id) {
  LookupResult out;
  std::string digits;
  for (char ch : id) {
    if (ch >= '0' && ch <= '9') digits.push_back(ch);
  }
  auto reply = request_once(port, signed_request(keys, "GET", "/v1/rc/lookup?id=" + digits));
  if (!reply) return out;
  out.reply = *reply;
  if (reply->status != 200) return out;
  auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (!body.is_object()) return out;
  auto text = [&](const char* name) {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto sign_pk = sync_proto::unb64_32(text("sign_pk"));
  auto seal_pk = sync_proto::unb64_32(text("seal_pk"));
  auto salt = base::unb64(text("salt"));
  if (!sign_pk || !seal_pk || !salt || salt->size() != 16) return out;
  Lookup found;
  found.id = text("id");
  found.sign_pk = *sign_pk;
  found.seal_pk = *seal_pk;
  std::copy(salt->begin(), salt->end(), found.salt.begin());
  out.found = found;
  return out;
}

}  // namespace nivra::meeting_point
