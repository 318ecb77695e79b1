// The updater extension on libcurl, libsodium (minisign.cpp) and the tar reader.
#include "platform/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/archive.h"
#include "platform/http/transfer.h"
#include "platform/updater/http.h"

namespace nivra::platform::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutsideText = "the update contains a path outside the app";

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One GET: the reply's status line, its Content-Length and the body as it arrives, kept in
// memory or, when a file is given, written to it.
struct Exchange {
  long status = 0;
  std::string reason;
  std::optional<uint64_t> total;
  std::string body;
  const archive::File* file = nullptr;
  uint64_t received = 0;  // body bytes taken
  const Progress* progress = nullptr;
  uint64_t limit = 0;      // the most body bytes of a successful reply that are taken
  bool too_large = false;  // the reply announced or sent more than that
  std::optional<Error> write_error;

  // Forgets a body taken so far.
  Result<Unit, Error> restart_body() {
    body.clear();
    received = 0;
    if (file != nullptr && ::ftruncate(file->fd(), 0) != 0) {
      return fail(Error{"the update cannot be saved: " + std::string(std::strerror(errno))});
    }
    return Unit{};
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new reply (after a redirect or an interim one): forget the earlier headers.
      x->total.reset();
      x->reason.clear();
      x->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        if (code.size() == 3 && code.find_first_not_of("0123456789") == std::string_view::npos) {
          x->status = std::stol(std::string(code));
        }
      }
      size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) x->reason = std::string(line.substr(sp2 + 1));
      return size * n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "content-length") {
      x->total = parse_content_length(line.substr(colon + 1));
      // A body announced larger than the limit is not read at all.
      if (x->total && *x->total > x->limit && x->status >= 200 && x->status <= 299) {
        x->too_large = true;
        return 0;
      }
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    const size_t len = size * n;
    // The body of a failed reply is neither kept nor reported as progress.
    if (x->status < 200 || x->status > 299) return len;
    if (len > x->limit - x->received) {
      x->too_large = true;
      return 0;
    }
    try {
      if (x->file != nullptr) {
        auto put = x->file->write_at(x->received, std::string_view(data, len));
        if (!put) {
          x->write_error = std::move(put).error();
          return 0;
        }
      } else {
        x->body.append(data, len);
      }
      x->received += len;
      if (x->progress != nullptr && *x->progress && len > 0) (*x->progress)(len, x->total);
    } catch (...) {
      return 0;  // nothing is thrown through libcurl; the transfer fails instead
    }
    return len;
  }
};

// How one GET may go: its time limit, the least speed it may keep, and the text of a body
// over the exchange's limit.
struct Request {
  std::chrono::milliseconds timeout;
  uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  std::string too_large_text;
};

constexpr int kMaxRedirects = 10;

// A reply that is not a success, with its status: a busy or failing server (429, 5xx) may
// answer later, any other status stays.
Error status_reply_error(long status, std::string text) {
  const bool later = status == 429 || (status >= 500 && status <= 599);
  return status_error(static_cast<int32_t>(status), std::move(text),
                      later ? ErrorKind::Temporary : ErrorKind::Permanent);
}

