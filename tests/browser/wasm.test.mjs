// A web game export in Chromium: a page whose module script instantiates a WebAssembly module
// with instantiateStreaming, served by `sarvikcat serve` from a directory. With content_types=on
// it runs; without, Chromium refuses the module script (it needs a JavaScript MIME type), as it
// refuses streaming compilation of a module not served as application/wasm.
// node wasm.test.mjs PATH/TO/sarvikcat
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { launchChromium } from "./chromium.mjs";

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

// Starts sarvikcat serve on port 0 and resolves with the address it reports.
function serve(binary, dir, options) {
  const args = ["serve", "127.0.0.1:0", dir, ...options.flatMap((o) => ["--option", o])];
  const child = spawn(binary, args, { stdio: ["pipe", "pipe", "pipe"] });
  child.output = "";
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("not serving:\n" + child.output)), WAIT_MS);
    child.stderr.setEncoding("utf8").on("data", (chunk) => {
      child.output += chunk;
      const m = child.output.match(/serving .* on http:\/\/([0-9.]+:[0-9]+)\//);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`sarvikcat exited (${code}):\n` + child.output)));
  });
  return { child, ready };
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

async function main() {
  const binary = process.argv[2];
  assert.ok(binary, "usage: node wasm.test.mjs PATH/TO/sarvikcat");
  const dir = mkdtempSync(path.join(tmpdir(), "sarvik-wasm-"));
  const profile = mkdtempSync(path.join(tmpdir(), "sarvik-chromium-"));
  writeFileSync(path.join(dir, "index.html"), PAGE);
  writeFileSync(path.join(dir, "game.js"), GAME);
  writeFileSync(path.join(dir, "engine.mjs"), ENGINE);
  writeFileSync(path.join(dir, "add.wasm"), ADD_WASM);
  const servers = [];
  let context;
  try {
    context = await launchChromium(profile);
    const typed = serve(binary, dir, ["content_types=on", "index=index.html"]);
    const plain = serve(binary, dir, []);
    servers.push(typed, plain);
    const [typedAddr, plainAddr] = await Promise.all([typed.ready, plain.ready]);

    assert.equal(await titleAfterLoad(context, `http://${typedAddr}/`), "wasm 5");
    assert.equal(await titleAfterLoad(context, `http://${plainAddr}/index.html`), "module refused");
    console.log("browser wasm: module script and instantiateStreaming run with content_types=on");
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
