// A web game export in Chromium: a page whose module script instantiates a WebAssembly module
// with instantiateStreaming, served by `sarvikcat serve` from a directory. With content_types=on
// it runs; without, Chromium refuses the module script (it needs a JavaScript MIME type), as it
// refuses streaming compilation of a module not served as application/wasm.
// node wasm.test.mjs PATH/TO/sarvikcat
import { writeFileSync } from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { SERVING_HTTP, optionArgs, runBrowserTest } from "./sarvikcat.mjs";

const WAIT_MS = 10000;

// (module (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add))
const ADD_WASM = Uint8Array.from([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // magic, version
  0x01, 0x07, 0x01, 0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7f, // type: (i32 i32) -> i32
  0x03, 0x02, 0x01, 0x00, // function 0 has type 0
  0x07, 0x07, 0x01, 0x03, 0x61, 0x64, 0x64, 0x00, 0x00, // export "add" = function 0
  0x0a, 0x09, 0x01, 0x07, 0x00, 0x20, 0x00, 0x20, 0x01, 0x6a, 0x0b, // body
]);

const PAGE = `<!doctype html>
<html><head><title>loading</title>
<script type="module" src="game.js" onerror="document.title = 'module refused'"></script>
</head><body></body></html>
`;

const GAME = `import { start } from "./engine.mjs";
start().then((sum) => { document.title = "wasm " + sum; },
             (e) => { document.title = "wasm failed: " + e.message; });
`;

const ENGINE = `export async function start() {
  const { instance } = await WebAssembly.instantiateStreaming(fetch("add.wasm"));
  return instance.exports.add(2, 3);
}
`;

function serve(t, binary, dir, options) {
  return t.start(binary, ["serve", "127.0.0.1:0", dir, ...optionArgs(options)], SERVING_HTTP);
}

async function titleAfterLoad(context, url) {
  const page = await context.newPage();
  try {
    await page.goto(url, { timeout: WAIT_MS });
    await page.waitForFunction(() => document.title !== "loading", null, { timeout: WAIT_MS });
    return await page.title();
  } finally {
    await page.close();
  }
}

runBrowserTest(WAIT_MS, async (t) => {
  const binary = process.argv[2];
  assert.ok(binary, "usage: node wasm.test.mjs PATH/TO/sarvikcat");
  const dir = t.folder("sarvik-wasm-");
  const profile = t.folder("sarvik-chromium-");
  writeFileSync(path.join(dir, "index.html"), PAGE);
  writeFileSync(path.join(dir, "game.js"), GAME);
  writeFileSync(path.join(dir, "engine.mjs"), ENGINE);
  writeFileSync(path.join(dir, "add.wasm"), ADD_WASM);
  const context = await t.browser(profile);
  const typed = serve(t, binary, dir, ["content_types=on", "index=index.html"]);
  const plain = serve(t, binary, dir, []);
  const [typedAddr, plainAddr] = await Promise.all([typed.ready, plain.ready]);

  assert.equal(await titleAfterLoad(context, `http://${typedAddr}/`), "wasm 5");
  assert.equal(await titleAfterLoad(context, `http://${plainAddr}/index.html`), "module refused");
  console.log("browser wasm: module script and instantiateStreaming run with content_types=on");
});