Result<Unit, Error> get(const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const Request& request, const std::string& agent, Exchange& x) {
  http::global_init();
  std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
  if (!c) return fail(Error{"network error: the request cannot be made"});
  std::unique_ptr<curl_slist, ListFree> list;
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return fail(Error{"network error: the request cannot be made"});
    (void)list.release();
    list.reset(next);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = c.get();
  // The system's certificates and libcurl's own reading of the proxy variables; the body's
  // limit is counted as it comes (the body of a failed reply is not). Redirects are followed
  // here, one by one, so that each new address is looked at first.
  http::Policy policy;
  policy.low_speed_bytes = request.low_speed_bytes;
  policy.low_speed_time = request.low_speed_time;
  http::apply(e, policy);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return fail(temporary_error("the request to the update server timed out"));
    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    errbuf[0] = '\0';
    CURLcode rc = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &x.status);
    if (x.too_large) return fail(Error{request.too_large_text});
    if (x.write_error) return fail(*x.write_error);
    if (rc != CURLE_OK) {
      if (rc == CURLE_COULDNT_RESOLVE_HOST) {
        CURLU* u = curl_url();
        char* h = nullptr;
        if (u != nullptr && curl_url_set(u, CURLUPART_URL, current.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
          std::string text = transfer_error_text(rc, errbuf, h);
          curl_free(h);
          curl_url_cleanup(u);
          return fail(temporary_error(std::move(text)));
        }
        if (u != nullptr) curl_url_cleanup(u);
      }
      return fail(temporary_error(transfer_error_text(rc, errbuf, "")));
    }
    char* next = nullptr;
    if (x.status < 300 || x.status > 399 ||
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr) {
      return Unit{};
    }
    if (redirect_refusal(current, next)) {
      return fail(Error{"the update server redirected to an address that is not allowed"});
    }
    // This reply is redirect number hop + 1: ten are followed, the eleventh is not.
    if (hop + 1 > kMaxRedirects) {
      return fail(Error{"the update server redirected more than 10 times"});
    }
    current = next;
    if (auto r = x.restart_body(); !r) return r;
  }
}

std::string default_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// The running bundle: the executable's third parent when it sits in "Contents/MacOS".
std::optional<fs::path> running_bundle() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return contents.parent_path();
}

[[noreturn]] void fail_at(const fs::path& p) {
  throw fs::filesystem_error("copy", p, std::error_code(errno, std::generic_category()));
}

// A regular file copied range by range of data, so that its holes stay holes.
void copy_file_sparse(const fs::path& src, const fs::path& dst, const struct stat& st) {
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  Fd in{::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) fail_at(src);
  Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) fail_at(dst);
  if (::ftruncate(out.fd, st.st_size) != 0) fail_at(dst);
  std::vector<char> buf(1 << 16);
  off_t pos = 0;
  while (pos < st.st_size) {
    off_t data = ::lseek(in.fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno != EINVAL) fail_at(src);
      data = pos;  // a file system that cannot tell: everything is data
    }
    off_t hole = ::lseek(in.fd, data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    for (off_t at = data; at < hole;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, off_t(buf.size())));
      const ssize_t got = ::pread(in.fd, buf.data(), want, at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail_at(src);
      if (got == 0) break;  // the file became shorter
      for (ssize_t put = 0; put < got;) {
        const ssize_t n = ::pwrite(out.fd, buf.data() + put, size_t(got - put), at + put);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_at(dst);
        put += n;
      }
      at += got;
    }
    pos = hole;
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) fail_at(dst);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.fd, times);
}

// Copies a tree of folders, files and links; links are copied as links, never followed,
// and nothing else is copied.
void copy_tree(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) fail_at(src);
  if (S_ISLNK(st.st_mode)) {
    fs::copy_symlink(src, dst);
  } else if (S_ISREG(st.st_mode)) {
    copy_file_sparse(src, dst, st);
  } else if (S_ISDIR(st.st_mode)) {
    if (::mkdir(dst.c_str(), 0700) != 0) fail_at(dst);
    for (const auto& entry : fs::directory_iterator(src)) {
      copy_tree(entry.path(), dst / entry.path().filename());
    }
    if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) fail_at(dst);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
  } else {
    errno = EPERM;
    fail_at(src);
  }
}

// Lays `src` over `dst`: folders merge, anything else replaces what is there.
void merge(const fs::path& src, const fs::path& dst) {
  for (const auto& entry : fs::directory_iterator(src)) {
    fs::path to = dst / entry.path().filename();
    const auto st = fs::symlink_status(to);
    if (entry.is_directory() && !entry.is_symlink() && fs::is_directory(st)) {
      merge(entry.path(), to);
      continue;
    }
    if (fs::exists(st)) archive::remove_tree(to);
    copy_tree(entry.path(), to);
  }
}

// The name of the running executable.
std::string running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.filename().string();
}

class CurlUpdater final : public Updater {
 public:
  explicit CurlUpdater(Config config) : config_(std::move(config)) {
    if (config_.target.empty()) config_.target = default_target();
    agent_ = "nivra-remote-updater/" + config_.current_version;
  }

