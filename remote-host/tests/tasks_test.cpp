// The pieces beside the session loop: the video queue and its pump, outgoing files and chat,
// and the heartbeat against the local meeting point.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/encoding.h"
#include "remote-host/lib.h"
#include "remote-host/tests/support.h"
#include "rt/rt.h"

namespace nivra::remote_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Events;
using testing::FakePeer;
using testing::json;

StopFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

TEST(VideoQueue, FullOrClosedQueueDropsTheFrameAndAsksForAKeyFrame) {
  auto [tx, rx] = rt::bounded<VideoFrame>(kVideoQueue);
  auto want = std::make_shared<std::atomic<bool>>(false);
  EncodedCallback cb{tx, want};
  for (int i = 0; i < 30; ++i) cb({Bytes{static_cast<uint8_t>(i)}, i, false});
  EXPECT_FALSE(want->load());
  cb({Bytes{99}, 30, false});
  EXPECT_TRUE(want->load());
  EXPECT_EQ(rx.size(), 30u);
  auto first = rx.try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->annexb, Bytes{0});
  EXPECT_EQ(first->pts_us, 0);

  want->store(false);
  rx.reset();
  cb({Bytes{1}, 31, false});
  EXPECT_TRUE(want->load());
}

// The RTP time of a frame follows the moment its picture was captured, not the moment the pump
// got to it; a capture time that cannot be one (none, in the future, long past) gives way to now.
TEST(VideoPump, WritesEachFrameWith33msAtItsCaptureTimeAndStopsAtTheFirstFrameAfterTheStop) {
  FakePeer peer;
  auto stop = flag();
  auto [tx, rx] = rt::bounded<VideoFrame>(kVideoQueue);
  const auto captured = std::chrono::steady_clock::now() - 40ms;
  const int64_t captured_us =
      std::chrono::duration_cast<std::chrono::microseconds>(captured.time_since_epoch()).count();
  const auto before = std::chrono::steady_clock::now();
  auto pump = rt::spawn(
      [rx = std::move(rx), stop, v = peer.video]() mutable { video_pump(std::move(rx), stop, v); });
  ASSERT_TRUE(tx.try_push({Bytes{0, 0, 0, 1, 0x65}, captured_us}));
  ASSERT_TRUE(tx.try_push({Bytes{0, 0, 0, 1, 0x41}, 0}));
  ASSERT_TRUE(tx.try_push({Bytes{0, 0, 0, 1, 0x41}, captured_us + 3'600'000'000}));
  auto end = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard g(peer.track->mutex_);
      if (peer.track->written.size() == 3) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::sleep_for(2ms);
  }
  stop->store(true);
  ASSERT_TRUE(tx.try_push({Bytes{0, 0, 0, 1, 0x41}, 0}));
  EXPECT_TRUE(pump.join());
  std::lock_guard g(peer.track->mutex_);
  EXPECT_EQ(peer.track->written.size(), 3u);
  EXPECT_EQ(peer.track->durations, (std::vector<std::chrono::nanoseconds>{33ms, 33ms, 33ms}));
  ASSERT_EQ(peer.track->stamps.size(), 3u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(peer.track->stamps[0] - captured)
                .count(),
            0);
  EXPECT_GE(peer.track->stamps[1], before);
  EXPECT_GE(peer.track->stamps[2], before);
  EXPECT_LE(peer.track->stamps[2], std::chrono::steady_clock::now());
}

class Outgoing : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nivra-out-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    session_ = Session::new_(events_.callback());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path file(const std::string& name, size_t size) {
    fs::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 31 + 7));
    return p;
  }
  nivra::Result<nivra::Unit, std::string> send(const fs::path& p) {
    return rt::spawn([&] { return send_file(session_, peer_.channel, stop_, p); }).join().value();
  }
  // The bytes that the chunks of transfer `id` carried.
  std::string received(uint32_t id) {
    std::string out;
    for (auto& c : peer_.sent_of("chunk")) {
      if (c["id"] != id) continue;
      auto b = base::unb64(c["data"].get<std::string>());
      EXPECT_TRUE(b);
      out.append(b->begin(), b->end());
    }
    return out;
  }

  fs::path dir_;
  FakePeer peer_;
  Events events_;
  StopFlag stop_ = flag();
  std::shared_ptr<Session> session_;
};

