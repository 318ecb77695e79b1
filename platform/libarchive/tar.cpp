// The tar reader on libarchive: gzip + tar from a file or from memory, written to disk entry
// by entry.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/archive.h"

namespace nivra::platform::archive {
namespace fs = std::filesystem;

namespace {

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string archive_text(struct archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  return s != nullptr && *s != '\0' ? std::string(s) : std::string(fallback);
}

// The path without a leading root, empty and "." components; none when it holds "..".
std::optional<fs::path> clean(std::string_view raw) {
  fs::path out;
  size_t i = 0;
  while (i <= raw.size()) {
    size_t j = raw.find('/', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view part = raw.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    i = j + 1;
  }
  return out;
}

// Whether `p` is `root` or lies below it, component by component.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// Fails when the folder of one of the paths to be written resolves outside `root`.
Result<Unit, std::string> check_folders(const fs::path& root, const std::vector<fs::path>& written,
                                        const std::string& raw) {
  std::error_code ec;
  for (const auto& full : written) {
    fs::path where = fs::weakly_canonical(full.parent_path(), ec);
    if (ec) return fail(ec.message());
    if (!inside(root, where)) {
      return fail("cannot unpack " + raw + ": its folder lies outside the app through a link");
    }
  }
  return Unit{};
}

// Copies the current entry's data from the reader to the writer, counting it in `bytes`
// against `max_bytes`.
Result<Unit, std::string> copy_data(struct archive* reader, struct archive* w, uint64_t max_bytes,
                                    uint64_t& bytes, const std::string& raw) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(reader, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_text(reader, "cannot read " + raw));
    if (size > max_bytes - bytes) {
      return fail("the update unpacks to more than " + std::to_string(max_bytes) + " bytes");
    }
    bytes += size;
    if (archive_write_data_block(w, buf, size, offset) < ARCHIVE_WARN) {
      return fail(archive_text(w, "cannot unpack " + raw));
    }
  }
  return Unit{};
}

// Gives an unpacked file its whole mode, set-user-ID and set-group-ID bits included.
Result<Unit, std::string> set_file_mode(const fs::path& target, mode_t mode,
                                        const std::string& raw) {
  // A hard link to a symbolic link is a link too: its mode is never set through it.
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    return fail(std::string("cannot unpack ") + raw + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return Unit{};
  if (::chmod(target.c_str(), mode) != 0) {
    return fail(std::string("cannot set the mode of ") + raw + ": " + std::strerror(errno));
  }
  return Unit{};
}

// What libarchive reads a file through: one buffer, refilled at the next offset.
struct FileSource {
  const File* file = nullptr;
  uint64_t offset = 0;
  std::vector<char> buffer = std::vector<char>(size_t{64} << 10);

  static la_ssize_t read(struct archive* a, void* self, const void** out) {
    auto* s = static_cast<FileSource*>(self);
    auto n = s->file->read_at(s->offset, s->buffer.data(), s->buffer.size());
    if (!n) {
      archive_set_error(a, EIO, "%s", n.error().text.c_str());
      return -1;
    }
    s->offset += *n;
    *out = s->buffer.data();
    return static_cast<la_ssize_t>(*n);
  }
};

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<uint64_t, Error> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errno_text("the update cannot be read"));
  return static_cast<uint64_t>(st.st_size);
}

Result<size_t, Error> File::read_at(uint64_t offset, char* buf, size_t n) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(errno_text("the update cannot be read"));
  }
}

Result<Unit, Error> File::write_at(uint64_t offset, std::string_view data) const {
  while (!data.empty()) {
    const ssize_t put = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return fail(errno_text("the update cannot be saved"));
    data.remove_prefix(static_cast<size_t>(put));
    offset += static_cast<uint64_t>(put);
  }
  return Unit{};
}

struct TarReader::Impl {
  // A reader of gzip + tar and a writer to disk with this program's settings.
  static Result<std::unique_ptr<Impl>, Error> make(Options options);

