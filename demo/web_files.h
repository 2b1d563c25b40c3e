/* The chat page's files, embedded at build time from demo/web (see embed.cmake). */
#ifndef SARVIK_DEMO_WEB_FILES_H
#define SARVIK_DEMO_WEB_FILES_H

struct demo_web_file {
  const char* path; /* URL path, e.g. "/app.js" */
  const unsigned char* data;
  unsigned len;
};

extern const struct demo_web_file demo_web_files[];
extern const unsigned demo_web_file_count;

#endif