  Result<std::optional<Update>, Error> check() override {
    Error last{"no update endpoint is configured"};
    for (const auto& url : config_.endpoints) {
      Exchange x;
      x.limit = kManifestLimit;
      Request request = request_with(config_.check_timeout);
      request.too_large_text =
          "the update manifest is larger than " + std::to_string(kManifestLimit) + " bytes";
      auto r = get(url, {{"Accept", "application/json"}}, request, agent_, x);
      if (!r) {
        last = std::move(r).error();
        continue;
      }
      if (x.status < 200 || x.status > 299) {
        last = status_reply_error(x.status, "the update endpoint answered with status " +
                                                status_text(x.status, x.reason));
        continue;
      }
      return read_manifest(x.body);
    }
    return fail(std::move(last));
  }

  Result<archive::File, Error> download(const Update& update, const Progress& progress) override {
    auto headers = update.headers;
    bool has_accept = std::any_of(headers.begin(), headers.end(),
                                  [](const auto& h) { return lower(h.first) == "accept"; });
    if (!has_accept) headers.emplace_back("Accept", "application/octet-stream");
    std::error_code ec;
    const fs::path folder =
        config_.work_folder.empty() ? fs::temp_directory_path(ec) : config_.work_folder;
    if (ec) return fail(Error{"the update cannot be saved: there is no temporary folder"});
    auto file = spool_in(folder, config_.work_prefix);
    if (!file) return fail(std::move(file).error());
    Exchange x;
    x.file = &*file;
    x.progress = &progress;
    // Without a time limit of its own the download is bounded by a day.
    x.limit = config_.download_limit;
    Request request = request_with(update.timeout.value_or(std::chrono::hours(24)));
    request.too_large_text =
        "the update is larger than " + std::to_string(config_.download_limit) + " bytes";
    auto r = get(update.download_url, headers, request, agent_, x);
    if (!r) return fail(std::move(r).error());
    if (x.status < 200 || x.status > 299) {
      return fail(status_reply_error(x.status, "`Download request failed with status: " +
                                                   status_text(x.status, x.reason) + "`"));
    }
    auto v = verify(update, *file);
    if (!v) return fail(std::move(v).error());
    return std::move(*file);
  }

  Result<Unit, Error> verify(const Update& update, const archive::File& archive) override {
    auto trusted = minisign_verify(config_.public_key, update.signature, archive);
    if (!trusted) return fail(std::move(trusted).error());
    if (!config_.require_signed_version) return Unit{};
    auto signed_version = version_in(*trusted);
    if (!signed_version) {
      return fail(Error{"the update's signature names no version in its trusted comment"});
    }
    if (*signed_version != update.version) {
      return fail(Error{"The update was signed for version " + *signed_version +
                        " but the update endpoint announced version " + update.version +
                        ". The endpoint response may have been tampered with to force "
                        "installing a different release."});
    }
    return Unit{};
  }

  Result<Unit, Error> install(const Update&, const archive::File& archive) override {
    fs::path target = config_.install_path;
    if (target.empty()) {
      auto b = running_bundle();
      if (!b) return fail(Error{"the updater cannot tell where the app is installed"});
      target = *b;
    }
    std::error_code ec;
    target = fs::canonical(target, ec);
    if (ec) return fail(Error{"the installed app cannot be found: " + ec.message()});
    std::string tmpl =
        (target.parent_path() /
         std::string(".").append(target.filename().string()).append(".update-XXXXXX"))
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return fail(Error{"the updater cannot make its working folder: " +
                        std::string(std::strerror(errno))});
    }
    const fs::path work = tmpl;
    // The lock tells a later start that this install still runs.
    struct Cleanup {
      fs::path p;
      int fd;
      ~Cleanup() {
        archive::remove_tree(p);
        if (fd >= 0) ::close(fd);
      }
    } cleanup{work, ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (cleanup.fd >= 0) (void)::flock(cleanup.fd, LOCK_EX);
    try {
      return install_from(work, target, archive);
    } catch (const fs::filesystem_error& e) {
      return fail(Error{std::string("the update cannot be installed: ") + e.code().message() +
                        " (" + e.path1().string() + ")"});
    }
  }