  std::unique_ptr<FileSource> source;  // when reading a file
  std::unique_ptr<struct archive, ReadFree> reader;
  std::unique_ptr<struct archive, WriteFree> writer;
  struct archive_entry* entry = nullptr;  // owned by the reader
  Options options;
  std::vector<std::pair<fs::path, mode_t>> folder_modes;  // applied by finish()
  uint64_t bytes = 0;                                     // file data unpacked so far
  uint64_t entries = 0;                                   // entries read so far
};

TarReader::TarReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarReader::~TarReader() = default;

namespace {

// Reads gzip + tar and writes to disk with this program's settings.
void configure(struct archive* reader, struct archive* writer) {
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  // Owners, extended attributes, ACLs and file flags stay as the unpacking user makes them.
  // Paths are checked here before libarchive sees them (they arrive absolute, below the
  // target folder); ".." is refused by libarchive as well.
  int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  archive_write_disk_set_options(writer, flags);
}

}  // namespace

Result<std::unique_ptr<TarReader::Impl>, Error> TarReader::Impl::make(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->reader.reset(archive_read_new());
  impl->writer.reset(archive_write_disk_new());
  if (!impl->reader || !impl->writer) return fail(std::string("out of memory"));
  configure(impl->reader.get(), impl->writer.get());
  return impl;
}

Result<std::unique_ptr<TarReader>, Error> TarReader::open(std::string_view bytes, Options options) {
  auto made = Impl::make(options);
  if (!made) return fail(std::move(made).error());
  auto impl = std::move(made).value();
  if (archive_read_open_memory(impl->reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(archive_text(impl->reader.get(), "the archive cannot be read"));
  }
  return std::unique_ptr<TarReader>(new TarReader(std::move(impl)));
}

Result<std::unique_ptr<TarReader>, Error> TarReader::open(const File& file, Options options) {
  auto made = Impl::make(options);
  if (!made) return fail(std::move(made).error());
  auto impl = std::move(made).value();
  impl->source = std::make_unique<FileSource>();
  impl->source->file = &file;
  if (archive_read_open(impl->reader.get(), impl->source.get(), nullptr, &FileSource::read,
                        nullptr) != ARCHIVE_OK) {
    return fail(archive_text(impl->reader.get(), "the archive cannot be read"));
  }
  return std::unique_ptr<TarReader>(new TarReader(std::move(impl)));
}

Result<bool, Error> TarReader::next() {
  int r = archive_read_next_header(impl_->reader.get(), &impl_->entry);
  if (r == ARCHIVE_EOF) {
    impl_->entry = nullptr;
    return false;
  }
  if (r < ARCHIVE_WARN) {
    impl_->entry = nullptr;
    return fail(archive_text(impl_->reader.get(), "an archive entry cannot be read"));
  }
  if (++impl_->entries > impl_->options.max_entries) {
    impl_->entry = nullptr;
    return fail("the update holds more than " + std::to_string(impl_->options.max_entries) +
                " entries");
  }
  return true;
}

std::string TarReader::path() const {
  const char* p = impl_->entry != nullptr ? archive_entry_pathname(impl_->entry) : nullptr;
  return p != nullptr ? std::string(p) : std::string();
}

Result<Unpacked, Error> TarReader::unpack_in(const fs::path& folder) {
  struct archive_entry* e = impl_->entry;
  if (e == nullptr) return fail(std::string("no archive entry to unpack"));
  const std::string raw = path();
  auto rel = clean(raw);
  if (!rel) return Unpacked::Refused;
  std::optional<fs::path> link_rel;
  if (const char* h = archive_entry_hardlink(e); h != nullptr) {
    link_rel = clean(h);
    if (!link_rel) return Unpacked::Refused;
    if (link_rel->empty()) return fail("cannot unpack " + raw + ": it links to the folder");
  }
  if (rel->empty()) return Unpacked::Done;  // the folder itself
  // Only files, folders and links: a device node or a FIFO in an update is never made, even
  // when the program may make one.
  const mode_t kind = archive_entry_filetype(e);
  if (!link_rel && kind != AE_IFREG && kind != AE_IFDIR && kind != AE_IFLNK) {
    return fail("cannot unpack " + raw + ": only files, folders and links are unpacked");
  }

  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(ec.message());
  const fs::path target = root / *rel;
  // Nothing is written through a link that leads out of the folder: neither the entry's
  // own folder nor a hard link's target may resolve outside.
  std::vector<fs::path> written{target};
  if (link_rel) written.push_back(root / *link_rel);
  if (auto r = check_folders(root, written, raw); !r) return fail(std::move(r).error());
  // An existing link in the entry's place is replaced, never followed.
  if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);

  archive_entry_set_pathname(e, target.c_str());
  if (link_rel) archive_entry_set_hardlink(e, (root / *link_rel).c_str());
  struct archive* w = impl_->writer.get();
  if (archive_write_header(w, e) < ARCHIVE_WARN)
    return fail(archive_text(w, "cannot unpack " + raw));
  if (archive_entry_size(e) > 0) {
    auto r = copy_data(impl_->reader.get(), w, impl_->options.max_bytes, impl_->bytes, raw);
    if (!r) return fail(std::move(r).error());
  }
  if (archive_write_finish_entry(w) < ARCHIVE_WARN)
    return fail(archive_text(w, "cannot unpack " + raw));

  // libarchive drops the set-user-ID and set-group-ID bits of an entry owned by someone
  // else; the whole mode is applied here. Folders get theirs after libarchive's own
  // deferred fix-up, in finish().
  const mode_t type = archive_entry_filetype(e);
  const mode_t mode = archive_entry_perm(e) & (impl_->options.full_mode ? 07777 : 0777);
  if (type == AE_IFDIR) {
    impl_->folder_modes.emplace_back(target, mode);
  } else if (type != AE_IFLNK && impl_->options.full_mode) {
    if (auto r = set_file_mode(target, mode, raw); !r) return fail(std::move(r).error());
  }
  return Unpacked::Done;
}

