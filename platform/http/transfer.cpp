#include "platform/http/transfer.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace nivra::platform::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool valid_proxy(const std::string& value) {
  if (value.empty()) return false;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return false;
  if (curl_url_set(url.get(), CURLUPART_URL, value.c_str(),
                   CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0') {
    for (const char* s : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
      if (std::strcmp(scheme, s) == 0) ok = true;
    }
  }
  curl_free(scheme);
  curl_free(host);
  return ok;
}

// Every connection is opened close-on-exec: a program this process starts (the desktop's
// opener, a restart of the application) never inherits a live connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* policy = static_cast<const Policy*>(user);
  try {
    return policy->cancelled() ? 1 : 0;
  } catch (...) {
    return 1;  // nothing is thrown through libcurl; the transfer ends instead
  }
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

EnvReader process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

ProxyChoice proxy_from_env(const EnvReader& env) {
  global_init();
  ProxyChoice out;
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    auto v = env(name);
    if (v && valid_proxy(*v)) {
      out.proxy = *v;
      break;
    }
  }
  if (auto v = env("NO_PROXY")) {
    out.no_proxy = *v;
  } else if (auto w = env("no_proxy")) {
    out.no_proxy = *w;
  }
  return out;
}

void apply(CURL* e, const Policy& policy) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (!policy.roots.empty()) {
    // libcurl keeps its own copy of the blob's description; the bytes stay the caller's.
    curl_blob blob{const_cast<char*>(policy.roots.data()), policy.roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (policy.proxy) {
    // An empty text means a direct connection and keeps libcurl from reading the
    // environment itself.
    curl_easy_setopt(e, CURLOPT_PROXY, policy.proxy->proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, policy.proxy->no_proxy.c_str());
  }
  if (policy.max_body > 0) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(policy.max_body));
  }
  if (policy.low_speed_bytes > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(policy.low_speed_bytes));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(policy.low_speed_time.count()));
  }
  if (policy.cancelled) {
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, const_cast<Policy*>(&policy));
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
}

}  // namespace nivra::platform::http
