/*
 * TCP echo server: every byte a client sends is sent back to that client.
 *   tcp_echo_server [ADDRESS] [--count N]
 * ADDRESS defaults to 127.0.0.1:47090. With --count, it takes N clients, stops listening, and
 * exits when they have all gone.
 */
#include <sarvik.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_CLIENTS 64

int main(int argc, char** argv) {
  const char* address = "127.0.0.1:47090";
  long to_accept = -1; /* clients still to take; -1 for no limit */
  SarvikHandle clients[MAX_CLIENTS];
  int n = 0, i, listening = 0, rc = 0;
  for (i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--count") == 0 && i + 1 < argc)
      to_accept = atol(argv[++i]);
    else
      address = argv[i];
  }

  SarvikContext* ctx = sarvik_init();
  SarvikHandle server = sarvik_listen_tcp(ctx, address);
  while (to_accept != 0 || n > 0) {
    SarvikStatus st = sarvik_update(ctx, server);
    if (st == SARVIK_STATUS_ERROR) {
      fprintf(stderr, "listen failed: %.*s\n", (int)sarvik_get_data_size(ctx, server),
              (const char*)sarvik_unsafe_get_data_ptr(ctx, server));
      rc = 1;
      break;
    } else if (st == SARVIK_STATUS_OPEN_IDLE && !listening) {
      printf("listening on %s\n", address);
      listening = 1;
    } else if (st == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      /* The new client's address is in the listener's data slot, its handle here: */
      SarvikHandle client = sarvik_get_connected_client_handle(ctx, server);
      printf("client from %.*s\n", (int)sarvik_get_data_size(ctx, server),
             (const char*)sarvik_unsafe_get_data_ptr(ctx, server));
      if (n < MAX_CLIENTS)
        clients[n++] = client;
      else
        sarvik_close(ctx, client);
      if (to_accept > 0 && --to_accept == 0) sarvik_close(ctx, server); /* stop listening */
    }
    for (i = 0; i < n; i++) {
      st = sarvik_update(ctx, clients[i]);
      if (st == SARVIK_STATUS_OPEN_HAS_DATA) {
        sarvik_send_binary(ctx, clients[i], sarvik_unsafe_get_data_ptr(ctx, clients[i]),
                           sarvik_get_data_size(ctx, clients[i]));
      } else if (st == SARVIK_STATUS_CLOSED || st == SARVIK_STATUS_ERROR) {
        printf("client gone\n");
        sarvik_close(ctx, clients[i]);
        clients[i--] = clients[--n];
      }
    }
    fflush(stdout);
    sarvik_sleep_ms(1);
  }
  sarvik_shutdown(ctx);
  return rc;
}
