// Files the viewer sends to this computer: the offers, their pieces, their ends and their
// cancellations, each file written to the Downloads folder as it arrives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "remote-host/lib.h"
#include "remote-proto/control.h"
#include "remote-proto/files.h"

namespace nivra::remote_host {

class IncomingFiles {
 public:
  IncomingFiles(std::shared_ptr<Session> session, std::shared_ptr<remote::Channel> channel,
                bool control)
      : session_(std::move(session)), channel_(std::move(channel)), control_(control) {}

  /// An offer: starts the file, or refuses it to the viewer and the owner.
  void file(const remote_proto::input::File& m);
  /// Writes one piece; a damaged piece or a failed write ends that file.
  void chunk(const remote_proto::input::Chunk& m);
  /// Completes a file and tells the viewer and the owner the name it was saved under.
  void file_done(uint32_t id);
  /// The viewer stops a file it sends, or one this computer sends.
  void file_cancel(const remote_proto::input::FileCancel& m);
  /// Drops every file still arriving with its part file.
  void cancel_all();

 private:
  // One incoming file: the name the viewer offered and the file being written.
  struct Receiving {
    std::string name;
    remote_proto::Incoming file;
  };

  void refuse(uint32_t id, const std::string& name, const std::string& text);

  std::shared_ptr<Session> session_;
  std::shared_ptr<remote::Channel> channel_;
  bool control_;
  std::map<uint32_t, Receiving> incoming_;
};

}  // namespace nivra::remote_host
