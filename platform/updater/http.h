// Pieces of the updater extension with rules of their own, open to tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/updater.h"

namespace nivra::platform::updater {

// A manifest's body read for this configuration (its target set): none when it offers no newer
// release (or, with downgrades allowed, no other one), else the offered release.
[[nodiscard]] Result<std::optional<Update>, Error> read_manifest(std::string_view body,
                                                                 const Config& config);
// The manifest's signature field: the signature file's text, or that text in Base64.
[[nodiscard]] std::string signature_text(std::string_view field);
// The X of a "version:X" field of a trusted comment.
[[nodiscard]] std::optional<std::string> version_in(std::string_view trusted_comment);
// "404 Not Found": the code and the reply's reason phrase, or the usual one when it gave none.
[[nodiscard]] std::string status_text(long status, std::string_view reason);
[[nodiscard]] std::string canonical_reason(long status);
// A Content-Length value, or none when it is not a number.
[[nodiscard]] std::optional<uint64_t> parse_content_length(std::string_view value);
// The text of a failed transfer (a libcurl code), worded so that a person's message can tell
// a missing connection: "dns", "connect", "network" or "timed out".
[[nodiscard]] std::string transfer_error_text(int curl_code, std::string_view detail,
                                              std::string_view host);

// A new file for a download in `folder`, open for reading and writing and closed on exec:
// unnamed (O_TMPFILE) when `unnamed` and the file system can, else made in a new private
// folder `prefix` + 6 random characters that loses the file's name and goes at once.
[[nodiscard]] Result<archive::File, Error> spool_in(const std::filesystem::path& folder,
                                                    std::string_view prefix, bool unnamed = true);

// Why a redirect from `from` to `to` is not followed, or none when it may be: only http and
// https are followed, never from https down to http, and never to an address with a user
// or password part.
[[nodiscard]] std::optional<std::string> redirect_refusal(std::string_view from,
                                                          std::string_view to);

}  // namespace nivra::platform::updater
