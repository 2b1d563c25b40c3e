/*
 * sarvikcat: try any libsarvik socket kind by hand, in the spirit of netcat.
 *
 * Lines (or, for TCP, bytes) read from stdin are sent; what arrives is written to stdout; events
 * and errors go to stderr, each line starting with "sarvikcat: ". Run `sarvikcat --help` or
 * `sarvikcat COMMAND --help`. Written against include/sarvik.h only.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sarvik.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#define FRAME_MS 2
#define MAX_PEERS 256
#define SENDS_PER_FRAME 32 /* keeps well below the 100 messages a socket's queue holds */
#define READ_CHUNK 65536

enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

static volatile sig_atomic_t stop_requested;
static SarvikContext* ctx;

struct options {
  const char* target;   /* URL or address */
  const char* dir;      /* serve: the directory, or NULL */
  long count;           /* -n: stop after this many messages / bytes / clients / requests */
  long quit_after_eof;  /* -q: milliseconds to go on after stdin ends; -1 = until the peer ends */
  int binary;           /* --binary: send stdin lines as binary WebSocket messages */
  int body_only;        /* --body-only */
  int keep_alive;       /* serve-dynamic: persistent connections (default on) */
  char headers[8192];   /* -H lines, joined by '\n' */
  const char* data;     /* post: --data TEXT or @FILE */
  const char* adds[64]; /* serve: --add URLPATH=FILE */
  int add_count;
  char opts[4096]; /* --option KEY=VALUE lines, joined by '\n' */
};

struct peer {
  SarvikHandle handle;
  unsigned id;
  int part;      /* serve-dynamic: which of the request's three messages comes next */
  int shown;     /* serve-dynamic: its connection line was written (after its first request) */
  int probe;     /* serve-dynamic: our own readiness probe, answered without showing it */
  char from[64]; /* serve-dynamic: the client's address */
};

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

