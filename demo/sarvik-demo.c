/*
 * sarvik-demo: a browser chat served and relayed by one C host.
 *
 * A static HTTP server hands out the page (HTML, CSS, JavaScript), which lives only in virtual
 * files; a WebSocket server takes the browsers' connections. Every chat line a browser sends is
 * relayed to every browser that has joined, with join, leave and rename notices. All of it runs
 * from one plain poll loop: update every handle, act on what arrived, sleep a few milliseconds.
 *
 *   sarvik-demo [--host 127.0.0.1] [--http-port 47080] [--ws-port 47081]
 */
#include <sarvik.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "web_files.h"

#define MAX_CLIENTS 128
#define MAX_LINE 2000 /* bytes of one relayed chat line; longer lines are cut */
#define MAX_NAME 24   /* bytes of a chat name */
#define FRAME_MS 5    /* sleep between two frames of the poll loop */
#define PER_FRAME 32  /* messages taken from one handle in one frame at most */

struct client {
  SarvikHandle handle;
  int joined; /* the browser has sent its "/join NAME" line */
  char name[MAX_NAME + 1];
  char address[64];
};

/* A bounded text buffer: appending past its end is cut off, never overflows. */
struct text {
  char data[8 * MAX_LINE];
  size_t len;
};

static SarvikContext* ctx;
static struct client clients[MAX_CLIENTS];
static int client_count;
static unsigned guest_number;
static volatile sig_atomic_t stop_requested;

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

/* One line of the demo's own log on stdout, with the local time. */
static void say(const char* fmt, ...) {
  char stamp[16];
  time_t now = time(NULL);
  va_list ap;
  strftime(stamp, sizeof stamp, "%H:%M:%S", localtime(&now));
  printf("%s ", stamp);
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

static void append(struct text* t, const char* s, size_t n) {
  if (n > sizeof t->data - 1 - t->len) n = sizeof t->data - 1 - t->len;
  memcpy(t->data + t->len, s, n);
  t->len += n;
  t->data[t->len] = '\0';
}

static void append_str(struct text* t, const char* s) { append(t, s, strlen(s)); }

/* Appends s as a JSON string literal. Bytes from 0x80 up pass through: the library turns any
 * invalid UTF-8 into U+FFFD when the text is sent, which cannot touch the ASCII escapes. */
static void append_json(struct text* t, const char* s) {
  static const char hex[] = "0123456789abcdef";
  append_str(t, "\"");
  for (; *s; s++) {
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\') {
      char esc[2] = {'\\', (char)c};
      append(t, esc, 2);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      append(t, esc, 6);
    } else {
      append(t, (const char*)&c, 1);
    }
  }
  append_str(t, "\"");
}

/* Copies at most cap - 1 bytes of untrusted input into out, control characters turned into
 * blanks, cut so that no UTF-8 sequence is split, and without surrounding blanks. */
static void clean(const char* in, size_t n, char* out, size_t cap) {
  size_t len = n < cap - 1 ? n : cap - 1, start = 0, i;
  if (len < n)
    while (len > 0 && ((unsigned char)in[len] & 0xC0) == 0x80) len--;
  for (i = 0; i < len; i++) {
    unsigned char c = (unsigned char)in[i];
    out[i] = (c < 0x20 || c == 0x7f) ? ' ' : (char)c;
  }
  while (len > 0 && out[len - 1] == ' ') len--;
  while (start < len && out[start] == ' ') start++;
  memmove(out, out + start, len - start);
  out[len - start] = '\0';
}

static int joined_count(void) {
  int i, n = 0;
  for (i = 0; i < client_count; i++) n += clients[i].joined;
  return n;
}

static int name_taken(const char* name, const struct client* except) {
  int i;
  for (i = 0; i < client_count; i++)
    if (&clients[i] != except && clients[i].joined && strcmp(clients[i].name, name) == 0) return 1;
  return 0;
}

/* Gives c the name it asked for, made unique with a suffix, or a guest name if it is empty. */
static void set_name(struct client* c, const char* wanted, size_t len) {
  char base[MAX_NAME + 1];
  unsigned suffix = 2;
  clean(wanted, len, base, MAX_NAME - 3);
  if (base[0] == '\0') snprintf(base, sizeof base, "guest-%u", ++guest_number % 100000u);
  strcpy(c->name, base);
  while (name_taken(c->name, c) && suffix < 1000)
    snprintf(c->name, sizeof c->name, "%.20s-%u", base, suffix++);
}

/* Sends one JSON event to every joined browser except `skip` (may be NULL). */
static void broadcast(const struct text* event, const struct client* skip) {
  int i;
  for (i = 0; i < client_count; i++)
    if (clients[i].joined && &clients[i] != skip) sarvik_send(ctx, clients[i].handle, event->data);
}

