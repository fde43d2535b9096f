// The guard of an external reset program as a program of its own, so that the host is not
// copied to run it: tarvok-reset-guard <starter pid> <lifeline fd> <output fd> <error fd>
// <program> [args...], every signal blocked.
#include <cstdlib>

#include "tarvok/reset_program.hpp"

namespace {

// A whole non-negative number, else -1.
long number(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && v >= 0 ? v : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  long n[4];
  for (int i = 0; i < 4; ++i)
    if ((n[i] = number(argv[1 + i])) < 0 || n[i] > 0x7fffffff) return 2;
  if (n[0] == 0) return 2;
  tarvok::run_reset_guard(argv + 5, static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2]),
                          static_cast<int>(n[3]));
}
