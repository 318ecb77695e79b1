// Modifier flags made true for one posted event: the modifier keys a backend presses before
// the event and releases after it (or releases and presses again), whatever its keys are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nivra::platform {

// A modifier flag of an event and the keys that give it, on the left and on the right. A
// key that the keyboard does not have is Key{}.
template <class Key>
struct ModifierKeys {
  uint64_t flag;
  Key left;
  Key right;
};

// One step: a key pressed (true) or released (false).
template <class Key>
using KeyStep = std::pair<Key, bool>;

// The steps, in order, that make the held modifier keys those that `flags` asks for: a wanted
// modifier with neither key down has its left key pressed, an unwanted one has its held keys
// released. `own` is a key posted itself, whose modifier is left as it is; `held(key)` says
// whether a key is down; `stays_up(flag)` whether a wanted modifier is left up all the same.
template <class Key, std::size_t N, class Held, class StaysUp>
[[nodiscard]] std::vector<KeyStep<Key>> modifier_steps(const ModifierKeys<Key> (&table)[N],
                                                       uint64_t flags, Key own, Held held,
                                                       StaysUp stays_up) {
  std::vector<KeyStep<Key>> steps;
  for (const auto& m : table) {
    if (own != Key{} && (own == m.left || own == m.right)) continue;
    const bool want = flags & m.flag;
    const bool down = held(m.left) || held(m.right);
    if (want && !down && stays_up(m.flag)) continue;
    if (want && !down && m.left != Key{}) {
      steps.emplace_back(m.left, true);
    } else if (!want && down) {
      for (Key key : {m.left, m.right}) {
        if (held(key)) steps.emplace_back(key, false);
      }
    }
  }
  return steps;
}

// Runs post() with the steps made before it and undone, in reverse order, after it;
// send(key, press) makes one step.
template <class Key, class Send, class Post>
void with_steps(const std::vector<KeyStep<Key>>& steps, Send send, Post post) {
  for (const auto& [key, press] : steps) send(key, press);
  post();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) send(it->first, !it->second);
}

}  // namespace nivra::platform
