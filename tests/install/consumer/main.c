/* A host built against the installed library, once through CMake and once through pkg-config. */
#include <sarvik.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  SarvikContext *ctx = sarvik_init();
  int ok = strcmp(sarvik_version(), "1.1.0") == 0 &&
           sarvik_status(ctx, sarvik_invalid_handle()) == SARVIK_STATUS_INVALID_HANDLE;
  sarvik_shutdown(ctx);
  puts(ok ? "consumer ok" : "consumer FAILED");
  return ok ? 0 : 1;
}
