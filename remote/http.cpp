#include "remote/http.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

// The root certificate bundle, placed in the program by ca_bundle.S (or the build's
// equivalent) between these two symbols.
extern "C" {
extern const char nivra_ca_bundle_start[];
extern const char nivra_ca_bundle_end[];
}

namespace nivra::remote::http {

namespace {

using nivra::platform::http::global_init;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

// Collects the reply body up to the limit.
struct Sink {
  std::string body;
  size_t limit = 0;
  bool over = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->over = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

std::string_view root_certificates() {
  return {nivra_ca_bundle_start, static_cast<size_t>(nivra_ca_bundle_end - nivra_ca_bundle_start)};
}

struct Agent::Impl {
  // Easy handles waiting for their next request, each with the connections it keeps open.
  // libcurl's own connection cache in a share handle is not supported across concurrent
  // threads, so live connections stay with their easy handle and the handles are pooled.
  static constexpr size_t kMaxIdle = 8;

  Options options;
  std::unique_ptr<CURLSH, ShareDeleter> share;
  // One lock per kind of shared data (DNS answers, TLS sessions, the share itself).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_lock;
  std::vector<CURL*> idle;

  ~Impl() {
    // The easy handles go before the share handle they use, and the share handle before the
    // locks: cleaning it up still calls the lock functions.
    for (CURL* e : idle) curl_easy_cleanup(e);
    idle.clear();
    share.reset();
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  // An idle easy handle (with its open connections) or a new one.
  std::unique_ptr<CURL, EasyDeleter> take() {
    {
      std::lock_guard guard(pool_lock);
      if (!idle.empty()) {
        CURL* e = idle.back();
        idle.pop_back();
        return std::unique_ptr<CURL, EasyDeleter>(e);
      }
    }
    return std::unique_ptr<CURL, EasyDeleter>(curl_easy_init());
  }

  // Puts the handle back for the next request; its options are cleared (they point at this
  // request's buffers), its live connections stay.
  void give_back(std::unique_ptr<CURL, EasyDeleter> easy) {
    if (!easy) return;
    curl_easy_reset(easy.get());
    if (!options.reuse) return;
    std::lock_guard guard(pool_lock);
    if (idle.size() < kMaxIdle) idle.push_back(easy.release());
  }
};

Agent::Agent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Agent::~Agent() = default;

std::unique_ptr<Agent> Agent::create(Options options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->share.reset(curl_share_init());
  if (!impl->share) return nullptr;
  CURLSH* sh = impl->share.get();
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::unique_ptr<Agent>(new Agent(std::move(impl)));
}

nivra::Result<Reply, Failure> Agent::request(
    std::string_view method, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) const {
  auto form_failure = [](std::string text) {
    return nivra::fail(Failure{Failure::Kind::Form, std::move(text)});
  };
  auto transport_failure = [](std::string text) {
    return nivra::fail(Failure{Failure::Kind::Transport, std::move(text)});
  };

  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return transport_failure("out of memory");
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return form_failure(curl_url_strerror(uc));
  }

  std::unique_ptr<CURL, EasyDeleter> easy = impl_->take();
  if (!easy) return transport_failure("out of memory");
  CURL* e = easy.get();
  const Options& o = impl_->options;

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return transport_failure("out of memory");
    (void)list.release();
    list.reset(next);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
    (void)list.release();
    list.reset(next);
  }

  Sink sink;
  sink.limit = o.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Certificates: only the built-in list (or the test's own), for the server and for an
  // HTTPS proxy alike; the proxy as read once from the environment.
  nivra::platform::http::Policy policy;
  policy.roots = o.roots.empty() ? root_certificates() : o.roots;
  policy.proxy = o.proxy;
  policy.max_body = o.max_body;

  // However the request ends, the handle is reset while the buffers its options point at
  // still exist, then pooled or cleaned up.
  struct GiveBack {
    Impl* impl;
    std::unique_ptr<CURL, EasyDeleter>* easy;
    ~GiveBack() { impl->give_back(std::move(*easy)); }
  } give_back{impl_.get(), &easy};

  nivra::platform::http::apply(e, policy);
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share.get());
  curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.limit.count()));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "nivra-remote");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (!o.reuse) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  std::string method_text(method);
  if (method_text == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (method_text != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Never a null pointer here: libcurl would then read the body from standard input.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  }

  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    if (rc == CURLE_URL_MALFORMAT) {
      return form_failure(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
      return transport_failure("reply body larger than " + std::to_string(o.max_body) + " bytes");
    }
    return transport_failure(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status < 0 || status > 65535) return transport_failure("invalid status");
  return Reply{static_cast<uint16_t>(status), std::move(sink.body)};
}

}  // namespace nivra::remote::http
