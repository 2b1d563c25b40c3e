#!/bin/sh
# Runs a real-browser test: run.sh [NAME.test.mjs] PATH/TO/PROGRAM [SCREENSHOT-DIR], by default
# chat.test.mjs with the chat demo. Installs playwright-core from the lock file (npm ci; no
# browser is downloaded) when the installed copy is missing or stale, then drives Debian's
# Chromium (see the test files).
set -eu
test=chat.test.mjs
case "$1" in *.test.mjs) test=$1; shift ;; esac
demo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shots=""
if [ $# -gt 1 ]; then mkdir -p "$2" && shots=$(cd "$2" && pwd); fi
cd "$(dirname "$0")"
# The browser tests run in parallel: one installs while the others wait on the lock, so none
# loads a copy that npm ci is still replacing.
exec 9>.install.lock
flock 9
if ! cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.installed-lock
fi
flock -u 9
exec 9>&-
exec node "$test" "$demo" ${shots:+"$shots"}
