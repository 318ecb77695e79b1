#include "app/updates.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

namespace nivra::app::updates {
namespace up = platform::updater;

namespace {

// The release repository's download folder; the manifest lives in its folder "nivra-remote"
// and every release archive below a tag "nivra-remote-v<version>".
constexpr std::string_view kReleaseUrl =
    "https://github.com/nivra-remote/nivra-releases/releases/download/";
constexpr std::string_view kTagPrefix = "nivra-remote-v";
// The Base64 of the release signing key's public-key file; a build sets its own with the
// CMake setting NIVRA_UPDATE_PUBKEY.
#ifdef NIVRA_UPDATE_PUBKEY
constexpr std::string_view kPublicKey = NIVRA_UPDATE_PUBKEY;
#else
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOThCQzlEQTIyMjMwRTI1NgpSV1JXNGpBaW9w"
    "MjhtQzh3aVFGU0ppS1dmUjQ2d3JvQWw1TjY1ekxZU0FqS3NBbzVOQ1BEQndnego=";
#endif

constexpr auto kDownloadLimit = std::chrono::seconds(900);
constexpr auto kProgressEvery = std::chrono::milliseconds(150);

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Result<std::optional<up::Update>, std::string> check_once(const Context& context,
                                                          std::unique_ptr<up::Updater>& out) {
  auto made = context.make_updater ? context.make_updater(updater_config(context))
                                   : up::make_updater(updater_config(context));
  if (!made) return fail(friendly(made.error()));
  out = std::move(*made);
  auto found = out->check();
  if (!found) return fail(friendly(found.error()));
  return std::move(*found);
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with its percent escapes decoded, again until none is left ("%252e" is "."); a
// "%" without two hexadecimal digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out(text);
  for (bool changed = true; changed;) {
    changed = false;
    std::string next;
    next.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      const int hi = out[i] == '%' && i + 2 < out.size() ? hex_digit(out[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_digit(out[i + 2]) : -1;
      if (lo < 0) {
        next.push_back(out[i]);
        continue;
      }
      next.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      changed = true;
    }
    out = std::move(next);
  }
  return out;
}

}  // namespace

Config Config::defaults() {
  Config c;
  c.release_url = std::string(kReleaseUrl);
  c.manifest_url = c.release_url + "nivra-remote/latest.json";
  c.public_key = std::string(kPublicKey);
  return c;
}

Config Config::from_environment() {
  Config c = defaults();
  if (auto v = env("NIVRA_UPDATE_RELEASES")) c.release_url = *v;
  if (auto v = env("NIVRA_UPDATE_MANIFEST")) c.manifest_url = *v;
  if (auto v = env("NIVRA_UPDATE_PUBKEY")) c.public_key = *v;
  if (auto v = env("NIVRA_UPDATE_TARGET")) c.install_path = *v;
  return c;
}

std::string Config::download_prefix() const { return std::string(release_url).append(kTagPrefix); }

up::Config updater_config(const Context& context) {
  up::Config c;
  c.endpoints = {context.config.manifest_url};
  c.public_key = context.config.public_key;
  c.require_signed_version = true;
  c.allow_downgrades = false;
  c.current_version = context.version;
  c.install_path = context.config.install_path;
  c.executable = context.config.executable;
  c.download_limit = context.config.download_limit;
  c.low_speed_bytes = context.config.low_speed_bytes;
  c.low_speed_time = context.config.low_speed_time;
  // The download's file: unnamed in the temporary folder, or for a moment in a folder that
  // start-up removes when a crash left it (remove_stale_work).
  c.work_prefix = std::string(kWorkPrefix);
  return c;
}

Result<std::string, std::string> update_check(const Context& context) {
  std::unique_ptr<up::Updater> updater;
  auto found = check_once(context, updater);
  if (!found) return fail(std::move(found).error());
  if (!*found) return std::string("null");
  nlohmann::ordered_json j;
  j["version"] = (*found)->version;
  j["notes"] = (*found)->notes.value_or("");
  return j.dump();
}

Result<std::string, std::string> update_install(const Context& context,
                                                const std::string& version) {
  if (context.in_session && context.in_session())
    return fail(std::string("End the session first."));
  std::unique_ptr<up::Updater> updater;
  auto found = check_once(context, updater);
  if (!found) return fail(std::move(found).error());
  if (!*found) return fail(std::string("This is already the latest version."));
  up::Update update = std::move(**found);
  if (update.version != version) {
    return fail(std::string("A different version is offered now. Check again."));
  }
  if (!allowed_download(update.download_url, context.config.download_prefix())) {
    return fail(std::string(
        "The update points to an unexpected download address, so it was not installed."));
  }
  update.timeout = kDownloadLimit;

  using Clock = std::chrono::steady_clock;
  uint64_t done = 0;
  Clock::time_point last = Clock::now() - std::chrono::seconds(1);
  auto progress = [&](uint64_t chunk, std::optional<uint64_t> total) {
    done += chunk;
    const auto now = Clock::now();
    if (now - last <= kProgressEvery) return;
    last = now;
    if (!context.emit) return;
    nlohmann::ordered_json j;
    j["done"] = done;
    j["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
    try {
      context.emit("update-progress", j.dump());
    } catch (...) {
      // A failure to send the event is not the download's.
    }
  };
  auto downloaded = updater->download(update, progress);
  if (!downloaded) return fail(friendly(downloaded.error()));
  platform::archive::File archive = std::move(*downloaded);
  auto verified = updater->verify(update, archive);
  if (!verified) return fail(friendly(verified.error()));
  // The download is closed, and with it gone, before the restart: the new process must not
  // keep it.
  auto restart = [&] {
    archive = platform::archive::File();
    if (context.restart) context.restart();
    return std::string("null");
  };

  auto bundle = context.bundle ? context.bundle() : current_bundle();
  if (bundle) {
    InPlaceSystem system;
    system.executable = context.config.executable;
    auto r = install_in_place(*bundle, archive, system);
    if (r) return restart();
    std::string line =
        "update: in-place install not possible (" + r.error() + "); using the updater's";
    if (context.error_line) {
      context.error_line(line);
    } else {
      std::cerr << line << '\n' << std::flush;
    }
  }
  auto installed = updater->install(update, archive);
  if (!installed) return fail(friendly(installed.error()));
  return restart();
}

bool allowed_download(std::string_view address) {
  return allowed_download(address, Config::defaults().download_prefix());
}

bool allowed_download(std::string_view address, std::string_view prefix) {
  if (!address.starts_with(prefix)) return false;
  const std::string_view rest = address.substr(prefix.size());
  if (rest.find("..") != std::string_view::npos) return false;
  if (address.find_first_of(std::string_view("@\\ \n?#", 6)) != std::string_view::npos) {
    return false;
  }
  // No release address holds a control character, raw or percent-encoded (NUL among them),
  // nor a dot segment hidden behind percent escapes ("%2e%2e", "%252e"), which a server may
  // decode into a way out of the release folder.
  if (has_control(address)) return false;
  const std::string plain = percent_decoded(rest);
  if (plain.find("..") != std::string::npos || has_control(plain)) return false;
  // The first piece ends the tag's own segment; every later one is a whole segment.
  size_t at = plain.find_first_of("/\\");
  while (at != std::string::npos) {
    const size_t end = plain.find_first_of("/\\", at + 1);
    if (std::string_view(plain).substr(at + 1, end - at - 1) == ".") return false;
    at = end;
  }
  return true;
}

void remove_stale_work_at_start() {
  if (auto bundle = current_bundle()) remove_stale_work(*bundle);
  const Config config = Config::from_environment();
  if (!config.install_path.empty()) remove_stale_work(config.install_path);
}

std::string friendly(const up::Error& error) {
  const std::string& text = error.text;
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("signature") != std::string::npos) {
    return "The update's signature is not valid, so it was not installed.";
  }
  for (std::string_view word : {"dns", "connect", "network", "timed out"}) {
    if (lower.find(word) != std::string::npos) return "No connection to the update server.";
  }
  return text;
}

}  // namespace nivra::app::updates