/* {"kind":KIND,"name":NAME,"count":N} about c, N being the number of joined browsers. */
static void notice_text(struct text* t, const char* kind, const struct client* c) {
  char count[16];
  sprintf(count, "%d", joined_count());
  append_str(t, "{\"kind\":\"");
  append_str(t, kind);
  append_str(t, "\",\"name\":");
  append_json(t, c->name);
  append_str(t, ",\"count\":");
  append_str(t, count);
  append_str(t, "}");
}

/* "welcome" to the newcomer, "join" to everyone else. */
static void announce_join(const struct client* c) {
  struct text welcome = {{0}, 0}, join = {{0}, 0};
  notice_text(&welcome, "welcome", c);
  notice_text(&join, "join", c);
  sarvik_send(ctx, c->handle, welcome.data);
  broadcast(&join, c);
}

static void announce_leave(const struct client* c) {
  struct text leave = {{0}, 0};
  notice_text(&leave, "leave", c);
  broadcast(&leave, NULL);
}

static void chat(const struct client* from, const char* line, size_t len) {
  char clean_line[MAX_LINE + 1];
  struct text t = {{0}, 0};
  clean(line, len, clean_line, sizeof clean_line);
  if (clean_line[0] == '\0') return;
  append_str(&t, "{\"kind\":\"chat\",\"name\":");
  append_json(&t, from->name);
  append_str(&t, ",\"text\":");
  append_json(&t, clean_line);
  append_str(&t, "}");
  broadcast(&t, NULL);
  say("%s says %u bytes, relayed to %d", from->name, (unsigned)strlen(clean_line), joined_count());
}

static int starts_with(const char* s, size_t len, const char* prefix) {
  size_t n = strlen(prefix);
  return len >= n && memcmp(s, prefix, n) == 0;
}

/* One message from a browser: its join line, a rename, or a chat line. */
static void on_line(struct client* c, const char* line, size_t len) {
  if (!c->joined) {
    int has_join = starts_with(line, len, "/join ");
    set_name(c, has_join ? line + 6 : "", has_join ? len - 6 : 0);
    c->joined = 1;
    say("%s joined as %s (%d online)", c->address, c->name, joined_count());
    announce_join(c);
    if (!has_join) chat(c, line, len);
    return;
  }
  if (starts_with(line, len, "/name ") || starts_with(line, len, "/join ")) {
    struct text t = {{0}, 0};
    char old[MAX_NAME + 1];
    strcpy(old, c->name);
    set_name(c, line + 6, len - 6);
    if (strcmp(old, c->name) == 0) return;
    append_str(&t, "{\"kind\":\"rename\",\"old\":");
    append_json(&t, old);
    append_str(&t, ",\"name\":");
    append_json(&t, c->name);
    append_str(&t, "}");
    broadcast(&t, NULL);
    say("%s is now %s", old, c->name);
    return;
  }
  chat(c, line, len);
}

/* Polls one browser's socket; returns 0 when it has ended and was closed. */
static int poll_client(struct client* c) {
  int n;
  for (n = 0; n < PER_FRAME; n++) {
    SarvikStatus st = sarvik_update(ctx, c->handle);
    if (st == SARVIK_STATUS_OPEN_HAS_DATA) {
      const char* p = (const char*)sarvik_unsafe_get_data_ptr(ctx, c->handle);
      on_line(c, p, sarvik_get_data_size(ctx, c->handle));
    } else if (st == SARVIK_STATUS_ERROR || st == SARVIK_STATUS_CLOSED ||
               st == SARVIK_STATUS_INVALID_HANDLE) {
      char why[256];
      uint32_t len = sarvik_get_data(ctx, c->handle, (uint8_t*)why, sizeof why - 1);
      why[st == SARVIK_STATUS_ERROR && len < sizeof why ? len : 0] = '\0';
      sarvik_close(ctx, c->handle);
      c->handle = sarvik_invalid_handle();
      if (c->joined) {
        c->joined = 0;
        say("%s left (%d online)%s%s", c->name, joined_count(), why[0] ? ": " : "", why);
        announce_leave(c);
      } else {
        say("%s went away before joining%s%s", c->address, why[0] ? ": " : "", why);
      }
      return 0;
    } else {
      break; /* idle: nothing more this frame */
    }
  }
  return 1;
}

