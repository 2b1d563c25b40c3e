/*
 * libcurl multi on its own: TOTAL GETs of one URL with INFLIGHT transfers at a time; every
 * answer must be 200 with EXPECT body bytes. With "fresh", each transfer opens its own
 * connection (no reuse), as a client per request does.
 *
 *   curl_multi URL TOTAL INFLIGHT EXPECT [fresh]
 * Prints one JSON line.
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct xfer {
  size_t got;
};

static size_t on_body(char *p, size_t size, size_t n, void *user) {
  (void)p;
  ((struct xfer *)user)->got += size * n;
  return size * n;
}

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: curl_multi URL TOTAL INFLIGHT EXPECT [fresh]\n");
    return 2;
  }
  const char *url = argv[1];
  int total = atoi(argv[2]), inflight = atoi(argv[3]);
  size_t expect = (size_t)atol(argv[4]);
  int fresh = argc > 5 && strcmp(argv[5], "fresh") == 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM *multi = curl_multi_init();
  struct xfer *xs = calloc((size_t)total, sizeof *xs);
  int started = 0, done = 0, errors = 0, running = 0;
  double t0 = now_s();
  while (done < total) {
    while (started < total && started - done < inflight) {
      CURL *e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_URL, url);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &xs[started]);
      curl_easy_setopt(e, CURLOPT_PRIVATE, &xs[started]);
      /* As any threaded program sets it: no signal handlers around each call. */
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      if (fresh) {
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      }
      curl_multi_add_handle(multi, e);
      ++started;
    }
    curl_multi_perform(multi, &running);
    CURLMsg *m;
    int left;
    while ((m = curl_multi_info_read(multi, &left))) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL *e = m->easy_handle;
      long code = 0;
      struct xfer *x;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      curl_easy_getinfo(e, CURLINFO_PRIVATE, (char **)&x);
      if (m->data.result != CURLE_OK || code != 200 || x->got != expect) ++errors;
      curl_multi_remove_handle(multi, e);
      curl_easy_cleanup(e);
      ++done;
    }
    if (done < total) curl_multi_poll(multi, NULL, 0, 100, NULL);
  }
  double secs = now_s() - t0;
  printf("{\"requests\":%d,\"seconds\":%.4f,\"req_per_s\":%.1f,\"errors\":%d}\n", total, secs,
         total / secs, errors);
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  free(xs);
  return errors ? 1 : 0;
}
