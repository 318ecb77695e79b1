#include <unistd.h>

#include <cstdio>

#include "app/lib.h"

int main(int argc, char** argv) {
  int code = nivra::app::run(argc, argv);
  // Runtime tasks may still be running: leave without destroying what they use.
  std::fflush(nullptr);
  ::_exit(code);
}
