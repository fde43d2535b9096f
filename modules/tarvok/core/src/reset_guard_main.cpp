// The guard of an external reset program as a program of its own, so that the host is not
// copied to run it: tarvok-reset-guard <starter pid> <program> [args...], its ends of the wait's
// descriptors at 3..5 (lifeline, output, error), every signal blocked.
#include <cstdlib>

#include "tarvok/reset_program.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  char* end = nullptr;
  const long starter = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || starter <= 0) return 2;
  tarvok::run_reset_guard(argv + 2, static_cast<int>(starter), 3, 4, 5);
}
