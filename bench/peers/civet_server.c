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
  /* Head and body in one write. */
  static const char answer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world";
  mg_write(conn, answer, sizeof answer - 1);
  return 200;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: civet_server PORT DIR\n");
    return 2;
  }
  char ports[64];
  snprintf(ports, sizeof ports, "127.0.0.1:%s", argv[1]);
  /* One worker thread per benchmark connection, so every connection is served at once. Without
   * tcp_nodelay its separate header and file writes meet the peer's delayed ACK (about 40 ms per
   * answer), which would measure the kernel's timers instead of the server. */
  const char *options[] = {"listening_ports", ports,  "document_root", argv[2],
                           "num_threads",     "64",   "enable_keep_alive", "yes",
                           "enable_directory_listing", "no", "tcp_nodelay", "1", NULL};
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
