// Test support for self-update: temporary folders, a minisign key made with the real tool,
// gzip + tar archives built entry by entry, and a release server on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/archive.h"

namespace httplib {
class Server;
}

namespace nivra::app::updates::testing {

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& under = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);

// A key pair made with `minisign -G`; signatures made with `minisign -S`.
class SigningKey {
 public:
  SigningKey();
  // The Base64 of the public-key file, as the configuration holds it.
  [[nodiscard]] const std::string& public_key() const { return public_key_; }
  // The signature file's text for `data` with the given trusted comment.
  [[nodiscard]] std::string sign(const std::string& data, const std::string& trusted_comment,
                                 bool legacy = false) const;
  [[nodiscard]] std::string sign_file(const std::filesystem::path& file,
                                      const std::string& trusted_comment,
                                      bool legacy = false) const;
  // The secret-key file (made without a password).
  [[nodiscard]] std::filesystem::path secret_key_file() const { return dir_.path() / "k.sec"; }
  [[nodiscard]] std::filesystem::path public_key_file() const { return dir_.path() / "k.pub"; }

 private:
  TempDir dir_;
  std::string public_key_;
};

struct Entry {
  std::string path;
  // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'c' character device (8:0),
  // 'p' FIFO
  char type = 'f';
  std::string data;  // contents, or the link's target
  mode_t mode = 0644;
  uid_t uid = 0;
};

// A gzip-compressed tar archive of the entries, in order.
std::string make_tgz(const std::vector<Entry>& entries);
// A file (in memory) holding `bytes`, as a download holds an archive.
platform::archive::File archive_file(const std::string& bytes);
// The same for a gzip-compressed tar archive of the entries.
platform::archive::File tgz_file(const std::vector<Entry>& entries);
// A gzip-compressed tar archive of `folder`'s entries, made by GNU tar with holes kept.
std::string tar_sparse_folder(const std::filesystem::path& folder);
// A gzip-compressed tar archive written to `out`: the complete bundle `name` (marker
// "new") with a file Contents/Resources/noise of `noise_bytes` that does not compress, stored
// without compression so that it is made quickly.
void write_large_release(const std::filesystem::path& out, const std::string& name,
                         uint64_t noise_bytes);
// A complete bundle named `name` whose Info.plist holds `marker`.
std::vector<Entry> bundle_entries(const std::string& name, const std::string& marker);
// A bundle on disk: `folder`/`name` with Contents/Info.plist holding `marker`.
std::filesystem::path make_bundle(const std::filesystem::path& folder, const std::string& name,
                                  const std::string& marker);

// An HTTP server on 127.0.0.1 serving named bodies; counts the requests for each path.
class ReleaseServer {
 public:
  struct Body {
    Body() = default;
    Body(std::string d) : data(std::move(d)) {}  // NOLINT: a body is often just its bytes
    std::string data;
    bool announce_length = true;         // false: chunked, without Content-Length
    std::chrono::milliseconds pause{0};  // between pieces when chunked
    size_t piece = 16384;
    int status = 200;
    std::string location;  // with a 3xx status: the Location header
    // Large bodies, never held whole by the server: this file, sent piece by piece with its
    // length announced, or this many bytes of noise made as they are sent (chunked).
    std::filesystem::path file;
    uint64_t generated = 0;
  };
  ReleaseServer();
  ~ReleaseServer();
  [[nodiscard]] std::string url(const std::string& path) const;
  void serve(const std::string& path, Body body);
  [[nodiscard]] int hits(const std::string& path) const;
  [[nodiscard]] int hits_under(const std::string& prefix) const;
  // Headers of the last request to `path`.
  [[nodiscard]] std::multimap<std::string, std::string> last_headers(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Body> bodies_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::multimap<std::string, std::string>> headers_;
};

// A port on 127.0.0.1 that refuses connections.
int refused_port();

// A socket on 127.0.0.1 that accepts connections into its backlog and never answers.
class StalledServer {
 public:
  StalledServer();
  ~StalledServer();
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace nivra::app::updates::testing
