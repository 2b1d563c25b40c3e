// What the sarvikcat browser tests share: servers on port 0 that say their address, a headless
// Chromium, and a run that closes the browser, kills the servers and removes the test's folders
// however the test ends.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchChromium } from "./chromium.mjs";

// What sarvikcat says on stderr once it listens or serves; the group is the address.
export const LISTENING = /listening on ([0-9.]+:[0-9]+)/;
export const SERVING_HTTP = /serving .* on http:\/\/([0-9.]+:[0-9]+)\//;
export const SERVING_HTTPS = /serving .* on https:\/\/([0-9.]+:[0-9]+)\//;

// The arguments that hand each of `options` to sarvikcat.
export function optionArgs(options) {
  return options.flatMap((o) => ["--option", o]);
}

// Runs test(t) as the whole program and exits 1 if it fails, after printing the error and every
// server's stderr. `waitMs` bounds each wait for a server. t.folder(prefix) makes a fresh folder;
// t.start(binary, args, pattern, { relay }) starts `binary ARGS` and returns { child, ready },
// where ready resolves with the first group of `pattern` on its stderr (child.output) and its
// stdout collects in child.lines; with relay, each line it prints goes back to its stdin.
// t.browser(profile, env) launches Chromium (see launchChromium).
export function runBrowserTest(waitMs, test) {
  const folders = [];
  const servers = [];
  let context;
  const t = {
    folder(prefix) {
      const dir = mkdtempSync(path.join(tmpdir(), prefix));
      folders.push(dir);
      return dir;
    },
    start(binary, args, pattern, { relay = false } = {}) {
      const server = start(binary, args, pattern, relay, waitMs);
      servers.push(server);
      return server;
    },
    async browser(profile, env) {
      context = await launchChromium(profile, env);
      return context;
    },
  };
  const run = async () => {
    try {
      await test(t);
    } catch (e) {
      for (const s of servers) console.error(s.child.output);
      throw e;
    } finally {
      if (context) await context.close().catch(() => {});
      for (const s of servers) if (s.child.exitCode === null) s.child.kill("SIGKILL");
      for (const dir of folders) rmSync(dir, { recursive: true, force: true });
    }
  };
  run().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

function start(binary, args, pattern, relay, waitMs) {
  const child = spawn(binary, args, { stdio: ["pipe", "pipe", "pipe"] });
  child.output = "";
  child.lines = "";
  let pending = "";
  child.stdout.setEncoding("utf8").on("data", (chunk) => {
    child.lines += chunk;
    if (!relay) return;
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf("\n")) >= 0) {
      child.stdin.write(pending.slice(0, nl + 1));
      pending = pending.slice(nl + 1);
    }
  });
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("not ready:\n" + child.output)), waitMs);
    child.stderr.setEncoding("utf8").on("data", (chunk) => {
      child.output += chunk;
      const m = child.output.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`sarvikcat exited (${code}):\n` + child.output)));
  });
  return { child, ready };
}
