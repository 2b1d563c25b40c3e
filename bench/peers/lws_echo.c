/*
 * libwebsockets echo server on one service thread: every message is sent back with its own type.
 * Messages that arrive while earlier ones wait to be written are queued per connection.
 *
 *   lws_echo PORT
 */
#include <libwebsockets.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

struct msg {
  struct msg *next;
  size_t len;
  int binary;
  unsigned char data[]; /* LWS_PRE bytes of head room, then the payload */
};

struct conn {
  struct msg *head, *tail;
  int queued;
  unsigned char *partial; /* the message being received, LWS_PRE + cap bytes */
  size_t partial_len, partial_cap;
};

static volatile int interrupted;

static void push(struct conn *c, int binary) {
  struct msg *m = malloc(sizeof *m + LWS_PRE + c->partial_len);
  if (!m) abort();
  m->next = NULL;
  m->len = c->partial_len;
  m->binary = binary;
  memcpy(m->data + LWS_PRE, c->partial + LWS_PRE, c->partial_len);
  if (c->tail)
    c->tail->next = m;
  else
    c->head = m;
  c->tail = m;
  c->queued++;
  c->partial_len = 0;
}

static int callback_echo(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                         size_t len) {
  struct conn *c = user;
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
      memset(c, 0, sizeof *c);
      break;
    case LWS_CALLBACK_RECEIVE: {
      if (c->partial_len + len > c->partial_cap) {
        size_t cap = c->partial_cap ? c->partial_cap : 4096;
        while (cap < c->partial_len + len) cap *= 2;
        c->partial = realloc(c->partial, LWS_PRE + cap);
        if (!c->partial) abort();
        c->partial_cap = cap;
      }
      memcpy(c->partial + LWS_PRE + c->partial_len, in, len);
      c->partial_len += len;
      if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        push(c, lws_frame_is_binary(wsi));
        lws_callback_on_writable(wsi);
        /* Stop reading while many answers wait to be written. */
        if (c->queued >= 64) lws_rx_flow_control(wsi, 0);
      }
      break;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      struct msg *m = c->head;
      if (!m) break;
      int n = lws_write(wsi, m->data + LWS_PRE, m->len, m->binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
      if (n < (int)m->len) return -1;
      c->head = m->next;
      if (!c->head) c->tail = NULL;
      c->queued--;
      free(m);
      if (c->head) lws_callback_on_writable(wsi);
      if (c->queued < 16) lws_rx_flow_control(wsi, 1);
      break;
    }
    case LWS_CALLBACK_CLOSED:
      while (c->head) {
        struct msg *m = c->head;
        c->head = m->next;
        free(m);
      }
      free(c->partial);
      c->partial = NULL;
      break;
    default:
      break;
  }
  return 0;
}

static const struct lws_protocols protocols[] = {
    {"echo", callback_echo, sizeof(struct conn), 65536, 0, NULL, 0},
    {NULL, NULL, 0, 0, 0, NULL, 0},
};

static void on_signal(int sig) {
  (void)sig;
  interrupted = 1;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    lwsl_err("usage: lws_echo PORT\n");
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  lws_set_log_level(LLL_ERR, NULL);
  struct lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  info.port = atoi(argv[1]);
  info.iface = "127.0.0.1";
  info.protocols = protocols;
  info.count_threads = 1;
  info.pt_serv_buf_size = 65536;
  struct lws_context *ctx = lws_create_context(&info);
  if (!ctx) return 1;
  while (!interrupted && lws_service(ctx, 0) >= 0) {
  }
  lws_context_destroy(ctx);
  return 0;
}