TEST_F(Outgoing, FilesGoInPiecesOf32KiBAndEndWithFileDone) {
  struct Case {
    size_t size;
    size_t chunks;
  };
  uint32_t id = kOutgoingIds;
  for (auto c : {Case{0, 0}, Case{32768, 1}, Case{32769, 2}, Case{100000, 4}}) {
    auto p = file("f" + std::to_string(c.size) + ".bin", c.size);
    ASSERT_TRUE(send(p));
    auto files = peer_.sent_of("file");
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.back(),
              (json{{"t", "file"}, {"id", id}, {"name", p.filename().string()}, {"size", c.size}}));
    size_t chunks = 0;
    for (auto& ch : peer_.sent_of("chunk")) chunks += ch["id"] == id;
    EXPECT_EQ(chunks, c.chunks) << c.size;
    std::ifstream in(p, std::ios::binary);
    EXPECT_EQ(received(id), std::string((std::istreambuf_iterator<char>(in)), {}));
    EXPECT_EQ(peer_.sent().back(), (json{{"t", "filedone"}, {"id", id}}));
    auto reports = events_.of<host_event::Sending>();
    EXPECT_EQ(reports.front()->sent, 0u);
    EXPECT_EQ(reports.back()->sent, c.size);
    EXPECT_TRUE(reports.back()->done);
    EXPECT_EQ(reports.back()->error, "");
    ++id;
  }
}

TEST_F(Outgoing, NameIsCleanedOrFileWhenNotText) {
  auto p = file(std::string("bad\xff\xfe", 5), 3);
  ASSERT_TRUE(send(p));
  EXPECT_EQ(peer_.sent_of("file").at(0)["name"], "file");
  auto q = file("..hidden.txt", 3);
  ASSERT_TRUE(send(q));
  EXPECT_EQ(peer_.sent_of("file").at(1)["name"], "hidden.txt");
}

