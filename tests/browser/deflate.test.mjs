// WebSocket compression with Chromium, which offers permessage-deflate on every connection: a
// page connects to `sarvikcat listen-ws --option compression=on`, whose every received message
// this script writes back to it, so each message goes through Chromium's deflate and our inflate,
// then our deflate and Chromium's inflate. The page checks that the extension was agreed and that
// every message came back byte for byte; against a listener without the option, nothing is
// agreed and the same messages pass uncompressed.
// node deflate.test.mjs PATH/TO/sarvikcat
import { writeFileSync } from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { LISTENING, SERVING_HTTP, optionArgs, runBrowserTest } from "./sarvikcat.mjs";

const WAIT_MS = 15000;

function listen(t, binary, options) {
  return t.start(binary, ["listen-ws", "127.0.0.1:0", ...optionArgs(options)], LISTENING,
                 { relay: true });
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

runBrowserTest(WAIT_MS, async (t) => {
  const binary = process.argv[2];
  assert.ok(binary, "usage: node deflate.test.mjs PATH/TO/sarvikcat");
  const profile = t.folder("sarvik-chromium-");
  const dir = t.folder("sarvik-deflate-");
  writeFileSync(path.join(dir, "index.html"), "<!doctype html><title>deflate</title>\n");
  const context = await t.browser(profile);
  const deflating = listen(t, binary, ["compression=on"]);
  const plain = listen(t, binary, []);
  const web = t.start(binary, ["serve", "127.0.0.1:0", dir], SERVING_HTTP);
  const [onAddr, offAddr, webAddr] = await Promise.all([deflating.ready, plain.ready, web.ready]);
  const page = await context.newPage();
  await page.goto(`http://${webAddr}/index.html`, { timeout: WAIT_MS });
  for (const [addr, extensions] of [[offAddr, ""], [onAddr, "permessage-deflate"]]) {
    const r = await page.evaluate(roundTrip, `ws://${addr}/`);
    assert.equal(r.extensions, extensions, `extensions agreed with ${addr}`);
    assert.deepEqual(r.same, r.same.map(() => true), `echoes from ${addr}: ${r.sizes}`);
  }
  console.log("browser deflate: Chromium agreed permessage-deflate and every message came back whole");
});