static void event(const char* fmt, ...) {
  va_list ap;
  fputs("sarvikcat: ", stderr);
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

static const char* data_ptr(SarvikHandle h) {
  const char* p = (const char*)sarvik_unsafe_get_data_ptr(ctx, h);
  return p ? p : "";
}

static int data_len(SarvikHandle h) { return (int)sarvik_get_data_size(ctx, h); }

static void write_out(const char* p, size_t n) {
  fwrite(p, 1, n, stdout);
  fflush(stdout);
}

/* Reads what stdin has without waiting longer than `wait_ms`; returns bytes read, 0 when
 * nothing came, -1 at the end of input. */
static long read_stdin(char* buf, size_t cap, int wait_ms) {
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  ssize_t n;
  if (poll(&p, 1, wait_ms) <= 0) return 0;
  n = read(STDIN_FILENO, buf, cap);
  if (n < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
  return n == 0 ? -1 : (long)n;
}

/* Splits stdin into lines (without their "\n" or "\r\n") and hands each to `send`. A line that
 * fills the whole buffer is handed over as it is. At the end of input the last, unterminated
 * line is handed over too. Returns -1 at the end of input. */
struct line_reader {
  char buf[READ_CHUNK];
  size_t len;
};

static int pump_lines(struct line_reader* r, int wait_ms, void (*send)(const char*, size_t)) {
  long n = read_stdin(r->buf + r->len, sizeof r->buf - r->len, wait_ms);
  size_t start = 0, i;
  if (n > 0) r->len += (size_t)n;
  for (i = 0; i < r->len; i++) {
    if (r->buf[i] == '\n') {
      size_t end = i > start && r->buf[i - 1] == '\r' ? i - 1 : i;
      send(r->buf + start, end - start);
      start = i + 1;
    }
  }
  if (start == 0 && r->len == sizeof r->buf) start = r->len, send(r->buf, r->len);
  memmove(r->buf, r->buf + start, r->len - start);
  r->len -= start;
  if (n < 0) {
    if (r->len > 0) send(r->buf, r->len);
    r->len = 0;
    return -1;
  }
  return 0;
}

/* --- sending stdin to one socket or to every client of a listener ------------------------- */

static SarvikHandle targets[MAX_PEERS];
static int target_count;
static int send_binary_lines;

static void send_line(const char* line, size_t len) {
  int i;
  char* text;
  if (send_binary_lines) {
    for (i = 0; i < target_count; i++)
      sarvik_send_binary(ctx, targets[i], (const uint8_t*)line, (uint32_t)len);
    return;
  }
  /* sarvik_send takes a NUL-terminated text: a NUL inside the line ends it there. */
  text = malloc(len + 1);
  if (!text) return;
  memcpy(text, line, len);
  text[len] = '\0';
  for (i = 0; i < target_count; i++) sarvik_send(ctx, targets[i], text);
  free(text);
}

static void send_bytes(const char* p, size_t len) {
  int i;
  for (i = 0; i < target_count; i++)
    sarvik_send_binary(ctx, targets[i], (const uint8_t*)p, (uint32_t)len);
}

/* --- ws URL, tcp ADDR ---------------------------------------------------------------------- */

/* The socket's local address text, e.g. "127.0.0.1:54321"; "" until it is bound. */
static const char* local_address(SarvikHandle h) {
  static char text[128];
  uint32_t n = sarvik_get_local_address(ctx, h, (uint8_t*)text, sizeof text - 1);
  text[n < sizeof text ? n : 0] = '\0';
  return text;
}

static int run_client(const struct options* o, int is_ws) {
  SarvikHandle h = is_ws ? sarvik_open_ws_ex(ctx, o->target, o->opts)
                         : sarvik_open_tcp_ex(ctx, o->target, o->opts);
  static struct line_reader lines;
  char chunk[READ_CHUNK];
  int connected = 0, stdin_open = 1, rc = EXIT_OK;
  long received = 0, eof_ms = -1;

  send_binary_lines = o->binary;
  targets[0] = h;
  target_count = 1;
  while (!stop_requested) {
    int n;
    for (n = 0; n < SENDS_PER_FRAME; n++) {
      SarvikStatus st = sarvik_update(ctx, h);
      if (st == SARVIK_STATUS_OPEN_IDLE || st == SARVIK_STATUS_OPENING) {
        if (st == SARVIK_STATUS_OPEN_IDLE && !connected) event("connected to %s", o->target);
        connected |= st == SARVIK_STATUS_OPEN_IDLE;
        break;
      } else if (st == SARVIK_STATUS_OPEN_HAS_DATA) {
        connected = 1; /* data can come before the Connect is seen */
        write_out(data_ptr(h), (size_t)data_len(h));
        if (is_ws) write_out("\n", 1);
        received += is_ws ? 1 : data_len(h);
        if (o->count >= 0 && received >= o->count) goto done;
      } else if (st == SARVIK_STATUS_CLOSED) {
        event("closed by the peer");
        goto done;
      } else {
        event("error: %.*s", data_len(h), data_ptr(h));
        rc = EXIT_FAILED;
        goto done;
      }
    }
    if (o->count == 0) break;
    /* stdin is read only once connected: until then nothing drains the socket's queue. */
    if (connected && stdin_open) {
      int r = is_ws ? pump_lines(&lines, FRAME_MS, send_line) : 0;
      if (!is_ws) {
        long got = read_stdin(chunk, sizeof chunk, FRAME_MS);
        if (got > 0) send_bytes(chunk, (size_t)got);
        r = got < 0 ? -1 : 0;
      }
      if (r < 0) {
        stdin_open = 0;
        eof_ms = 0;
      }
    } else {
      sarvik_sleep_ms(FRAME_MS);
    }
    if (eof_ms >= 0 && o->quit_after_eof >= 0 && (eof_ms += FRAME_MS) > o->quit_after_eof) break;
  }
done:
  sarvik_close(ctx, h);
  return rc;
}

/* --- listen-tcp ADDR, listen-ws ADDR -------------------------------------------------------- */

static int run_listener(const struct options* o, int is_ws) {
  SarvikHandle server = is_ws ? sarvik_listen_ws_ex(ctx, o->target, o->opts)
                              : sarvik_listen_tcp_ex(ctx, o->target, o->opts);
  static struct peer peers[MAX_PEERS];
  static struct line_reader lines;
  char chunk[READ_CHUNK];
  int peer_count = 0, listening = 0, stdin_open = 1, i;
  unsigned next_id = 1;
  long gone = 0;

  send_binary_lines = o->binary;
  while (!stop_requested) {
    SarvikStatus st = sarvik_update(ctx, server);
    if (st == SARVIK_STATUS_ERROR) {
      event("error: %.*s", data_len(server), data_ptr(server));
      return EXIT_FAILED;
    } else if (st == SARVIK_STATUS_OPEN_IDLE && !listening) {
      /* The bound address: with port 0, the port the system picked. */
      const char* bound = local_address(server);
      event("listening on %s", bound[0] ? bound : o->target);
      listening = 1;
    } else if (st == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      SarvikHandle c = sarvik_get_connected_client_handle(ctx, server);
      if (peer_count == MAX_PEERS) {
        event("too many clients, closing the one from %.*s", data_len(server), data_ptr(server));
        sarvik_close(ctx, c);
      } else {
        peers[peer_count].handle = c;
        peers[peer_count].id = next_id++;
        event("client %u connected from %.*s", peers[peer_count].id, data_len(server),
              data_ptr(server));
        peer_count++;
      }
    }
    for (i = 0; i < peer_count; i++) {
      struct peer* p = &peers[i];
      int n;
      for (n = 0; n < SENDS_PER_FRAME; n++) {
        st = sarvik_update(ctx, p->handle);
        if (st == SARVIK_STATUS_OPEN_HAS_DATA) {
          write_out(data_ptr(p->handle), (size_t)data_len(p->handle));
          if (is_ws) write_out("\n", 1);
        } else if (st == SARVIK_STATUS_CLOSED || st == SARVIK_STATUS_ERROR) {
          if (st == SARVIK_STATUS_ERROR)
            event("client %u error: %.*s", p->id, data_len(p->handle), data_ptr(p->handle));
          event("client %u left", p->id);
          sarvik_close(ctx, p->handle);
          peers[i--] = peers[--peer_count];
          gone++;
          break;
        } else {
          break;
        }
      }
    }
    if (o->count >= 0 && gone >= o->count) break;
    target_count = peer_count;
    for (i = 0; i < peer_count; i++) targets[i] = peers[i].handle;
    if (stdin_open) {
      if (is_ws) {
        stdin_open = pump_lines(&lines, FRAME_MS, send_line) == 0;
      } else {
        long got = read_stdin(chunk, sizeof chunk, FRAME_MS);
        if (got > 0) send_bytes(chunk, (size_t)got);
        stdin_open = got >= 0;
      }
    } else {
      sarvik_sleep_ms(FRAME_MS);
    }
  }
  sarvik_close(ctx, server);
  return EXIT_OK;
}

/* --- get URL, post URL ---------------------------------------------------------------------- */

/* Reads a whole file ("-" for stdin) into a malloc'd buffer. */
static char* read_file(const char* path, size_t* len) {
  FILE* f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
  size_t cap = 65536, n = 0;
  char* buf = f ? malloc(cap) : NULL;
  while (buf) {
    size_t got = fread(buf + n, 1, cap - n, f);
    n += got;
    if (n < cap) break;
    if (cap > 0x7fffffffu) { /* the interface takes at most 4 GiB; stay well below */
      free(buf);
      buf = NULL;
      break;
    }
    {
      char* bigger = realloc(buf, cap * 2);
      if (!bigger) {
        free(buf);
        buf = NULL;
        break;
      }
      buf = bigger;
      cap *= 2;
    }
  }
  if (buf && ferror(f)) {
    free(buf);
    buf = NULL;
  }
  if (f && f != stdin) fclose(f);
  *len = n;
  return buf;
}

static int run_request(const struct options* o, int is_post) {
  SarvikHandle h;
  int part = 0, rc = EXIT_OK;
  if (is_post) {
    size_t len = strlen(o->data);
    char* body = NULL;
    if (o->data[0] == '@') {
      body = read_file(o->data + 1, &len);
      if (!body) {
        event("cannot read %s", o->data + 1);
        return EXIT_USAGE;
      }
    }
    h = o->opts[0]
            ? sarvik_http_request(ctx, "POST", o->target, o->headers,
                                  (const uint8_t*)(body ? body : o->data), (uint32_t)len, o->opts)
            : sarvik_simple_http_post(ctx, o->target, o->headers,
                                      (const uint8_t*)(body ? body : o->data), (uint32_t)len,
                                      o->body_only);
    free(body);
  } else {
    h = o->opts[0] ? sarvik_http_request(ctx, "GET", o->target, o->headers, NULL, 0, o->opts)
                   : sarvik_simple_http_get(ctx, o->target, o->headers, o->body_only);
  }
  while (!stop_requested) {
    SarvikStatus st = sarvik_update(ctx, h);
    if (st == SARVIK_STATUS_OPEN_HAS_DATA) {
      /* The status text, then the header block (lines ending in '\n'), then the body. */
      write_out(data_ptr(h), (size_t)data_len(h));
      if (!o->body_only && part < 2) write_out("\n", 1);
      part++;
    } else if (st == SARVIK_STATUS_CLOSED) {
      break;
    } else if (st == SARVIK_STATUS_ERROR) {
      event("error: %.*s", data_len(h), data_ptr(h));
      rc = EXIT_FAILED;
      break;
    } else {
      sarvik_sleep_ms(FRAME_MS);
    }
  }
  sarvik_close(ctx, h);
  return rc;
}

/* --- serve ADDR [DIR] ----------------------------------------------------------------------- */

/* Whether the port of an address text is 0, which leaves the choice to the system. */
static int port_is_zero(const char* address) {
  const char* colon = strrchr(address, ':');
  const char* p;
  if (!colon || colon[1] == '\0') return 0;
  for (p = colon + 1; *p; p++)
    if (*p != '0') return 0;
  return 1;
}

/*
 * An HTTP server tells its host nothing once it is bound, only a failure to bind. So that the
 * address is announced only when the server answers, sarvikcat requests a random path from the
 * address with a plain socket, again until the answer comes back: a static server serves it
 * from a virtual file added for it, and serve-dynamic answers it itself, without showing it.
 * The random content coming back shows that our server answers, not some other program holding
 * the port (whose hold on it makes our bind fail instead). A plain socket, not a libsarvik one,
 * so that the refused attempts before the bind leave no error lines in the library's log.
 */
struct probe {
  char path[64];  /* "/sarvikcat-probe-" and a random identifier */
  char token[22]; /* what the answer's body must be */
  int fd;         /* the attempt under way, or -1 */
  int frames;     /* calls since the attempt started */
  char reply[1024];
  size_t reply_len;
};

static void probe_init(struct probe* p) {
  uint32_t n = sarvik_get_nanoid(p->token, sizeof p->token - 1);
  p->token[n] = '\0';
  snprintf(p->path, sizeof p->path, "/sarvikcat-probe-%s", p->token);
  p->fd = -1;
}

/* Splits "host:port" or "[v6]:port" into its host and port. */
static int split_address(const char* address, char* host, size_t host_cap, const char** port) {
  const char* colon = strrchr(address, ':');
  const char* start = address;
  size_t len;
  if (!colon) return 0;
  len = (size_t)(colon - address);
  if (address[0] == '[' && len >= 2 && address[len - 1] == ']') start++, len -= 2;
  if (len >= host_cap) return 0;
  memcpy(host, start, len);
  host[len] = '\0';
  *port = colon + 1;
  return 1;
}

/* Connects to the address and sends the probe's request; -1 when nothing accepts. */
static int probe_connect(const struct probe* p, const char* address) {
  struct timeval limit = {0, 200000}; /* loopback connects and takes the request at once */
  struct addrinfo hints, *found, *ai;
  char host[256], request[160];
  const char* port;
  int fd = -1;
  if (!split_address(address, host, sizeof host, &port)) return -1;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
  snprintf(request, sizeof request,
           "GET %s HTTP/1.1\r\nhost: sarvikcat\r\nconnection: close\r\n\r\n", p->path);
  for (ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 ||
        send(fd, request, strlen(request), MSG_NOSIGNAL) != (ssize_t)strlen(request)) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

/* One frame of the probe, never waiting for the answer: 1 once the server has answered it. */
static int probe_answered(struct probe* p, const char* address) {
  size_t tlen = strlen(p->token);
  ssize_t n = 0;
  if (p->fd < 0) {
    p->fd = probe_connect(p, address);
    p->frames = 0;
    p->reply_len = 0;
    if (p->fd < 0) return 0;
  }
  while (p->reply_len < sizeof p->reply &&
         (n = recv(p->fd, p->reply + p->reply_len, sizeof p->reply - p->reply_len, MSG_DONTWAIT)) >
             0) {
    p->reply_len += (size_t)n;
    if (p->reply_len > tlen && strncmp(p->reply, "HTTP/1.1 200 ", 13) == 0 &&
        memcmp(p->reply + p->reply_len - tlen, p->token, tlen) == 0) {
      close(p->fd);
      p->fd = -1;
      return 1;
    }
  }
  /* Ended, failed, full, or no answer for a good while (some other program): start again. */
  if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || ++p->frames > 500) {
    close(p->fd);
    p->fd = -1;
  }
  return 0;
}

static void probe_end(struct probe* p) {
  if (p->fd >= 0) close(p->fd);
  p->fd = -1;
}

static int run_static(const struct options* o, int unused) {
  SarvikHandle server = o->dir ? sarvik_serve_static_http_ex(ctx, o->target, o->dir, o->opts)
                               : sarvik_serve_http_ex(ctx, o->target, o->opts);
  static struct probe probe;
  /* With port 0 the probe goes to the address the server has bound, once it has. A TLS server
     cannot be probed with a plain request: it counts as serving once it has bound its address
     (it does so only after its certificate and key were loaded). */
  int i, ready = 0, by_address = port_is_zero(o->target);
  int tls = strstr(o->opts, "tls_cert=") != NULL;
  char bound[128] = "";
  (void)unused;
  probe_init(&probe);
  for (i = 0; i < o->add_count; i++) {
    const char* eq = strchr(o->adds[i], '=');
    char name[4096];
    size_t len;
    char* content;
    if (!eq || eq == o->adds[i] || (size_t)(eq - o->adds[i]) >= sizeof name) {
      event("--add takes URLPATH=FILE, not '%s'", o->adds[i]);
      return EXIT_USAGE;
    }
    memcpy(name, o->adds[i], (size_t)(eq - o->adds[i]));
    name[eq - o->adds[i]] = '\0';
    content = read_file(eq + 1, &len);
    if (!content) {
      event("cannot read %s", eq + 1);
      return EXIT_USAGE;
    }
    sarvik_add_virtual_file(ctx, server, name, (const uint8_t*)content, (uint32_t)len);
    free(content);
  }
  /* Queued after the --add files: once it is served, so are they. */
  sarvik_add_virtual_file(ctx, server, probe.path, (const uint8_t*)probe.token,
                          (uint32_t)strlen(probe.token));
  while (!stop_requested) {
    /* A static server reports nothing while it runs, only a failure to bind. */
    if (sarvik_update(ctx, server) == SARVIK_STATUS_ERROR) {
      event("error: %.*s", data_len(server), data_ptr(server));
      probe_end(&probe);
      return EXIT_FAILED;
    }
    if (!bound[0])
      snprintf(bound, sizeof bound, "%s", by_address ? local_address(server) : o->target);
    if (tls && !local_address(server)[0]) bound[0] = '\0';
    if (!ready && bound[0] && (tls || probe_answered(&probe, bound))) {
      ready = 1;
      sarvik_remove_virtual_file(ctx, server, probe.path);
      for (i = 0; i < o->add_count; i++) {
        const char* eq = strchr(o->adds[i], '=');
        event("%.*s is served from %s", (int)(eq - o->adds[i]), o->adds[i], eq + 1);
      }
      event("serving %s on %s://%s/", o->dir ? o->dir : "virtual files only",
            tls ? "https" : "http", bound);
    }
    sarvik_sleep_ms(ready ? 10 : FRAME_MS);
  }
  probe_end(&probe);
  sarvik_close(ctx, server);
  return EXIT_OK;
}

/* --- serve-dynamic ADDR --------------------------------------------------------------------- */

/* What a request looks like from here: its line, its header block, a blank line, its body. */
struct request {
  char* text;
  size_t len;
};

static void request_append(struct request* r, const char* p, size_t n) {
  char* bigger = realloc(r->text, r->len + n + 1);
  if (!bigger) return;
  r->text = bigger;
  memcpy(r->text + r->len, p, n);
  r->len += n;
  r->text[r->len] = '\0';
}

/* Writes a connection's line once it is known not to be our probe. */
static void show_connection(struct peer* p, unsigned* next_id) {
  if (p->shown || p->probe) return;
  p->id = (*next_id)++;
  p->shown = 1;
  event("connection %u from %s", p->id, p->from);
}

static int run_dynamic(const struct options* o, int unused) {
  SarvikHandle server = o->opts[0] ? sarvik_serve_dynamic_http_ex(ctx, o->target, o->opts)
                                   : sarvik_serve_dynamic_http(ctx, o->target, o->keep_alive);
  static struct peer peers[MAX_PEERS];
  static struct request pending[MAX_PEERS];
  static struct probe probe;
  int peer_count = 0, i, ready = 0, by_address = port_is_zero(o->target);
  unsigned next_id = 1;
  long answered = 0;
  (void)unused;

  probe_init(&probe);
  while (!stop_requested && !(o->count >= 0 && answered >= o->count && peer_count == 0)) {
    SarvikStatus st = sarvik_update(ctx, server);
    if (st == SARVIK_STATUS_ERROR) {
      event("error: %.*s", data_len(server), data_ptr(server));
      probe_end(&probe);
      return EXIT_FAILED;
    } else if (st == SARVIK_STATUS_OPEN_NEW_CLIENT) {
      SarvikHandle c = sarvik_get_connected_client_handle(ctx, server);
      if (peer_count == MAX_PEERS) {
        sarvik_close(ctx, c); /* its requests are answered 500 by the library */
      } else {
        struct peer* p = &peers[peer_count++];
        memset(p, 0, sizeof *p);
        p->handle = c;
        snprintf(p->from, sizeof p->from, "%.*s", data_len(server), data_ptr(server));
      }
    }
    if (!ready &&
        (by_address ? local_address(server)[0] != '\0' : probe_answered(&probe, o->target))) {
      ready = 1;
      event("answering requests on http://%s/", by_address ? local_address(server) : o->target);
    }
    for (i = 0; i < peer_count; i++) {
      struct peer* p = &peers[i];
      struct request* r = &pending[i];
      st = sarvik_update(ctx, p->handle);
      if (st == SARVIK_STATUS_OPEN_HAS_DATA) {
        /* Three messages per request: "METHOD TARGET", the header block, the body. */
        if (p->part == 0 && !p->shown && !p->probe) {
          char line[96];
          snprintf(line, sizeof line, "GET %s", probe.path);
          p->probe = !ready && (size_t)data_len(p->handle) == strlen(line) &&
                     memcmp(data_ptr(p->handle), line, strlen(line)) == 0;
          show_connection(p, &next_id);
        }
        if (p->probe) {
          if (++p->part == 3) {
            sarvik_send(ctx, p->handle, "200");
            sarvik_send(ctx, p->handle, "content-type:text/plain");
            sarvik_send(ctx, p->handle, probe.token);
            p->part = 0;
          }
          continue;
        }
        request_append(r, data_ptr(p->handle), (size_t)data_len(p->handle));
        if (p->part == 0) request_append(r, "\n", 1);
        if (p->part == 1) request_append(r, "\n", 1);
        if (++p->part == 3) {
          write_out(r->text ? r->text : "", r->len);
          if (r->len > 0 && r->text[r->len - 1] != '\n') write_out("\n", 1);
          /* The answer: status code, header block, body. */
          sarvik_send(ctx, p->handle, "200");
          sarvik_send(ctx, p->handle, "content-type:text/plain; charset=utf-8");
          sarvik_send_binary(ctx, p->handle, (const uint8_t*)(r->text ? r->text : ""),
                             (uint32_t)r->len);
          free(r->text);
          r->text = NULL;
          r->len = 0;
          p->part = 0;
          answered++;
          if (o->count >= 0 && answered >= o->count) sarvik_close(ctx, server);
        }
      } else if (st == SARVIK_STATUS_CLOSED || st == SARVIK_STATUS_ERROR) {
        show_connection(p, &next_id); /* one that closed before any request */
        if (!p->probe) event("connection %u closed", p->id);
        sarvik_close(ctx, p->handle);
        free(r->text);
        peers[i] = peers[peer_count - 1];
        pending[i] = pending[peer_count - 1];
        pending[peer_count - 1].text = NULL;
        pending[peer_count - 1].len = 0;
        peer_count--;
        i--;
      }
    }
    sarvik_sleep_ms(1);
  }
  probe_end(&probe);
  for (i = 0; i < peer_count; i++) free(pending[i].text);
  return EXIT_OK;
}

/* --- command line ---------------------------------------------------------------------------- */

static const char* const general_help =
    "usage: sarvikcat COMMAND ARGS...   (sarvikcat COMMAND --help for more)\n"
    "       sarvikcat --version      the library's version\n"
    "\n"
    "  ws URL                 WebSocket client (ws:// or wss://)\n"
    "  tcp ADDR               TCP client\n"
    "  listen-tcp ADDR        TCP server\n"
    "  listen-ws ADDR         WebSocket server\n"
    "  get URL                HTTP GET  [-H LINE]... [--body-only]\n"
    "  post URL --data TEXT|@FILE     HTTP POST [-H LINE]... [--body-only]\n"
    "  serve ADDR [DIR]       static HTTP server\n"
    "  serve-dynamic ADDR     HTTP server answering each request with a description of it\n"
    "\n"
    "ADDR is HOST:PORT, e.g. 127.0.0.1:9000 or [::1]:9000; port 0 lets the system pick one,\n"
    "and the port it picked is shown. Lines from stdin are sent, what arrives goes to stdout,\n"
    "events and errors to stderr. --option KEY=VALUE (repeatable) passes one line of the\n"
    "library's options text, e.g. --option idle_timeout_ms=30000.\n"
    "Exit status: 0 when the session ended normally, 1 on a socket error, 2 on bad usage.\n"
    "SARVIK_LOG=debug shows the library's log.\n";

/* A command: its name, the function that runs it and that function's second argument (a
 * WebSocket rather than a TCP socket, a POST rather than a GET; unused by the HTTP servers), and
 * its help text. */
struct command {
  const char* name;
  int (*run)(const struct options* o, int variant);
  int variant;
  const char* help;
};

static const struct command commands[] = {
    {"ws", run_client, 1,
     "usage: sarvikcat ws URL [-n COUNT] [-q MS] [--binary] [--option KEY=VALUE]...\n"
     "WebSocket client. Each line of stdin is sent as one text message (--binary: binary\n"
     "message); each message received is written to stdout followed by a newline.\n"
     "  -n COUNT  exit after COUNT messages were received\n"
     "  -q MS     after stdin ends, go on for MS milliseconds, then close and exit\n"
     "            (default: go on until the server closes, or Ctrl-C)\n"
     "  --option KEY=VALUE  connect_timeout_ms, idle_timeout_ms, nodelay=on,\n"
     "                      header=NAME: VALUE, protocol=NAME, max_message_bytes,\n"
     "                      compression=on\n"},
    {"tcp", run_client, 0,
     "usage: sarvikcat tcp ADDR [-n BYTES] [-q MS] [--option KEY=VALUE]...\n"
     "TCP client. Bytes from stdin are sent as they come; bytes received go to stdout.\n"
     "  -n BYTES  exit after BYTES bytes were received\n"
     "  -q MS     after stdin ends, go on for MS milliseconds, then close and exit\n"
     "            (default: go on until the server closes, or Ctrl-C)\n"
     "  --option KEY=VALUE  connect_timeout_ms, idle_timeout_ms, nodelay=on\n"},
    {"listen-tcp", run_listener, 0,
     "usage: sarvikcat listen-tcp ADDR [-n CLIENTS] [--option KEY=VALUE]...\n"
     "TCP server. Bytes from stdin go to every connected client; bytes from any client go to\n"
     "stdout. Clients coming and going are reported on stderr.\n"
     "  -n CLIENTS  exit after CLIENTS clients have disconnected\n"
     "  --option KEY=VALUE  idle_timeout_ms, nodelay=on (for every client)\n"},
    {"listen-ws", run_listener, 1,
     "usage: sarvikcat listen-ws ADDR [-n CLIENTS] [--binary] [--option KEY=VALUE]...\n"
     "WebSocket server. Each line of stdin goes to every connected client as one text message\n"
     "(--binary: binary message); each message from any client goes to stdout as one line.\n"
     "  -n CLIENTS  exit after CLIENTS clients have disconnected\n"
     "  --option KEY=VALUE  idle_timeout_ms, nodelay=on, protocol=NAME, max_message_bytes,\n"
     "                      tls_cert=PEM, tls_key=PEM (wss), compression=on\n"},
    {"get", run_request, 0,
     "usage: sarvikcat get URL [-H LINE]... [--body-only] [--option KEY=VALUE]...\n"
     "One HTTP GET (http:// or https://). Writes the status (\"200 OK\"), the response headers\n"
     "(\"name:value\" lines), a blank line and the body to stdout.\n"
     "  -H LINE      add a request header, e.g. -H 'accept: text/plain' (repeatable)\n"
     "  --body-only  write only the body\n"
     "  --option KEY=VALUE  timeout_ms, max_body_bytes, max_redirects\n"},
    {"post", run_request, 1,
     "usage: sarvikcat post URL --data TEXT|@FILE [-H LINE]... [--body-only]\n"
     "       [--option KEY=VALUE]...\n"
     "One HTTP POST of TEXT, or of the contents of FILE (@- for stdin). No content type is\n"
     "added: give one with -H 'content-type: ...' if the server needs it. Output as for get.\n"},
    {"serve", run_static, 0,
     "usage: sarvikcat serve ADDR [DIR] [--add URLPATH=FILE]... [--option KEY=VALUE]...\n"
     "Static HTTP server: answers from the virtual files added with --add (URLPATH starts with\n"
     "'/', e.g. --add /index.html=page.html), then from the files below DIR; 404 otherwise.\n"
     "Says \"serving ... on http://ADDR/\" on stderr once the server answers (https:// once a\n"
     "TLS server has bound its address); runs until Ctrl-C.\n"
     "  --option KEY=VALUE  content_types=on, cache=on, ranges=on, index=index.html,\n"
     "                      idle_timeout_ms, header_timeout_ms, tls_cert=PEM, tls_key=PEM\n"},
    {"serve-dynamic", run_dynamic, 0,
     "usage: sarvikcat serve-dynamic ADDR [-n REQUESTS] [--no-keep-alive] [--option KEY=VALUE]...\n"
     "Dynamic HTTP server: answers every request with 200 and a plain-text description of it\n"
     "(request line, header block, blank line, body), which is also written to stdout.\n"
     "Says \"answering requests on http://ADDR/\" on stderr once the server answers.\n"
     "  -n REQUESTS      exit after REQUESTS answers, once their connections have closed\n"
     "  --no-keep-alive  one request per connection\n"
     "  --option KEY=VALUE  keep_alive=on|off, idle_timeout_ms, header_timeout_ms\n"},
};

static int parse_count(const char* text, long* out) {
  char* end;
  long v;
  if (!text) return 0;
  v = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < 0) return 0;
  *out = v;
  return 1;
}

/* Appends line and a newline to the text in buf (size bytes in all); 0 when they do not fit. */
static int append_line(char* buf, size_t size, const char* line) {
  size_t used = strlen(buf), n = strlen(line);
  if (used + n + 2 > size) return 0;
  memcpy(buf + used, line, n);
  buf[used + n] = '\n';
  buf[used + n + 1] = '\0';
  return 1;
}

static int usage_error(const struct command* c, const char* what, const char* arg) {
  fprintf(stderr, "sarvikcat: %s%s%s\n", what, arg ? " " : "", arg ? arg : "");
  fputs(c ? c->help : general_help, stderr);
  return EXIT_USAGE;
}

int main(int argc, char** argv) {
  static struct options o;
  const struct command* c = NULL;
  const char* name = argc > 1 ? argv[1] : "";
  size_t k;
  int i, positional = 0, rc;

  if (argc < 2) return usage_error(NULL, "no command given", NULL);
  if (strcmp(name, "-h") == 0 || strcmp(name, "--help") == 0 || strcmp(name, "help") == 0) {
    fputs(general_help, stdout);
    return EXIT_OK;
  }
  if (strcmp(name, "--version") == 0) {
    printf("sarvikcat %s\n", sarvik_version());
    return EXIT_OK;
  }
  for (k = 0; k < sizeof commands / sizeof commands[0]; k++)
    if (strcmp(commands[k].name, name) == 0) c = &commands[k];
  if (!c) return usage_error(NULL, "unknown command", name);

  o.count = -1;
  o.quit_after_eof = -1;
  o.keep_alive = 1;
  for (i = 2; i < argc; i++) {
    const char *a = argv[i], *v = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      fputs(c->help, stdout);
      return EXIT_OK;
    } else if (strcmp(a, "-n") == 0 || strcmp(a, "--count") == 0) {
      if (!parse_count(v, &o.count)) return usage_error(c, "bad count", v);
      i++;
    } else if (strcmp(a, "-q") == 0) {
      if (!parse_count(v, &o.quit_after_eof)) return usage_error(c, "bad -q value", v);
      i++;
    } else if (strcmp(a, "-H") == 0 && v) {
      if (!append_line(o.headers, sizeof o.headers, v))
        return usage_error(c, "too many headers", NULL);
      i++;
    } else if (strcmp(a, "--data") == 0 && v) {
      o.data = v;
      i++;
    } else if (strcmp(a, "--add") == 0 && v && o.add_count < 64) {
      o.adds[o.add_count++] = v;
      i++;
    } else if (strcmp(a, "--body-only") == 0) {
      o.body_only = 1;
    } else if (strcmp(a, "--binary") == 0) {
      o.binary = 1;
    } else if (strcmp(a, "--no-keep-alive") == 0) {
      o.keep_alive = 0;
    } else if (strcmp(a, "--option") == 0 && v) {
      if (!append_line(o.opts, sizeof o.opts, v)) return usage_error(c, "too many options", NULL);
      i++;
    } else if (a[0] == '-' && a[1] != '\0') {
      return usage_error(c, "unknown option", a);
    } else if (positional == 0) {
      o.target = a;
      positional++;
    } else if (positional == 1 && strcmp(c->name, "serve") == 0) {
      o.dir = a;
      positional++;
    } else {
      return usage_error(c, "unexpected argument", a);
    }
  }
  if (!o.target) return usage_error(c, "missing URL or address", NULL);
  /* The flags that an options text also says, said there too (a usage error if they do not fit). */
  if (o.opts[0] && o.body_only && !append_line(o.opts, sizeof o.opts, "body_only=on"))
    return usage_error(c, "too many options", NULL);
  if (o.opts[0] && !o.keep_alive && strcmp(c->name, "serve-dynamic") == 0 &&
      !append_line(o.opts, sizeof o.opts, "keep_alive=off"))
    return usage_error(c, "too many options", NULL);
  if (strcmp(c->name, "post") == 0 && !o.data) return usage_error(c, "post needs --data", NULL);

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);
  ctx = sarvik_init();
  rc = c->run(&o, c->variant);
  sarvik_shutdown(ctx);
  return rc;
}
