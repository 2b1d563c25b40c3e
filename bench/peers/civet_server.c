/*
 * civetweb serving a directory, with a dynamic handler at /dyn answering 200 and a short body.
 *
 *   civet_server PORT DIR
 */
#include <civetweb.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t interrupted;

static void on_signal(int sig) {
  (void)sig;
  interrupted = 1;
}

static int dynamic(struct mg_connection *conn, void *cbdata) {
  (void)cbdata;
  static const char body[] = "hello world";
  mg_printf(conn,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n",
            (int)(sizeof body - 1));
  mg_write(conn, body, sizeof body - 1);
  return 200;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: civet_server PORT DIR\n");
    return 2;
  }
  char ports[64];
  snprintf(ports, sizeof ports, "127.0.0.1:%s", argv[1]);
  /* One worker thread per benchmark connection, so every connection is served at once. */
  const char *options[] = {"listening_ports", ports,  "document_root", argv[2],
                           "num_threads",     "64",   "enable_keep_alive", "yes",
                           "enable_directory_listing", "no", NULL};
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  mg_init_library(0);
  struct mg_callbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  struct mg_context *ctx = mg_start(&callbacks, NULL, options);
  if (!ctx) return 1;
  mg_set_request_handler(ctx, "/dyn", dynamic, NULL);
  while (!interrupted) pause();
  mg_stop(ctx);
  mg_exit_library();
  return 0;
}
