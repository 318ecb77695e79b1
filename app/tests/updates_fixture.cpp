#include "app/tests/updates_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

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
  write_file(dir_.path() / "file", data);
  return sign_file(dir_.path() / "file", trusted_comment, legacy);
}

std::string SigningKey::sign_file(const fs::path& file, const std::string& trusted_comment,
                                  bool legacy) const {
  const fs::path sig = dir_.path() / "file.sig";
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
      (dir_.path() / "k.sec").string() + "' -m '" + file.string() + "' -x '" + sig.string() +
      "' -t '" + trusted_comment + "' >/dev/null 2>&1");
  return read_file(sig);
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

void write_large_release(const fs::path& out, const std::string& name, uint64_t noise_bytes) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "0");
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error("cannot write " + out.string());
  }
  auto header = [&](const std::string& path, mode_t type, mode_t mode, uint64_t size) {
    struct archive_entry* x = archive_entry_new();
    archive_entry_set_pathname(x, path.c_str());
    archive_entry_set_filetype(x, type);
    archive_entry_set_perm(x, mode);
    archive_entry_set_size(x, static_cast<la_int64_t>(size));
    archive_write_header(a, x);
    archive_entry_free(x);
  };
  for (const auto& e : bundle_entries(name, "new")) {
    header(e.path, e.type == 'd' ? AE_IFDIR : AE_IFREG, e.mode, e.data.size());
    if (e.type == 'f') archive_write_data(a, e.data.data(), e.data.size());
  }
  header(name + "/Contents/Resources/", AE_IFDIR, 0755, 0);
  header(name + "/Contents/Resources/noise", AE_IFREG, 0644, noise_bytes);
  std::vector<uint64_t> piece(1 << 15);
  uint64_t state = 0x9e3779b97f4a7c15u;
  for (uint64_t left = noise_bytes; left > 0;) {
    for (auto& w : piece) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      w = state;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size() * 8));
    archive_write_data(a, piece.data(), n);
    left -= n;
  }
  if (archive_write_close(a) != ARCHIVE_OK)
    throw std::runtime_error("cannot finish " + out.string());
  archive_write_free(a);
}

platform::archive::File archive_file(const std::string& bytes) {
  platform::archive::File file(::memfd_create("archive", MFD_CLOEXEC));
  if (file.fd() < 0 || !file.write_at(0, bytes)) throw std::runtime_error("memfd failed");
  return file;
}

platform::archive::File tgz_file(const std::vector<Entry>& entries) {
  return archive_file(make_tgz(entries));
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
    if (!body.file.empty()) {
      auto in = std::make_shared<std::ifstream>(body.file, std::ios::binary);
      const size_t piece = body.piece;
      res.set_content_provider(
          static_cast<size_t>(fs::file_size(body.file)), "application/octet-stream",
          [in, piece](size_t offset, size_t length, httplib::DataSink& sink) {
            std::string buf(std::min(piece, length), '\0');
            in->seekg(static_cast<std::streamoff>(offset));
            in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
            return in->gcount() > 0 && sink.write(buf.data(), static_cast<size_t>(in->gcount()));
          });
      return;
    }
    if (body.generated > 0) {
      auto noise = std::make_shared<std::string>(body.piece, '\0');
      uint32_t state = 2463534242u;
      for (char& c : *noise) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
      }
      const uint64_t total = body.generated;
      res.set_chunked_content_provider(
          "application/octet-stream", [noise, total](size_t offset, httplib::DataSink& sink) {
            if (offset >= total) {
              sink.done();
              return true;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(noise->size(), total - offset));
            return sink.write(noise->data(), n);
          });
      return;
    }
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
