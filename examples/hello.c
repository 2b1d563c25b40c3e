/* The smallest host: prints the version and a fresh identifier, then sends one message through
 * the reactor and back over loopback TCP (a listener and a client of the same context). */
#include <sarvik.h>
#include <stdio.h>
#include <string.h>

/* Polls h until it leaves OPENING / OPEN_IDLE, for at most about two seconds. */
static SarvikStatus next_event(SarvikContext *ctx, SarvikHandle h) {
  for (int i = 0; i < 2000; ++i) {
    SarvikStatus s = sarvik_update(ctx, h);
    if (s != SARVIK_STATUS_OPENING && s != SARVIK_STATUS_OPEN_IDLE) return s;
    sarvik_sleep_ms(1);
  }
  return SARVIK_STATUS_OPEN_IDLE;
}

static void wait_open(SarvikContext *ctx, SarvikHandle h) {
  for (int i = 0; i < 2000 && sarvik_update(ctx, h) == SARVIK_STATUS_OPENING; ++i) sarvik_sleep_ms(1);
}

int main(void) {
  char id[21];
  uint32_t n = sarvik_get_nanoid(id, sizeof id);
  printf("libsarvik %s, identifier %.*s\n", sarvik_version(), (int)n, id);

  SarvikContext *ctx = sarvik_init();
  char addr[64];
  SarvikHandle server = SARVIK_INVALID_HANDLE;
  /* Find a free port: a listener that cannot bind ends with ERROR. */
  for (int port = 47600; port < 47700; ++port) {
    snprintf(addr, sizeof addr, "127.0.0.1:%d", port);
    server = sarvik_listen_tcp(ctx, addr);
    wait_open(ctx, server);
    if (sarvik_status(ctx, server) == SARVIK_STATUS_OPEN_IDLE) break;
    sarvik_close(ctx, server);
    server = SARVIK_INVALID_HANDLE;
  }
  int ok = 0;
  if (server != SARVIK_INVALID_HANDLE) {
    SarvikHandle client = sarvik_open_tcp(ctx, addr);
    sarvik_send(ctx, client, "ping");
    if (next_event(ctx, server) == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      SarvikHandle peer = sarvik_get_connected_client_handle(ctx, server);
      if (next_event(ctx, peer) == SARVIK_STATUS_OPEN_HAS_DATA) {
        printf("server got \"%.*s\"\n", (int)sarvik_get_data_size(ctx, peer),
               (const char *)sarvik_unsafe_get_data_ptr(ctx, peer));
        sarvik_send(ctx, peer, "pong");
        if (next_event(ctx, client) == SARVIK_STATUS_OPEN_HAS_DATA) {
          uint8_t buf[16];
          uint32_t len = sarvik_get_data(ctx, client, buf, sizeof buf);
          printf("client got \"%.*s\"\n", (int)len, (const char *)buf);
          ok = len == 4 && memcmp(buf, "pong", 4) == 0;
        }
      }
    }
  }
  if (!ok) {
    fprintf(stderr, "round trip failed\n");
  }
  sarvik_shutdown(ctx);
  return ok ? 0 : 1;
}