 private:
  Request request_with(std::chrono::milliseconds timeout) const {
    Request r;
    r.timeout = timeout;
    r.low_speed_bytes = config_.low_speed_bytes;
    r.low_speed_time = config_.low_speed_time;
    return r;
  }

  Result<Unit, Error> install_from(const fs::path& work, const fs::path& target,
                                   const archive::File& file) {
    const fs::path unpacked = work / "new";
    fs::create_directory(unpacked);
    auto r = archive::unpack_all(file, unpacked, kOutsideText);
    if (!r) return fail(std::move(r).error());
    // The same bundle the in-place install takes: real folders and the executable.
    auto app = archive::find_bundle(
        unpacked, config_.executable.empty() ? running_executable() : config_.executable);
    if (!app) return fail(std::move(app).error());
    // A copy of the installed app with the new one laid over it, then swapped in.
    const fs::path staged = work / "staged";
    copy_tree(target, staged);
    merge(*app, staged);
    if (::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(),
                  2 /* RENAME_EXCHANGE */) == 0) {
      return Unit{};
    }
    if (errno != EINVAL && errno != ENOSYS) {
      return fail(Error{"the update cannot be swapped in: " + std::string(std::strerror(errno))});
    }
    // No atomic exchange on this file system: two renames, the old app moved back on failure.
    const fs::path old = work / "old";
    if (::rename(target.c_str(), old.c_str()) != 0) {
      return fail(Error{"the update cannot be swapped in: " + std::string(std::strerror(errno))});
    }
    if (::rename(staged.c_str(), target.c_str()) != 0) {
      std::string text = std::strerror(errno);
      (void)::rename(old.c_str(), target.c_str());
      return fail(Error{"the update cannot be swapped in: " + text});
    }
    return Unit{};
  }

  friend Result<std::optional<Update>, Error> updater::read_manifest(std::string_view body,
                                                                     const Config& config);
  Result<std::optional<Update>, Error> read_manifest(const std::string& body) {
    auto m = nlohmann::json::parse(body, nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
      return fail(Error{"the update manifest is not a JSON object"});
    }
    auto text_of = [&](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
      auto it = o.find(key);
      if (it == o.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto version = text_of(m, "version");
    if (!version) return fail(Error{"the update manifest names no version"});
    std::string v = *version;
    if (v.starts_with('v')) v.erase(0, 1);
    auto order = compare_versions(v, config_.current_version);
    if (!order)
      return fail(Error{"the update manifest's version " + *version + " is not a valid version"});
    const bool offered = *order > 0 || (config_.allow_downgrades && *order != 0);
    if (!offered) return std::optional<Update>();
    Update u;
    u.version = v;
    u.notes = text_of(m, "notes");
    auto platforms = m.find("platforms");
    if (platforms == m.end() || !platforms->is_object() || !platforms->contains(config_.target) ||
        !(*platforms)[config_.target].is_object()) {
      return fail(Error{"the update manifest has no entry for the platform " + config_.target});
    }
    const auto& entry = (*platforms)[config_.target];
    auto url = text_of(entry, "url");
    auto signature = text_of(entry, "signature");
    if (!url || !signature) {
      return fail(Error{"the update manifest's entry for " + config_.target +
                        " lacks its address or signature"});
    }
    u.download_url = *url;
    u.signature = signature_text(*signature);
    return std::optional<Update>(std::move(u));
  }

  Config config_;
  std::string agent_;
};

}  // namespace