Result<Unit, Error> TarReader::finish() {
  struct archive* w = impl_->writer.get();
  if (archive_write_close(w) < ARCHIVE_WARN)
    return fail(archive_text(w, "cannot finish unpacking"));
  if (!impl_->options.full_mode) return Unit{};
  for (const auto& [p, mode] : impl_->folder_modes) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::chmod(p.c_str(), mode) != 0) {
      return fail("cannot set the mode of " + p.string() + ": " + std::strerror(errno));
    }
  }
  return Unit{};
}

Result<Unit, Error> unpack_all(const File& file, const fs::path& folder,
                               std::string_view refused_text, Options options) {
  auto reader = TarReader::open(file, options);
  if (!reader) return fail(std::move(reader).error());
  for (;;) {
    auto more = (*reader)->next();
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    auto r = (*reader)->unpack_in(folder);
    if (!r) return fail(std::move(r).error());
    if (*r == Unpacked::Refused) return fail(std::string(refused_text));
  }
  return (*reader)->finish();
}

Result<fs::path, Error> find_bundle(const fs::path& folder, std::string_view executable) {
  std::optional<fs::path> app;
  {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    // Every name is looked at: with two bundles, the one a listing gives first would differ
    // from one file system to the next, so the same release could install different apps.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().extension().string() != ".app") continue;
      if (app) return fail(std::string("the update holds more than one app"));
      app = it->path();
    }
  }
  if (!app) return fail(std::string("the update holds no app"));
  // Each step is looked at itself: a link in place of a folder would move or copy a folder
  // from elsewhere into the installed app.
  auto kind = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return mode_t{0};
    return static_cast<mode_t>(st.st_mode & S_IFMT);
  };
  const fs::path contents = *app / "Contents";
  for (const auto& p : {*app, contents, contents / "MacOS"}) {
    const mode_t k = kind(p);
    if (k == S_IFLNK) return fail(std::string("the update's app is a link, not a folder"));
    if (k != S_IFDIR) return fail(std::string("the update's app is incomplete"));
  }
  if (executable.empty() || executable.find('/') != std::string_view::npos ||
      kind(contents / "Info.plist") != S_IFREG ||
      kind(contents / "MacOS" / std::string(executable)) != S_IFREG) {
    return fail(std::string("the update's app is incomplete"));
  }
  return *app;
}

void remove_tree(const fs::path& folder) noexcept {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(folder, ec))) {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        ec.clear();
      }
    }
  }
  fs::remove_all(folder, ec);
}

}  // namespace nivra::platform::archive
