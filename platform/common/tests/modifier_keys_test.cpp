#include "platform/common/modifier_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace nivra::platform {
namespace {

constexpr uint64_t kShift = 1, kControl = 2, kAlt = 4, kMeta = 8;
// Keys are small numbers; 0 is a key the keyboard does not have (a missing left Meta).
constexpr ModifierKeys<int> kTable[] = {
    {kShift, 1, 2}, {kControl, 3, 4}, {kAlt, 5, 6}, {kMeta, 0, 8}};

struct Case {
  std::string name;
  uint64_t flags;
  std::set<int> held;
  int own;
  uint64_t stays_up;
  std::vector<KeyStep<int>> steps;
};

TEST(ModifierSteps, PressWhatIsWantedAndReleaseWhatIsNot) {
  const Case cases[] = {
      {"nothing wanted, nothing held", 0, {}, 0, 0, {}},
      {"wanted and not held: the left key", kShift | kAlt, {}, 0, 0, {{1, true}, {5, true}}},
      {"wanted and held on the right: nothing", kControl, {4}, 0, 0, {}},
      {"held and not wanted: both sides released",
       0,
       {1, 2, 3},
       0,
       0,
       {{1, false}, {2, false}, {3, false}}},
      {"the posted key's own modifier is left alone", 0, {1}, 1, 0, {}},
      {"the posted right key's modifier too", kShift, {}, 2, 0, {}},
      {"a modifier that stays up is not pressed", kShift | kAlt, {}, 0, kAlt, {{1, true}}},
      {"one that stays up is still released when held and unwanted", 0, {5}, 0, kAlt, {{5, false}}},
      {"no left key: nothing to press", kMeta, {}, 0, 0, {}},
      {"no key posted does not match a missing key", 0, {8}, 0, 0, {{8, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = [&](int key) { return c.held.count(key) > 0; };
    auto stays_up = [&](uint64_t flag) { return (c.stays_up & flag) != 0; };
    EXPECT_EQ(modifier_steps(kTable, c.flags, c.own, held, stays_up), c.steps);
  }
}

TEST(ModifierSteps, UndoneInReverseAfterThePost) {
  constexpr KeyStep<int> kPost{0, false};
  std::vector<KeyStep<int>> log;
  with_steps(
      std::vector<KeyStep<int>>{{1, true}, {3, false}},
      [&](int key, bool press) { log.emplace_back(key, press); }, [&] { log.push_back(kPost); });
  EXPECT_EQ(log, (std::vector<KeyStep<int>>{{1, true}, {3, false}, kPost, {3, true}, {1, false}}));
}

}  // namespace
}  // namespace nivra::platform
