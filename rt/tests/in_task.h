// For tests: runs a function as a runtime task and gives its result.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "rt/task.h"

namespace nivra::rt::testing {

template <typename F>
auto in_task(F fn) {
  auto joined = rt::spawn(std::move(fn)).join();
  if (!joined) ADD_FAILURE() << "task: " << joined.error();
  return std::move(*joined);
}

}  // namespace nivra::rt::testing
