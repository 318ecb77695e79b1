// Rules for files received from the viewer: the receiving folder, cleaning an offered name
// so it can only name a plain file in that folder, varying a taken name, and one file being
// received into a hidden part file that is renamed to its final name once complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sync-proto/result.h"

namespace remote_proto {

// Largest announced size accepted: exactly 4 GiB.
inline constexpr uint64_t kMaxIncomingSize = 4294967296;
// Longest cleaned name in bytes of UTF-8.
inline constexpr size_t kMaxNameBytes = 200;

// $HOME/Downloads when that is a folder, else $HOME; none when HOME is not set.
[[nodiscard]] std::optional<std::filesystem::path> downloads();

// The offered name cleaned to a plain file name: the last path component, without control
// characters or ':', white space trimmed and leading dots stripped, at most 200 bytes, never
// empty ("file" when nothing usable is left). Invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string safe_name(std::string_view name);

// folder/name when free, else the first free "stem (i).ext" for i = 2..9999, else the same
// form with the process ID.
[[nodiscard]] std::filesystem::path free_path(const std::filesystem::path& folder,
                                              std::string_view name);

// One file being received. Ends with cancel or finish; one that is only destroyed closes its
// file and leaves the part file on disk.
class Incoming {
 public:
  // Creates the folder if needed, picks the final path and opens the hidden part file
  // ".{name}.part" beside it. While a transfer holds a part file, another transfer of the
  // same name picks the next free variant, so two transfers never share a part file.
  [[nodiscard]] static nivra::Result<Incoming, std::string> start(
      const std::filesystem::path& folder, std::string_view name, uint64_t size);

  Incoming(Incoming&& other) noexcept;
  Incoming& operator=(Incoming&& other) noexcept;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming();

  // Appends the bytes; refused with nothing written when they would pass the announced size.
  [[nodiscard]] nivra::Result<nivra::Unit, std::string> write(std::span<const uint8_t> bytes);
  // Removes the part file.
  void cancel() &&;
  // When complete, renames the part file to a free final path (never over an existing
  // file) and gives that path; when incomplete, removes the part file.
  [[nodiscard]] nivra::Result<std::filesystem::path, std::string> finish() &&;

  [[nodiscard]] const std::filesystem::path& part() const { return part_; }
  [[nodiscard]] const std::filesystem::path& target() const { return target_; }
  [[nodiscard]] uint64_t size() const { return size_; }
  [[nodiscard]] uint64_t written() const { return written_; }

 private:
  Incoming(std::filesystem::path part, std::filesystem::path target, uint64_t size, int fd)
      : part_(std::move(part)), target_(std::move(target)), size_(size), fd_(fd) {}
  void close_file() noexcept;

  std::filesystem::path part_;
  std::filesystem::path target_;
  uint64_t size_ = 0;
  uint64_t written_ = 0;
  int fd_ = -1;
};

}  // namespace remote_proto
