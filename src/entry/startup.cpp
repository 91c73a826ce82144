/*
 * Prints a not-serving notice and returns exit status 1.
 */
#include "entry/startup.h"

#include <cstdio>

namespace entry {

int Main(int, char**) {
  std::puts("zolt: not serving yet");
  return 1;
}

}  // namespace entry
