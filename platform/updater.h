// The window shell's updater extension: a release manifest at one address, the download of
// an archive with per-chunk progress and a time limit, minisign signatures checked against
// one configured public key, and an installer of its own that lays a new bundle over a copy
// of the installed one and swaps it in.
//
// The archive is never held in memory: it is written as it arrives to an unnamed file (one
// that no folder lists, gone when it is closed or the program ends), checked and unpacked
// from there in pieces.
//
// The manifest is a JSON object: {"version": "1.2.0", "notes": "...", "pub_date": "...",
// "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}}}. "signature" holds the
// text of a minisign signature file, or that text in Base64. Only a version newer than the
// running one (semantic-version order) is offered. With a signed version required, the
// trusted comment of the signature must hold a "version:X" field that equals the announced
// version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/archive.h"
#include "platform/error.h"

namespace nivra::platform::updater {

// Every failure of the extension, with the text a person may be shown. Network failures
// carry "dns", "connect", "network" or "timed out" and are temporary; every signature
// failure carries "signature".
using Error = nivra::platform::Error;

struct Config {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order
  std::string public_key;              // Base64 of the two-line minisign public-key file
  bool require_signed_version = true;
  bool allow_downgrades = false;
  std::string current_version;  // the running version, compared with the manifest's
  // The platform key in the manifest's "platforms"; empty: this machine's.
  std::string target;
  // The folder the extension's own installer replaces; empty: the bundle around the
  // running executable.
  std::filesystem::path install_path;
  // The check's own time limit (the extension's default; the program leaves it).
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  // The name of the bundle's executable a new bundle must hold; empty: the running one's.
  std::string executable;
  // The largest archive that is downloaded; a larger one is refused. The manifest has a
  // fixed limit of its own (kManifestLimit).
  uint64_t download_limit = uint64_t{512} << 20;
  // Where the download's unnamed file is made; empty: the system's temporary folder. Where
  // the file system makes no unnamed files, the file is made in a new folder named
  // work_prefix and 6 random characters, and both lose their names at once.
  std::filesystem::path work_folder;
  std::string work_prefix = "nivra-update";
  // A transfer slower than low_speed_bytes a second for low_speed_time ends as timed out.
  uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
};

inline constexpr uint64_t kManifestLimit = uint64_t{1} << 20;

// minisign's prehashed form signs a hash of the file, which is read in pieces whatever its
// size. The legacy form signs the file itself and is checked with the whole file in memory,
// so only files up to this size are checked in it; a larger one fails its check.
inline constexpr uint64_t kLegacySignedLimit = uint64_t{32} << 20;

// One offered release.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;  // the minisign signature file's text
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> timeout;  // of the download request
};

// chunk length, announced total (Content-Length) or none.
using Progress = std::function<void(uint64_t chunk, std::optional<uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // No update (none) or the newer release.
  [[nodiscard]] virtual Result<std::optional<Update>, Error> check() = 0;
  // The body in an unnamed file, written as it arrives and returned only after it passed
  // verify(); on failure nothing is left.
  [[nodiscard]] virtual Result<archive::File, Error> download(const Update& update,
                                                              const Progress& progress) = 0;
  // The archive's signature against the configured key, then the signed version.
  [[nodiscard]] virtual Result<Unit, Error> verify(const Update& update,
                                                   const archive::File& archive) = 0;
  // The extension's own installer.
  [[nodiscard]] virtual Result<Unit, Error> install(const Update& update,
                                                    const archive::File& archive) = 0;
};

// The updater for this configuration; fails on a public key that does not read or on no
// endpoint.
[[nodiscard]] Result<std::unique_ptr<Updater>, Error> make_updater(const Config& config);

// -1, 0 or 1 as a orders before, equal to or after b in semantic-version precedence; none
// when either is not a version.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

// minisign's check of `bytes` against a signature file's text and a public key (the
// Base64 of the public-key file); the trusted comment on success.
[[nodiscard]] Result<std::string, Error> minisign_verify(std::string_view public_key_b64,
                                                         std::string_view signature_text,
                                                         std::string_view bytes);
// The same check of a file's contents, read in pieces for the prehashed form and whole, up to
// kLegacySignedLimit, for the legacy form.
[[nodiscard]] Result<std::string, Error> minisign_verify(std::string_view public_key_b64,
                                                         std::string_view signature_text,
                                                         const archive::File& file);

}  // namespace nivra::platform::updater
