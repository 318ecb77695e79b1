// Reading a gzip-compressed tar archive, from a file in pieces or held in memory, and
// unpacking its entries one by one inside a folder. Unpacking drops a leading root and "."
// components, creates missing parent folders, refuses a path with a ".." component, fails
// when the entry's folder resolves outside the target folder through a link, unpacks only
// files, folders and links (device nodes, FIFOs and sockets fail), applies modification
// times and, when asked, each entry's whole permission mode (set-user-ID, set-group-ID and
// sticky bits included). Owners and extended attributes are never applied; existing files
// are replaced. The archive ends at its first header block of zeros.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/error.h"

namespace nivra::platform::archive {

enum class Unpacked { Done, Refused };

// A file that holds an archive, owned through its descriptor (closed with the object). It is
// read and written at offsets, never through the descriptor's own position, so that every
// reader starts from its own beginning.
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] Result<uint64_t, Error> size() const;
  // Reads up to `n` bytes at `offset`: how many were read, 0 at the end of the file.
  [[nodiscard]] Result<size_t, Error> read_at(uint64_t offset, char* buf, size_t n) const;
  // Writes all of `data` at `offset`.
  [[nodiscard]] Result<Unit, Error> write_at(uint64_t offset, std::string_view data) const;

 private:
  int fd_ = -1;
};

struct Options {
  bool full_mode = true;  // false: only the lowest nine bits of each mode
  // The most file data (holes not counted) and the most entries an archive may unpack to.
  uint64_t max_bytes = uint64_t{4} << 30;
  uint64_t max_entries = 200000;
};

class TarReader {
 public:
  // Reads from `bytes`, which must outlive the reader.
  static Result<std::unique_ptr<TarReader>, Error> open(std::string_view bytes,
                                                        Options options = {});
  // Reads `file` from its beginning, piece by piece; the file must outlive the reader.
  static Result<std::unique_ptr<TarReader>, Error> open(const File& file, Options options = {});
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Moves to the next entry: true, or false at the end of the archive.
  [[nodiscard]] Result<bool, Error> next();
  // The current entry's path as the archive gives it.
  [[nodiscard]] std::string path() const;
  // Unpacks the current entry inside `folder` (an existing folder).
  [[nodiscard]] Result<Unpacked, Error> unpack_in(const std::filesystem::path& folder);
  // Applies the folders' deferred modes and times; call once after the last entry.
  [[nodiscard]] Result<Unit, Error> finish();

 private:
  struct Impl;
  explicit TarReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Unpacks every entry of `file` inside `folder`; a refused entry fails with `refused_text`.
[[nodiscard]] Result<Unit, Error> unpack_all(const File& file, const std::filesystem::path& folder,
                                             std::string_view refused_text, Options options = {});

// The new bundle in a folder an update was unpacked into: the one entry whose name has the
// extension "app". It and its "Contents" and "Contents/MacOS" must be folders themselves,
// never links, and it must hold the file "Contents/Info.plist" and the file
// "Contents/MacOS/<executable>". Failures: "the update holds no app", "the update holds more
// than one app", "the update's app is a link, not a folder", "the update's app is
// incomplete", or the listing's error text.
[[nodiscard]] Result<std::filesystem::path, Error> find_bundle(const std::filesystem::path& folder,
                                                               std::string_view executable);

// Removes a folder tree, first letting its owner write to each of its folders (an unpacked
// archive may hold read-only ones). Failures are ignored.
void remove_tree(const std::filesystem::path& folder) noexcept;

}  // namespace nivra::platform::archive
