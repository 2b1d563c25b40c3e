/*
 * WebSocket client: sends each MESSAGE as a text message and prints every message received,
 * one per line.
 *   ws_client URL [MESSAGE]...
 * With messages, it exits after as many replies as it sent; without, when the server closes.
 */
#include <sarvik.h>
#include <stdio.h>

int main(int argc, char** argv) {
  int i, sent = argc - 2, received = 0, connected = 0, rc = 0;
  if (argc < 2) {
    fprintf(stderr, "usage: ws_client URL [MESSAGE]...\n");
    return 2;
  }

  SarvikContext* ctx = sarvik_init();
  SarvikHandle ws = sarvik_open_ws(ctx, argv[1]);
  /* Messages sent while the socket is still opening wait and go out in order once connected. */
  for (i = 2; i < argc; i++) sarvik_send(ctx, ws, argv[i]);

  for (;;) {
    SarvikStatus st = sarvik_update(ctx, ws);
    if (st == SARVIK_STATUS_OPEN_IDLE && !connected) {
      fprintf(stderr, "connected to %s\n", argv[1]);
      connected = 1;
    } else if (st == SARVIK_STATUS_OPEN_HAS_DATA) {
      /* Text and binary messages both arrive as bytes; print them as one line each. */
      printf("%.*s\n", (int)sarvik_get_data_size(ctx, ws),
             (const char*)sarvik_unsafe_get_data_ptr(ctx, ws));
      fflush(stdout);
      if (++received == sent) break;
    } else if (st == SARVIK_STATUS_CLOSED) {
      fprintf(stderr, "closed by the server\n");
      break;
    } else if (st == SARVIK_STATUS_ERROR) {
      fprintf(stderr, "error: %.*s\n", (int)sarvik_get_data_size(ctx, ws),
              (const char*)sarvik_unsafe_get_data_ptr(ctx, ws));
      rc = 1;
      break;
    }
    sarvik_sleep_ms(1);
  }
  sarvik_close(ctx, ws);
  sarvik_shutdown(ctx);
  return rc;
}
