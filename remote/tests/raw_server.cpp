#include "remote/tests/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace nivra::remote::testing {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string RawRequest::method() const { return head.substr(0, head.find(' ')); }

std::string RawRequest::target() const {
  size_t a = head.find(' ');
  size_t b = head.find(' ', a + 1);
  return head.substr(a + 1, b - a - 1);
}

std::vector<std::pair<std::string, std::string>> RawRequest::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string line =
        head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.emplace_back(line.substr(0, colon), value);
    }
    pos = end;
  }
  return out;
}

std::optional<std::string> RawRequest::header(std::string_view name) const {
  for (auto& [n, v] : headers()) {
    if (lower(n) == lower(name)) return v;
  }
  return std::nullopt;
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::abort();  // test set-up only
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  for (int fd : held_) ::close(fd);
}

std::vector<RawRequest> RawServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Read the head, then as many body bytes as Content-Length says.
    std::string data;
    RawRequest req;
    bool complete = false;
    while (!stop_) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      req.head = data.substr(0, end);
      size_t length = 0;
      if (auto cl = req.header("content-length")) length = std::strtoul(cl->c_str(), nullptr, 10);
      if (data.size() >= end + 4 + length) {
        req.body = data.substr(end + 4, length);
        complete = true;
        break;
      }
    }
    if (!complete) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    auto answer = script_(req);
    if (!answer) {
      std::lock_guard lock(mu_);
      held_.push_back(fd);
      continue;
    }
    write_all(fd, *answer);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

std::string reply(int status, std::string_view body, std::string_view extra, bool close_delimited) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  if (!close_delimited) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += extra;
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace nivra::remote::testing
