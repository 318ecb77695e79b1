// A process that presses the A key through an injector on DISPLAY and never lets it go: the
// X11 test kills it to see what a crash leaves on the server.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "screen/input.h"

int main() {
  nivra::screen::Injector injector(0);
  injector.key(uint16_t{0}, true, 0);  // KeyA
  std::puts("held");
  std::fflush(stdout);
  for (;;) pause();
}
