// What the application uses of the session engine, in one place: the session handle with its
// event callback, the session loop, chat lines and files to the viewer, and the heartbeat.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote-host/lib.h"
#include "remote/peer.h"
#include "remote/video.h"
#include "sync-proto/result.h"

namespace app {

struct AppCore;
using Handle = std::shared_ptr<AppCore>;

namespace engine {

using Event = remote_host::HostEvent;
using Session = remote_host::Session;
using Stop = remote_host::StopFlag;

[[nodiscard]] std::shared_ptr<Session> new_session(Session::Callback on_event);

// Runs the whole session; gives the reason it ended.
[[nodiscard]] std::string run(std::shared_ptr<Session> session,
                              std::shared_ptr<remote::Channel> channel,
                              std::shared_ptr<remote::VideoOut> video, Stop stop, bool control);

// Sends one chat line; the error text when it is refused or cannot be sent.
[[nodiscard]] nivra::Result<nivra::Unit, std::string> send_chat(
    const std::shared_ptr<remote::Channel>& channel, std::string_view text);

// Starts sending the files to the viewer, one after the other, in a task of their own.
void send_files(std::shared_ptr<Session> session, std::shared_ptr<remote::Channel> channel,
                Stop stop, std::vector<std::filesystem::path> paths);

// The session's heartbeat and end report at the meeting point; runs until the session ends.
void report(Handle app, std::string session_id, Stop stop);

}  // namespace engine
}  // namespace app
