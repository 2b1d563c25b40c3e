// WebSocket compression with Chromium, which offers permessage-deflate on every connection: a
// page connects to `sarvikcat listen-ws --option compression=on`, whose every received message
// this script writes back to it, so each message goes through Chromium's deflate and our inflate,
// then our deflate and Chromium's inflate. The page checks that the extension was agreed and that
// every message came back byte for byte; against a listener without the option, nothing is
// agreed and the same messages pass uncompressed.
// node deflate.test.mjs PATH/TO/sarvikcat
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { launchChromium } from "./chromium.mjs";

const WAIT_MS = 15000;

// Starts `sarvikcat ARGS` (a server on port 0) and resolves with the address it reports; with
// `relay`, each line it prints is written back to its stdin.
function start(binary, args, relay) {
  const child = spawn(binary, args, { stdio: ["pipe", "pipe", "pipe"] });
  child.output = "";
  let pending = "";
  child.stdout.setEncoding("utf8").on("data", (chunk) => {
    if (!relay) return;
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf("\n")) >= 0) {
      child.stdin.write(pending.slice(0, nl + 1));
      pending = pending.slice(nl + 1);
    }
  });
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("not listening:\n" + child.output)), WAIT_MS);
    child.stderr.setEncoding("utf8").on("data", (chunk) => {
      child.output += chunk;
      const m = child.output.match(/(?:listening|serving .*) on (?:http:\/\/)?(127\.0\.0\.1:[0-9]+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`sarvikcat exited (${code}):\n` + child.output)));
  });
  return { child, ready };
}

function listen(binary, options) {
  return start(binary, ["listen-ws", "127.0.0.1:0", ...options.flatMap((o) => ["--option", o])],
               true);
}

// Runs in the page: sends the messages one at a time and compares each echo.
async function roundTrip(url) {
  const state = (n) =>
    JSON.stringify({ tick: n, players: Array.from({ length: 80 }, (_, i) => ({
      id: i, name: `player-${(i * 7919) % 1000}`, x: (i * 13) % 97 + 0.25, alive: i % 3 !== 0,
    })) });
  const messages = [state(1), state(2), "tiny", "h\u00e9llo w\u00f6rld \u{1F600}", "x".repeat(50000),
                    state(3)];
  const ws = new WebSocket(url);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error("connection failed"));
  });
  const back = [];
  for (const m of messages) {
    const got = new Promise((resolve) => { ws.onmessage = (e) => resolve(e.data); });
    ws.send(m);
    back.push(await got);
  }
  ws.close();
  const same = back.map((b, i) => b === messages[i]);
  return { extensions: ws.extensions, same, sizes: back.map((b) => b.length) };
}

async function main() {
  const binary = process.argv[2];
  assert.ok(binary, "usage: node deflate.test.mjs PATH/TO/sarvikcat");
  const profile = mkdtempSync(path.join(tmpdir(), "sarvik-chromium-"));
  const dir = mkdtempSync(path.join(tmpdir(), "sarvik-deflate-"));
  writeFileSync(path.join(dir, "index.html"), "<!doctype html><title>deflate</title>\n");
  const servers = [];
  let context;
  try {
    context = await launchChromium(profile);
    const deflating = listen(binary, ["compression=on"]);
    const plain = listen(binary, []);
    const web = start(binary, ["serve", "127.0.0.1:0", dir], false);
    servers.push(deflating, plain, web);
    const [onAddr, offAddr, webAddr] =
        await Promise.all([deflating.ready, plain.ready, web.ready]);
    const page = await context.newPage();
    await page.goto(`http://${webAddr}/index.html`, { timeout: WAIT_MS });
    for (const [addr, extensions] of [[offAddr, ""], [onAddr, "permessage-deflate"]]) {
      const r = await page.evaluate(roundTrip, `ws://${addr}/`);
      assert.equal(r.extensions, extensions, `extensions agreed with ${addr}`);
      assert.deepEqual(r.same, r.same.map(() => true), `echoes from ${addr}: ${r.sizes}`);
    }
    console.log("browser deflate: Chromium agreed permessage-deflate and every message came back whole");
  } catch (e) {
    for (const s of servers) console.error(s.child.output);
    throw e;
  } finally {
    if (context) await context.close().catch(() => {});
    for (const s of servers) if (s.child.exitCode === null) s.child.kill("SIGKILL");
    rmSync(profile, { recursive: true, force: true });
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
