/*
 * Dynamic HTTP server answering every request with JSON that describes it.
 *   json_server [ADDRESS] [--count N]
 * ADDRESS defaults to 127.0.0.1:47091. With --count, it exits after N answers, once their
 * connections have closed.
 */
#include <sarvik.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_CONNS 64

struct conn {
  SarvikHandle h;
  int part;
  char line[512];
};

int main(int argc, char** argv) {
  const char* address = "127.0.0.1:47091";
  long left = -1; /* answers still to give; -1 for no limit */
  struct conn conns[MAX_CONNS];
  int n = 0, i, rc = 0;
  for (i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--count") == 0 && i + 1 < argc)
      left = atol(argv[++i]);
    else
      address = argv[i];
  }

  SarvikContext* ctx = sarvik_init();
  SarvikHandle server = sarvik_serve_dynamic_http(ctx, address, true);
  while (left != 0 || n > 0) {
    SarvikStatus st = sarvik_update(ctx, server);
    if (st == SARVIK_STATUS_ERROR) {
      fprintf(stderr, "server failed: %.*s\n", (int)sarvik_get_data_size(ctx, server),
              (const char*)sarvik_unsafe_get_data_ptr(ctx, server));
      rc = 1;
      break;
    } else if (st == SARVIK_STATUS_OPEN_NEW_CLIENT && n < MAX_CONNS) {
      conns[n].h = sarvik_get_connected_client_handle(ctx, server); /* one per connection */
      conns[n++].part = 0;
    }
    for (i = 0; i < n; i++) {
      struct conn* c = &conns[i];
      const char* p;
      st = sarvik_update(ctx, c->h);
      p = (const char*)sarvik_unsafe_get_data_ptr(ctx, c->h);
      if (st == SARVIK_STATUS_OPEN_HAS_DATA) {
        /* A request is three messages: "METHOD TARGET", the header block, the body. */
        unsigned len = sarvik_get_data_size(ctx, c->h);
        if (c->part == 0) {
          size_t k, j = 0;
          for (k = 0; k < len && j + 3 < sizeof c->line; k++) { /* JSON-escape the line */
            if (p[k] == '"' || p[k] == '\\') c->line[j++] = '\\';
            c->line[j++] = (unsigned char)p[k] < 0x20 ? '?' : p[k];
          }
          c->line[j] = '\0';
        }
        if (++c->part == 3) {
          char json[700], *target = strchr(c->line, ' ');
          if (target) *target++ = '\0';
          sprintf(json, "{\"method\":\"%s\",\"target\":\"%s\",\"body_bytes\":%u}\n", c->line,
                  target ? target : "", len);
          /* The answer is three sends too: status code, header block, body. */
          sarvik_send(ctx, c->h, "200");
          sarvik_send(ctx, c->h, "content-type:application/json");
          sarvik_send(ctx, c->h, json);
          printf("answered %s %s\n", c->line, target ? target : "");
          fflush(stdout);
          c->part = 0;
          if (left > 0 && --left == 0) sarvik_close(ctx, server); /* stop listening */
        }
      } else if (st == SARVIK_STATUS_CLOSED || st == SARVIK_STATUS_ERROR) {
        sarvik_close(ctx, c->h); /* the connection has ended */
        conns[i--] = conns[--n];
      }
    }
    sarvik_sleep_ms(1);
  }
  sarvik_shutdown(ctx);
  return rc;
}
