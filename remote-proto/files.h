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

#include "base/result.h"

namespace nivra::remote_proto {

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

// Part files are remembered in `folder` from now on: each transfer keeps a small record there
// while it runs, so that the part files of a process that was killed can be removed at the
// next start (remove_left_part_files). With none, nothing is remembered (the default).
void remember_part_files(std::optional<std::filesystem::path> folder);

// Removes the part files remembered in `folder` whose transfer no longer runs, each only when
// the file under its name is still the one that was created there (a regular file, not a
// link, on the same device with the same inode, named like a part file), and their records.
// Gives the number of part files removed.
size_t remove_left_part_files(const std::filesystem::path& folder);

// One file being received. Ends with cancel or finish; one that is only destroyed closes its
// file and leaves the part file on disk (and its record, for the next start).
class Incoming {
 public:
  // Creates the folder if needed, picks the final path and creates the hidden part file
  // ".{name}.part" beside it. A part-file name that already exists, whatever it is (another
  // transfer's part file, a person's own file, a link), is never opened: that final name
  // counts as taken and the next free variant is used.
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
  // file or link) and gives that path; when incomplete, removes the part file.
  [[nodiscard]] nivra::Result<std::filesystem::path, std::string> finish() &&;

  [[nodiscard]] const std::filesystem::path& part() const { return part_; }
  [[nodiscard]] const std::filesystem::path& target() const { return target_; }
  [[nodiscard]] uint64_t size() const { return size_; }
  [[nodiscard]] uint64_t written() const { return written_; }

 private:
  Incoming(std::filesystem::path part, std::filesystem::path target, uint64_t size, int fd)
      : part_(std::move(part)), target_(std::move(target)), size_(size), fd_(fd) {}
  void close_file() noexcept;
  // Whether the part file's name still leads to the file this transfer created.
  [[nodiscard]] bool part_is_ours() const;
  // Removes the part file when it is still ours.
  void remove_part() const;
  // Drops the record of the part file (it is gone or was renamed).
  void forget() noexcept;

  std::filesystem::path part_;
  std::filesystem::path target_;
  uint64_t size_ = 0;
  uint64_t written_ = 0;
  int fd_ = -1;
  std::filesystem::path record_;  // empty when the part file is not remembered
  int record_fd_ = -1;            // held locked while the transfer runs
};

}  // namespace nivra::remote_proto