TEST_F(Outgoing, FailuresBeforeTheFirstMessageSendNothingButAreReported) {
  fs::path big = dir_ / "big";
  { std::ofstream touch(big); }
  fs::resize_file(big, 4294967297ull);
  fs::path locked = file("locked.txt", 3);
  fs::permissions(locked, fs::perms::none);
  const bool root = ::access(locked.c_str(), R_OK) == 0;  // root reads it all the same
  struct Case {
    fs::path path;
    std::string error;
    uint64_t size;
  };
  std::vector<Case> cases{{dir_ / "missing", "No such file or directory", 0},
                          {big, "the file is larger than 4 GB", 4294967297ull}};
  if (!root) cases.push_back({locked, "Permission denied", 0});
  for (const auto& c : cases) {
    auto r = send(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
    // The person sees which file did not go, and why.
    ASSERT_FALSE(events_.of<host_event::Sending>().empty()) << c.path;
    auto last = events_.of<host_event::Sending>().back();
    EXPECT_EQ(last->name, c.path.filename().string());
    EXPECT_EQ(last->error, c.error);
    EXPECT_EQ(last->size, c.size);
    EXPECT_EQ(last->sent, 0u);
    EXPECT_TRUE(last->done);
  }
  EXPECT_EQ(events_.size(), cases.size());
  // Each report has an id of its own, though the viewer heard nothing.
  auto reports = events_.of<host_event::Sending>();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_NE(reports[0]->id, reports[1]->id);
  EXPECT_TRUE(peer_.sent().empty());
}

TEST_F(Outgoing, AReadFailurePartWayStopsTheTransferOnBothSides) {
  // A folder opens but cannot be read.
  fs::create_directory(dir_ / "folder");
  auto r = send(dir_ / "folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  ASSERT_EQ(peer_.sent_of("file").size(), 1u);
  EXPECT_EQ(peer_.sent().back(),
            (json{{"t", "filecancel"}, {"id", kOutgoingIds}, {"reason", "Is a directory"}}));
  ASSERT_FALSE(events_.of<host_event::Sending>().empty());
  auto last = events_.of<host_event::Sending>().back();
  EXPECT_EQ(last->error, "Is a directory");
  EXPECT_EQ(last->id, kOutgoingIds);
  EXPECT_TRUE(last->done);
}

TEST_F(Outgoing, StopFlagAndViewerCancelEndBeforeTheNextPiece) {
  // The viewer's cancel arrives before the first piece.
  auto p = file("a.bin", 100000);
  session_->cancel_sent(kOutgoingIds);
  ASSERT_TRUE(send(p));
  EXPECT_FALSE(session_->take_cancelled(kOutgoingIds));
  EXPECT_TRUE(peer_.sent_of("chunk").empty());
  EXPECT_EQ(peer_.sent().back(),
            (json{{"t", "filecancel"}, {"id", kOutgoingIds}, {"reason", "stopped"}}));
  auto last = events_.of<host_event::Sending>().back();
  EXPECT_EQ(last->error, "stopped");
  EXPECT_TRUE(last->done);

  // With the stop flag set, each later file is still announced and then stopped at once.
  stop_->store(true);
  rt::spawn([&] { send_files_task(session_, peer_.channel, stop_, {p, p}); }).join().value();
  auto cancels = peer_.sent_of("filecancel");
  ASSERT_EQ(cancels.size(), 3u);
  EXPECT_EQ(cancels[1]["id"], kOutgoingIds + 1);
  EXPECT_EQ(cancels[2]["id"], kOutgoingIds + 2);
  EXPECT_EQ(peer_.sent_of("file").size(), 3u);
}

TEST_F(Outgoing, APieceThatCannotBeSentEndsTheTransfer) {
  auto p = file("a.bin", 70000);
  {
    std::lock_guard g(peer_.dc->mutex_);
    peer_.dc->refuse_sends = true;
  }
  auto r = send(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "channel: the channel is closed");
  auto last = events_.of<host_event::Sending>().back();
  EXPECT_EQ(last->error, "the connection closed");
  EXPECT_EQ(last->sent, 0u);
  EXPECT_TRUE(last->done);
}

TEST_F(Outgoing, PiecesWaitWhileMoreThan1MiBIsQueued) {
  auto p = file("a.bin", 40000);
  {
    std::lock_guard g(peer_.dc->mutex_);
    peer_.dc->buffered = 1048577;
  }
  auto task = rt::spawn([&] { return send_file(session_, peer_.channel, stop_, p); });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(peer_.sent_of("chunk").empty());
  {
    std::lock_guard g(peer_.dc->mutex_);
    peer_.dc->buffered = 1048576;
  }
  ASSERT_TRUE(task.join().value());
  EXPECT_EQ(peer_.sent_of("chunk").size(), 2u);
}

// The send buffer stops draining when the viewer vanishes: the wait ends with the session or
// with the channel.
TEST_F(Outgoing, AWaitForAFrozenSendBufferEndsWithTheSessionOrTheChannel) {
  struct Case {
    bool stop;  // the session ends; otherwise the channel closes
    std::string error;
  };
  for (auto c : {Case{true, "stopped"}, Case{false, "the connection closed"}}) {
    FakePeer peer;
    auto stop = flag();
    auto p = file("a.bin", 40000);
    {
      std::lock_guard g(peer.dc->mutex_);
      peer.dc->buffered = 1048577;
    }
    auto task = rt::spawn([&] { return send_file(session_, peer.channel, stop, p); });
    std::this_thread::sleep_for(100ms);
    if (c.stop)
      stop->store(true);
    else
      peer.close();
    for (int i = 0; i < 500 && !task.finished(); ++i) std::this_thread::sleep_for(10ms);
    if (!task.finished()) {
      task.abort();
      (void)task.join();
      FAIL() << c.error << ": still waiting";
    }
    (void)task.join();
    EXPECT_TRUE(peer.sent_of("chunk").empty());
    ASSERT_FALSE(events_.of<host_event::Sending>().empty());
    auto last = events_.of<host_event::Sending>().back();
    EXPECT_EQ(last->error, c.error);
    EXPECT_TRUE(last->done);
    if (c.stop) {
      EXPECT_EQ(peer.sent().back()["reason"], "stopped");
    }
  }
}

TEST_F(Outgoing, ChatIsTrimmedAndLimited) {
  auto send_line = [&](std::string text) {
    return rt::spawn([&] { return send_chat(*peer_.channel, text); }).join().value();
  };
  ASSERT_TRUE(send_line(" hi "));
  EXPECT_EQ(peer_.sent().back(), (json{{"t", "chat"}, {"text", "hi"}}));
  ASSERT_TRUE(send_line(std::string(4000, 'a')));
  for (std::string bad : {std::string(" \t\u3000"), std::string(4001, 'a')}) {
    auto r = send_line(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a chat line is empty or too long");
  }
  EXPECT_EQ(peer_.sent().size(), 2u);
}

}  // namespace
}  // namespace nivra::remote_host
