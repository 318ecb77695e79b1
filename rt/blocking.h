// Blocking work (a signaling call, a file dialog) run on the runtime's blocking pool while the
// calling task waits for it.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "rt/task.h"

namespace nivra::rt {

/// Runs `fn` on the blocking pool and waits for its result. The work itself is never aborted.
/// Errors: "blocking task failed: {what}" when an exception escapes `fn`; "blocking task
/// cancelled" when the waiting task is aborted, in which case the work is left to finish and its
/// result dropped (an already aborted task starts nothing). A `fn` that returns nothing gives
/// nivra::Unit.
template <typename F>
[[nodiscard]] auto run_blocking(F&& fn)
    -> nivra::Result<detail::ValueOf<std::invoke_result_t<std::decay_t<F>&>>, std::string> {
  using V = detail::ValueOf<std::invoke_result_t<std::decay_t<F>&>>;
  if (this_task::aborted()) return nivra::fail(std::string("blocking task cancelled"));
  return detail::start<V>(std::forward<F>(fn), "blocking task", false)->join();
}

}  // namespace nivra::rt
