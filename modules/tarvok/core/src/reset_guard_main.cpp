// The guard of an external reset program as a program of its own, so that the host is not
// copied to run it: tarvok-reset-guard <starter pid> <lifeline fd> <output fd> <error fd>
// <program> [args...], every signal blocked.
#include "reset_guard.hpp"

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  long n[4];
  for (int i = 0; i < 4; ++i) {
    const char* end = tarvok::reset_guard::parse_number(argv[1 + i], &n[i]);
    if (!end || *end != '\0' || n[i] > 0x7fffffff) return 2;
  }
  if (n[0] == 0) return 2;
  tarvok::reset_guard::run_guard(argv + 5, static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2]),
                                 static_cast<int>(n[3]));
}
