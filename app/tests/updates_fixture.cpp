#include "app/tests/updates_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/archive.h"

namespace nivra::app::updates::testing {
namespace fs = std::filesystem;

TempDir::TempDir(const fs::path& under) {
  std::string tmpl = (under / "nivra-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { platform::archive::remove_tree(path_); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

namespace {
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}
}  // namespace

SigningKey::SigningKey() {
  const auto& d = dir_.path();
  run("minisign -G -W -p '" + (d / "k.pub").string() + "' -s '" + (d / "k.sec").string() +
      "' >/dev/null 2>&1");
  run("base64 -w0 '" + (d / "k.pub").string() + "' > '" + (d / "k.b64").string() + "'");
  public_key_ = read_file(d / "k.b64");
}

std::string SigningKey::sign(const std::string& data, const std::string& trusted_comment,
                             bool legacy) const {
  const auto& d = dir_.path();
  write_file(d / "file", data);
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (d / "k.sec").string() +
      "' -m '" + (d / "file").string() + "' -x '" + (d / "file.sig").string() + "' -t '" +
      trusted_comment + "' >/dev/null 2>&1");
  return read_file(d / "file.sig");
}

std::string make_tgz(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* x = archive_entry_new();
    archive_entry_set_pathname(x, e.path.c_str());
    archive_entry_set_uid(x, e.uid);
    archive_entry_set_gid(x, e.uid);
    archive_entry_set_mtime(x, 1700000000, 0);
    switch (e.type) {
      case 'd':
        archive_entry_set_filetype(x, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(x, AE_IFLNK);
        archive_entry_set_symlink(x, e.data.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(x, AE_IFCHR);
        archive_entry_set_rdevmajor(x, 8);
        archive_entry_set_rdevminor(x, 0);
        break;
      case 'p':
        archive_entry_set_filetype(x, AE_IFIFO);
        break;
      case 'h':
        archive_entry_set_filetype(x, AE_IFREG);
        archive_entry_set_hardlink(x, e.data.c_str());
        break;
      default:
        archive_entry_set_filetype(x, AE_IFREG);
        archive_entry_set_size(x, static_cast<la_int64_t>(e.data.size()));
    }
    archive_entry_set_perm(x, e.mode);
    archive_write_header(a, x);
    if (e.type == 'f') archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(x);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string tar_sparse_folder(const fs::path& folder) {
  const fs::path out = folder.parent_path() / (folder.filename().string() + ".tar.gz");
  run("tar --sparse --owner=0 --group=0 -czf '" + out.string() + "' -C '" + folder.string() +
      "' .");
  std::string data = read_file(out);
  fs::remove(out);
  return data;
}

std::vector<Entry> bundle_entries(const std::string& name, const std::string& marker) {
  return {
      {name + "/", 'd', "", 0755},
      {name + "/Contents/", 'd', "", 0755},
      {name + "/Contents/Info.plist", 'f', marker, 0644},
      {name + "/Contents/MacOS/", 'd', "", 0755},
      {name + "/Contents/MacOS/nivra-remote", 'f', "#!/bin/sh\necho " + marker + "\n", 0755},
  };
}

fs::path make_bundle(const fs::path& folder, const std::string& name, const std::string& marker) {
  fs::path app = folder / name;
  fs::create_directories(app / "Contents" / "MacOS");
  write_file(app / "Contents" / "Info.plist", marker);
  write_file(app / "Contents" / "MacOS" / "nivra-remote", "#!/bin/sh\necho " + marker + "\n");
  return app;
}

ReleaseServer::ReleaseServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Body body;
    {
      std::lock_guard lock(mu_);
      ++hits_[req.path];
      auto& h = headers_[req.path];
      h.clear();
      for (const auto& [k, v] : req.headers) h.emplace(k, v);
      auto it = bodies_.find(req.path);
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      body = it->second;
    }
    res.status = body.status;
    if (!body.location.empty()) res.set_header("Location", body.location);
    if (body.announce_length) {
      res.set_content(body.data, "application/octet-stream");
      return;
    }
    auto shared = std::make_shared<Body>(std::move(body));
    res.set_chunked_content_provider(
        "application/octet-stream", [shared](size_t offset, httplib::DataSink& sink) {
          if (offset >= shared->data.size()) {
            sink.done();
            return true;
          }
          if (offset > 0) std::this_thread::sleep_for(shared->pause);
          size_t n = std::min(shared->piece, shared->data.size() - offset);
          return sink.write(shared->data.data() + offset, n);
        });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ReleaseServer::~ReleaseServer() {
  server_->stop();
  thread_.join();
}

std::string ReleaseServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ReleaseServer::serve(const std::string& path, Body body) {
  std::lock_guard lock(mu_);
  bodies_[path] = std::move(body);
}

int ReleaseServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

int ReleaseServer::hits_under(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [p, c] : hits_) {
    if (p.starts_with(prefix)) n += c;
  }
  return n;
}

std::multimap<std::string, std::string> ReleaseServer::last_headers(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = headers_.find(path);
  return it == headers_.end() ? std::multimap<std::string, std::string>{} : it->second;
}

namespace {
int bound_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}
}  // namespace

int refused_port() {
  int port = 0;
  int fd = bound_socket(&port);
  ::close(fd);  // bound, never listened on: connections are refused
  return port;
}

StalledServer::StalledServer() {
  fd_ = bound_socket(&port_);
  ::listen(fd_, 16);
}

StalledServer::~StalledServer() { ::close(fd_); }

}  // namespace nivra::app::updates::testing