/* Polls the WebSocket listener; returns 0 if it failed. */
static int poll_listener(SarvikHandle ws, const char* ws_addr, int* ready) {
  int n;
  for (n = 0; n < PER_FRAME; n++) {
    SarvikStatus st = sarvik_update(ctx, ws);
    if (st == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      SarvikHandle h = sarvik_get_connected_client_handle(ctx, ws);
      struct client* c;
      if (client_count == MAX_CLIENTS) {
        say("room full, turning a browser away");
        sarvik_close(ctx, h);
        continue;
      }
      c = &clients[client_count];
      memset(c, 0, sizeof *c);
      c->handle = h;
      clean((const char*)sarvik_unsafe_get_data_ptr(ctx, ws), sarvik_get_data_size(ctx, ws),
            c->address, sizeof c->address);
      client_count++;
      say("browser connected from %s", c->address);
    } else if (st == SARVIK_STATUS_OPEN_IDLE) {
      if (!*ready) {
        say("WebSocket server listening on ws://%s/", ws_addr);
        *ready = 1;
      }
      return 1;
    } else if (st == SARVIK_STATUS_OPENING) {
      return 1;
    } else {
      char why[256] = "";
      uint32_t len = sarvik_get_data(ctx, ws, (uint8_t*)why, sizeof why - 1);
      if (len < sizeof why) why[len] = '\0';
      fprintf(stderr, "sarvik-demo: WebSocket server on %s failed: %s\n", ws_addr, why);
      return 0;
    }
  }
  return 1;
}

static int parse_port(const char* text, int* port) {
  char* end;
  long v = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < 1 || v > 65535) return 0;
  *port = (int)v;
  return 1;
}

static void usage(FILE* out) {
  fprintf(out,
          "usage: sarvik-demo [--host HOST] [--http-port PORT] [--ws-port PORT]\n"
          "Serves a chat page on http://HOST:HTTP-PORT/ and relays its messages over\n"
          "ws://HOST:WS-PORT/. Defaults: --host 127.0.0.1 --http-port 47080 --ws-port 47081.\n"
          "Logging of the library itself: SARVIK_LOG=info (or debug, trace).\n");
}

int main(int argc, char** argv) {
  const char* host = "127.0.0.1";
  int http_port = 47080, ws_port = 47081, ready = 0, i, ok = 1;
  char http_addr[300], ws_addr[300], config[128];
  const char *lb = "", *rb = "";
  SarvikHandle http, ws;

  for (i = 1; i < argc; i++) {
    const char *a = argv[i], *v = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      usage(stdout);
      return 0;
    } else if (v && strcmp(a, "--host") == 0 && strlen(v) < 256) {
      host = v;
    } else if (!(v && strcmp(a, "--http-port") == 0 && parse_port(v, &http_port)) &&
               !(v && strcmp(a, "--ws-port") == 0 && parse_port(v, &ws_port))) {
      fprintf(stderr, "sarvik-demo: bad argument '%s'\n", a);
      usage(stderr);
      return 2;
    }
    i++;
  }
  if (strchr(host, ':') && host[0] != '[') lb = "[", rb = "]"; /* IPv6 literal */
  sprintf(http_addr, "%s%s%s:%d", lb, host, rb, http_port);
  sprintf(ws_addr, "%s%s%s:%d", lb, host, rb, ws_port);

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  ctx = sarvik_init();
  say("libsarvik %s", sarvik_version());

  /* The page: the embedded files, with their content types and "/" serving /index.html, and
   * the WebSocket port for the script. */
  http = sarvik_serve_http_ex(ctx, http_addr, "content_types=on\nindex=index.html");
  for (i = 0; i < (int)demo_web_file_count; i++) {
    const struct demo_web_file* f = &demo_web_files[i];
    sarvik_add_virtual_file(ctx, http, f->path, f->data, f->len);
  }
  sprintf(config, "window.SARVIK_DEMO = { wsPort: %d };\n", ws_port);
  sarvik_add_virtual_file(ctx, http, "/config.js", (const uint8_t*)config,
                          (uint32_t)strlen(config));
  ws = sarvik_listen_ws(ctx, ws_addr);

  while (!stop_requested) {
    /* A static server reports nothing while it runs; only a failure (e.g. port in use). */
    if (sarvik_update(ctx, http) == SARVIK_STATUS_ERROR) {
      char why[256] = "";
      uint32_t len = sarvik_get_data(ctx, http, (uint8_t*)why, sizeof why - 1);
      if (len < sizeof why) why[len] = '\0';
      fprintf(stderr, "sarvik-demo: HTTP server on %s failed: %s\n", http_addr, why);
      ok = 0;
      break;
    }
    if (!poll_listener(ws, ws_addr, &ready)) {
      ok = 0;
      break;
    }
    if (ready == 1) {
      say("Chat demo ready: open http://%s/ in your browser (Ctrl-C to stop)", http_addr);
      ready = 2;
    }
    for (i = 0; i < client_count; i++) {
      if (!poll_client(&clients[i])) {
        clients[i] = clients[--client_count]; /* order does not matter */
        i--;
      }
    }
    sarvik_sleep_ms(FRAME_MS);
  }

  say("shutting down");
  sarvik_shutdown(ctx);
  return ok ? 0 : 1;
}
