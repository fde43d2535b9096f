/* Stand-in crash-handler library for the start-up tests: records the arguments it was given
   in the file named by ZENTOR_CRASH_STUB_OUT. */
#include <stdio.h>
#include <stdlib.h>

int InitExceptionHandler_i(int a, int b, int c, int d, int e, const char* log, const char* dump,
                           int f, int g) {
  const char* out = getenv("ZENTOR_CRASH_STUB_OUT");
  if (!out) return 0;
  FILE* fp = fopen(out, "w");
  if (!fp) return 0;
  fprintf(fp, "%d,%d,%d,%d,%d,%s,%s,%d,%d\n", a, b, c, d, e, log, dump, f, g);
  fclose(fp);
  return 1;
}
