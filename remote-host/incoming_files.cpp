// Files the viewer sends to this computer.
#include "remote-host/incoming_files.h"

#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/utf8.h"

namespace nivra::remote_host {

namespace hm = nivra::remote_proto::host_msg;
namespace in = nivra::remote_proto::input;

namespace {
constexpr const char* kViewOnly = "view only: the person at this computer did not allow control";
}  // namespace

void IncomingFiles::refuse(uint32_t id, const std::string& name, const std::string& text) {
  send_msg(*channel_, hm::FileCancel{id, text});
  session_->emit(host_event::FileFailed{name, text});
}

void IncomingFiles::file(const in::File& m) {
  if (!control_) return refuse(m.id, m.name, kViewOnly);
  // An offer under an id already in use replaces that transfer whatever becomes of the offer:
  // the old part file goes first, so a refusal below is the last word under that id and the
  // replaced transfer does not count against the limit.
  if (auto old = incoming_.find(m.id); old != incoming_.end()) {
    std::move(old->second.file).cancel();
    incoming_.erase(old);
  }
  if ((m.id & kOutgoingIds) != 0 || incoming_.size() >= kMaxIncoming)
    return refuse(m.id, m.name, "too many files at once");
  auto folder = remote_proto::downloads();
  if (!folder) return refuse(m.id, m.name, "no Downloads folder");
  auto started = remote_proto::Incoming::start(*folder, m.name, m.size);
  if (!started) return refuse(m.id, m.name, started.error());
  incoming_.emplace(m.id, Receiving{m.name, std::move(*started)});
}

void IncomingFiles::chunk(const in::Chunk& m) {
  auto bytes = base::unb64(m.data);
  auto it = incoming_.find(m.id);
  if (it == incoming_.end()) return;
  std::string error;
  if (!bytes) {
    error = "a damaged piece";
  } else if (auto w = it->second.file.write(*bytes); !w) {
    error = std::move(w).error();
  } else {
    return;
  }
  Receiving entry = std::move(it->second);
  incoming_.erase(it);
  std::move(entry.file).cancel();
  refuse(m.id, entry.name, error);
}

void IncomingFiles::file_done(uint32_t id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) return;
  Receiving entry = std::move(it->second);
  incoming_.erase(it);
  auto done = std::move(entry.file).finish();
  if (!done) return refuse(id, entry.name, done.error());
  std::string saved = entry.name;
  auto file_name = done->filename().u8string();
  std::string as_text(file_name.begin(), file_name.end());
  bool valid = !as_text.empty();
  for (std::string_view rest = as_text; valid && !rest.empty();) {
    auto d = base::utf8::decode(rest);
    if (d.length == 0)
      valid = false;
    else
      rest.remove_prefix(d.length);
  }
  if (valid) saved = as_text;
  send_msg(*channel_, hm::FileSaved{id, saved});
  session_->emit(host_event::FileSaved{saved, *done});
}

void IncomingFiles::file_cancel(const in::FileCancel& m) {
  auto it = incoming_.find(m.id);
  if (it != incoming_.end()) {
    Receiving entry = std::move(it->second);
    incoming_.erase(it);
    std::move(entry.file).cancel();
    session_->emit(host_event::FileFailed{
        entry.name, m.reason.empty() ? std::string("stopped by the sender") : m.reason});
  } else if ((m.id & kOutgoingIds) != 0) {
    session_->cancel_sent(m.id);
  }
}

void IncomingFiles::cancel_all() {
  for (auto& [id, entry] : incoming_) std::move(entry.file).cancel();
  incoming_.clear();
}

}  // namespace nivra::remote_host
