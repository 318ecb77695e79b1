// What the clipboard backends share about reading from and handing to other programs: how
// long and how much, and which image types they turn into PNG.
#pragma once

#include <chrono>
#include <cstddef>

namespace nivra::platform::clipboard_limits {

using namespace std::chrono_literals;

// The longest wait for one answer or one piece from another program.
inline constexpr auto kWaitLimit = 2s;
// The longest a whole read may take, however steadily the owner sends.
inline constexpr auto kReadLimit = 30s;
// The largest value read from another program (above the largest image a session sends, so
// that the session itself can tell an image that is too large).
inline constexpr std::size_t kMaxRead = 64u << 20;
// A transfer to a program that has not taken a piece within this is given up.
inline constexpr auto kTransferLimit = 2s;

// Image types read when no PNG is offered, in order of preference; they become PNG.
inline constexpr const char* kImageTypes[] = {"image/bmp", "image/tiff",  "image/jpeg",
                                              "image/gif", "image/x-bmp", "image/x-MS-bmp",
                                              "image/webp"};

}  // namespace nivra::platform::clipboard_limits
