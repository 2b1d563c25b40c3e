/*
 * Static HTTP server: serves the files below DIRECTORY, plus /hello.txt from memory.
 *   static_server ADDRESS DIRECTORY [--seconds N]
 * Runs until Ctrl-C (or SIGTERM), or for N seconds.
 */
#include <sarvik.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t stop;
static void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

int main(int argc, char** argv) {
  static const char hello[] = "Hello from memory\n";
  long ms_left = -1;
  int rc = 0;
  if (argc < 3) {
    fprintf(stderr, "usage: static_server ADDRESS DIRECTORY [--seconds N]\n");
    return 2;
  }
  if (argc > 4 && strcmp(argv[3], "--seconds") == 0) ms_left = atol(argv[4]) * 1000;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  SarvikContext* ctx = sarvik_init();
  SarvikHandle server = sarvik_serve_static_http(ctx, argv[1], argv[2]);
  /* Virtual files are looked up first, by exact path (with the leading slash). */
  sarvik_add_virtual_file(ctx, server, "/hello.txt", (const uint8_t*)hello, sizeof hello - 1);
  printf("serving %s on http://%s/\n", argv[2], argv[1]);
  fflush(stdout);

  while (!stop && ms_left != 0) {
    /* A static server reports nothing while it runs, only a failure such as a port in use. */
    if (sarvik_update(ctx, server) == SARVIK_STATUS_ERROR) {
      fprintf(stderr, "server failed: %.*s\n", (int)sarvik_get_data_size(ctx, server),
              (const char*)sarvik_unsafe_get_data_ptr(ctx, server));
      rc = 1;
      break;
    }
    sarvik_sleep_ms(10);
    if (ms_left > 0) ms_left = ms_left > 10 ? ms_left - 10 : 0;
  }
  sarvik_shutdown(ctx);
  return rc;
}
