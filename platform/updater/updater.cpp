// The updater extension on libcurl, libsodium (minisign.cpp) and the tar reader.
#include "platform/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/archive.h"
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

// One GET: the reply's status line, its Content-Length and the body as it arrives.
struct Exchange {
  long status = 0;
  std::string reason;
  std::optional<uint64_t> total;
  std::string body;
  const Progress* progress = nullptr;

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
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    const size_t len = size * n;
    // The body of a failed reply is neither kept nor reported as progress.
    if (x->status < 200 || x->status > 299) return len;
    try {
      x->body.append(data, len);
      if (x->progress != nullptr && *x->progress && len > 0) (*x->progress)(len, x->total);
    } catch (...) {
      return 0;  // nothing is thrown through libcurl; the transfer fails instead
    }
    return len;
  }
};

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<Unit, Error> get(const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::chrono::milliseconds timeout, const std::string& agent, Exchange& x) {
  curl_init_once();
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
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  CURLcode rc = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &x.status);
  if (rc != CURLE_OK) {
    if (rc == CURLE_COULDNT_RESOLVE_HOST) {
      CURLU* u = curl_url();
      char* h = nullptr;
      if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
        std::string text = transfer_error_text(rc, errbuf, h);
        curl_free(h);
        curl_url_cleanup(u);
        return fail(Error{std::move(text)});
      }
      if (u != nullptr) curl_url_cleanup(u);
    }
    return fail(Error{transfer_error_text(rc, errbuf, "")});
  }
  return Unit{};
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

// Lays `src` over `dst`: folders merge, anything else replaces what is there.
void merge(const fs::path& src, const fs::path& dst) {
  for (const auto& entry : fs::directory_iterator(src)) {
    fs::path to = dst / entry.path().filename();
    const auto st = fs::symlink_status(to);
    if (entry.is_directory() && !entry.is_symlink() && fs::is_directory(st)) {
      merge(entry.path(), to);
      continue;
    }
    if (fs::exists(st)) fs::remove_all(to);
    fs::copy(entry.path(), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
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
      auto r = get(url, {{"Accept", "application/json"}}, config_.check_timeout, agent_, x);
      if (!r) {
        last = std::move(r).error();
        continue;
      }
      if (x.status < 200 || x.status > 299) {
        last = Error{"the update endpoint answered with status " + status_text(x.status, x.reason)};
        continue;
      }
      return read_manifest(x.body);
    }
    return fail(std::move(last));
  }

  Result<std::string, Error> download(const Update& update, const Progress& progress) override {
    auto headers = update.headers;
    bool has_accept = std::any_of(headers.begin(), headers.end(),
                                  [](const auto& h) { return lower(h.first) == "accept"; });
    if (!has_accept) headers.emplace_back("Accept", "application/octet-stream");
    Exchange x;
    x.progress = &progress;
    // Without a time limit of its own the download is bounded by a day.
    auto limit = update.timeout.value_or(std::chrono::hours(24));
    auto r = get(update.download_url, headers, limit, agent_, x);
    if (!r) return fail(std::move(r).error());
    if (x.status < 200 || x.status > 299) {
      return fail(
          Error{"`Download request failed with status: " + status_text(x.status, x.reason) + "`"});
    }
    auto v = verify(update, x.body);
    if (!v) return fail(std::move(v).error());
    return std::move(x.body);
  }

  Result<Unit, Error> verify(const Update& update, std::string_view bytes) override {
    auto trusted = minisign_verify(config_.public_key, update.signature, bytes);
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

  Result<Unit, Error> install(const Update&, std::string_view bytes) override {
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
    struct Cleanup {
      fs::path p;
      ~Cleanup() { archive::remove_tree(p); }
    } cleanup{work};
    try {
      return install_from(work, target, bytes);
    } catch (const fs::filesystem_error& e) {
      return fail(Error{std::string("the update cannot be installed: ") + e.code().message() +
                        " (" + e.path1().string() + ")"});
    }
  }

 private:
  Result<Unit, Error> install_from(const fs::path& work, const fs::path& target,
                                   std::string_view bytes) {
    const fs::path unpacked = work / "new";
    fs::create_directory(unpacked);
    auto r = archive::unpack_all(bytes, unpacked, kOutsideText);
    if (!r) return fail(Error{std::move(r).error()});
    std::optional<fs::path> app;
    for (const auto& entry : fs::directory_iterator(unpacked)) {
      if (entry.path().extension() == ".app" && entry.is_directory()) {
        app = entry.path();
        break;
      }
    }
    if (!app) return fail(Error{"the update holds no app"});
    // A copy of the installed app with the new one laid over it, then swapped in.
    const fs::path staged = work / "staged";
    fs::copy(target, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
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