Result<archive::File, Error> spool_in(const fs::path& folder, std::string_view prefix,
                                      bool unnamed) {
  auto failed = [&](int err) {
    return Error{"the update cannot be saved in " + folder.string() + ": " + std::strerror(err)};
  };
  if (unnamed) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return archive::File(fd);
    // Only a file system or kernel without unnamed files goes on to the named way.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(failed(errno));
  }
  // A new folder of this user's alone, so nothing can be planted in it; the file in it is
  // made new (never an existing file or a link) and, like the folder, loses its name at
  // once. A crash in between leaves a folder that the program's start-up removes.
  std::string tmpl = (folder / std::string(prefix).append("XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(failed(errno));
  const fs::path name = fs::path(tmpl) / "download";
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int err = errno;
  if (fd >= 0) (void)::unlink(name.c_str());
  (void)::rmdir(tmpl.c_str());
  if (fd < 0) return fail(failed(err));
  return archive::File(fd);
}

std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to) {
  auto scheme_of = [](std::string_view address, bool* user) -> std::optional<std::string> {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<std::string> out;
    char* part = nullptr;
    const std::string text(address);
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      out = lower(part);
      curl_free(part);
      for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        part = nullptr;
        if (curl_url_get(u, p, &part, 0) == CURLUE_OK && part != nullptr) *user = true;
        curl_free(part);
      }
    }
    curl_url_cleanup(u);
    return out;
  };
  bool user_from = false;
  bool user_to = false;
  auto old_scheme = scheme_of(from, &user_from);
  auto new_scheme = scheme_of(to, &user_to);
  if (!new_scheme) return "the new address is not valid";
  if (*new_scheme != "http" && *new_scheme != "https") return "it leaves http and https";
  if (old_scheme == "https" && *new_scheme != "https") return "it goes down from https to http";
  if (user_to) return "it names a user";
  return std::nullopt;
}

Result<std::optional<Update>, Error> read_manifest(std::string_view body, const Config& config) {
  return CurlUpdater(config).read_manifest(std::string(body));
}

std::string signature_text(std::string_view field) {
  if (field.starts_with("untrusted comment:")) return std::string(field);
  std::string out(field.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), field.data(),
                        field.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) == 0) {
    out.resize(len);
    return out;
  }
  return std::string(field);
}

std::optional<std::string> version_in(std::string_view trusted_comment) {
  // Fields are separated by tabs or spaces; the one that matters is "version:X".
  size_t i = 0;
  while (i < trusted_comment.size()) {
    size_t j = trusted_comment.find_first_of(" \t", i);
    if (j == std::string_view::npos) j = trusted_comment.size();
    std::string_view field = trusted_comment.substr(i, j - i);
    if (field.starts_with("version:") && field.size() > 8) return std::string(field.substr(8));
    i = j + 1;
  }
  return std::nullopt;
}

std::string status_text(long status, std::string_view reason) {
  std::string out = std::to_string(status);
  std::string phrase(reason);
  if (phrase.empty()) phrase = canonical_reason(status);
  if (!phrase.empty()) out += " " + phrase;
  return out;
}

std::optional<uint64_t> parse_content_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoull(std::string(v));
}

std::string transfer_error_text(int code, std::string_view detail, std::string_view host) {
  const auto rc = static_cast<CURLcode>(code);
  const std::string why = detail.empty() ? curl_easy_strerror(rc) : std::string(detail);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dns error: the update server's name " +
             (host.empty() ? std::string() : "\"" + std::string(host) + "\" ") +
             "could not be resolved";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "dns error: the proxy's name could not be resolved";
    case CURLE_COULDNT_CONNECT:
      return "could not connect to the update server: " + why;
    case CURLE_OPERATION_TIMEDOUT:
      return "the request to the update server timed out";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the update address is not valid: " + why;
    case CURLE_WRITE_ERROR:
    case CURLE_OUT_OF_MEMORY:
      return "the update could not be received: " + why;
    default:
      return "network error: " + why;
  }
}

std::string canonical_reason(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

Result<std::unique_ptr<Updater>, Error> make_updater(const Config& config) {
  if (config.endpoints.empty()) return fail(Error{"no update endpoint is configured"});
  if (!compare_versions(config.current_version, config.current_version)) {
    return fail(Error{"the running version " + config.current_version + " is not a valid version"});
  }
  // The key is read once here so that a bad setting fails before any request.
  auto probe = minisign_verify(config.public_key, "", "");
  if (!probe && probe.error().text.find("public key") != std::string::npos) {
    return fail(std::move(probe).error());
  }
  return std::unique_ptr<Updater>(std::make_unique<CurlUpdater>(config));
}

}  // namespace nivra::platform::updater
