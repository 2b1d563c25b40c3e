/*
 * A host that loads the library with dlopen, as plug-in engines and scripting layers do, makes
 * it look names up, shuts its context down and unloads it.
 *
 *   unload_host LIBRARY wait|nowait OPEN...
 *
 * OPEN is tcp, ws or http: a socket to "localhost" port 1, which needs a name lookup and then
 * fails. With "wait" each socket is polled until it has failed; with "nowait" the context is
 * shut down at once, its lookups still queued or under way. Prints the number of threads of the
 * process after dlopen and after sarvik_shutdown, and whether dlclose unloaded the library.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sarvik.h"

static void* nothing(void* arg) { return arg; }

/* A sanitizer's runtime may start a thread of its own with the process's first thread: let it do
 * so before counting. */
static void start_one_thread(void) {
  pthread_t t;
  if (pthread_create(&t, NULL, nothing, NULL) == 0) pthread_join(t, NULL);
}

static int thread_count(void) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  struct dirent* e;
  if (d == NULL) return -1;
  while ((e = readdir(d)) != NULL) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

#define LOAD(name)                                                 \
  name##_fn name = (name##_fn)dlsym(lib, #name);                   \
  if (name == NULL) {                                              \
    fprintf(stderr, "unload_host: no %s: %s\n", #name, dlerror()); \
    return 2;                                                      \
  }

typedef SarvikContext* (*sarvik_init_fn)(void);
typedef void (*sarvik_shutdown_fn)(SarvikContext*);
typedef SarvikHandle (*sarvik_open_tcp_fn)(SarvikContext*, const char*);
typedef SarvikHandle (*sarvik_open_ws_fn)(SarvikContext*, const char*);
typedef SarvikHandle (*sarvik_simple_http_get_fn)(SarvikContext*, const char*, const char*, bool);
typedef SarvikStatus (*sarvik_update_fn)(SarvikContext*, SarvikHandle);
typedef void (*sarvik_sleep_ms_fn)(uint32_t);

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: unload_host LIBRARY wait|nowait OPEN...\n");
    return 2;
  }
  const char* path = argv[1];
  int wait = strcmp(argv[2], "wait") == 0;
  start_one_thread();
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "unload_host: %s\n", dlerror());
    return 2;
  }
  LOAD(sarvik_init);
  LOAD(sarvik_shutdown);
  LOAD(sarvik_open_tcp);
  LOAD(sarvik_open_ws);
  LOAD(sarvik_simple_http_get);
  LOAD(sarvik_update);
  LOAD(sarvik_sleep_ms);
  const int at_open = thread_count();
  printf("threads after dlopen: %d\n", at_open);

  SarvikContext* ctx = sarvik_init();
  SarvikHandle handles[16];
  int n = 0;
  for (int i = 3; i < argc && n < 16; ++i) {
    if (strcmp(argv[i], "tcp") == 0) {
      handles[n++] = sarvik_open_tcp(ctx, "localhost:1");
    } else if (strcmp(argv[i], "ws") == 0) {
      handles[n++] = sarvik_open_ws(ctx, "ws://localhost:1/");
    } else if (strcmp(argv[i], "http") == 0) {
      handles[n++] = sarvik_simple_http_get(ctx, "http://localhost:1/", "", false);
    } else {
      fprintf(stderr, "unload_host: unknown socket kind %s\n", argv[i]);
      return 2;
    }
  }
  for (int i = 0; wait && i < n; ++i) {
    SarvikStatus s = SARVIK_STATUS_OPENING;
    /* Bounded: 2,000 polls of 5 ms. */
    for (int k = 0; k < 2000; ++k) {
      s = sarvik_update(ctx, handles[i]);
      if (s != SARVIK_STATUS_OPENING && s != SARVIK_STATUS_OPEN_IDLE) break;
      sarvik_sleep_ms(5);
    }
    printf("socket %d status %d\n", i, (int)s);
  }
  sarvik_shutdown(ctx);
  /* A thread that shutdown joined may still be listed for a moment while the kernel finishes its
   * exit: allow that much (at most 2 s) before counting. A thread left running stays counted. */
  for (int tries = 0; tries < 200 && thread_count() != at_open; ++tries) usleep(10000);
  printf("threads after shutdown: %d\n", thread_count());

  dlclose(lib);
  void* again = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  printf("unloaded: %s\n", again == NULL ? "yes" : "no");
  return 0;
}
