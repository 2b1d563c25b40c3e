// Debian's Chromium for the browser tests, started through playwright-core (which never downloads
// a browser): SARVIK_CHROMIUM, or `chromium` on PATH. The sandbox stays on unless we run as root,
// where Chromium refuses it; the flags keep it off the network beyond loopback.
import { accessSync, constants } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

function findChromium() {
  if (process.env.SARVIK_CHROMIUM) return process.env.SARVIK_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error("no Chromium found: install Debian's chromium or set SARVIK_CHROMIUM");
}

// A headless browser context with its profile in `profile` (a fresh, empty folder). `env`, when
// given, is the browser's environment (Chromium reads its certificate database from
// $HOME/.pki/nssdb).
export function launchChromium(profile, env) {
  const isRoot = process.getuid?.() === 0;
  return chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    ...(env ? { env } : {}),
    headless: true,
    chromiumSandbox: !isRoot,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...(isRoot ? ["--no-sandbox"] : []),
    ],
  });
}
