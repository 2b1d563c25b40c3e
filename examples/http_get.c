/*
 * HTTP GET: prints the status, the response headers, a blank line and the body.
 *   http_get URL [HEADER-LINE]...     e.g. http_get http://127.0.0.1:8000/ "accept: text/plain"
 * Exits 0 for any HTTP answer (404 included) and 1 when the request failed.
 */
#include <sarvik.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char headers[4096] = ""; /* the header block: "name: value" lines joined by '\n' */
  int i, part = 0, rc = 0;
  if (argc < 2) {
    fprintf(stderr, "usage: http_get URL [HEADER-LINE]...\n");
    return 2;
  }
  for (i = 2; i < argc; i++) {
    if (strlen(headers) + strlen(argv[i]) + 2 > sizeof headers) return 2;
    strcat(headers, argv[i]);
    strcat(headers, "\n");
  }

  SarvikContext* ctx = sarvik_init();
  SarvikHandle req = sarvik_simple_http_get(ctx, argv[1], headers, false);
  /* A command-line tool has nothing else to do, so it may wait for each message. */
  for (;;) {
    SarvikStatus st = sarvik_update_blocking(ctx, req);
    const char* p = (const char*)sarvik_unsafe_get_data_ptr(ctx, req);
    int len = (int)sarvik_get_data_size(ctx, req);
    if (st == SARVIK_STATUS_OPEN_HAS_DATA) {
      /* In order: the status text ("200 OK"), the header block, the body. */
      if (part == 0)
        printf("%.*s\n", len, p);
      else if (part == 1)
        printf("%.*s\n", len, p); /* each header line ends with '\n' */
      else
        fwrite(p, 1, (size_t)len, stdout);
      part++;
    } else if (st == SARVIK_STATUS_CLOSED) {
      break; /* the whole response has arrived */
    } else if (st == SARVIK_STATUS_ERROR) {
      fprintf(stderr, "request failed: %.*s\n", len, p);
      rc = 1;
      break;
    }
  }
  sarvik_close(ctx, req);
  sarvik_shutdown(ctx);
  return rc;
}
