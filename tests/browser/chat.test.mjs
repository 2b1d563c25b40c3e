// Two Chromium pages chat through sarvik-demo, and a third at phone size (390 x 844) must fit and
// work: node chat.test.mjs PATH/TO/sarvik-demo [SCREENSHOT-DIR]
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { launchChromium } from "./chromium.mjs";

const WAIT_MS = 10000;


// Ports the system hands out as free; both stay bound until both are known, so they differ.
async function freePorts(count) {
  const servers = [];
  for (let i = 0; i < count; i++) {
    const s = net.createServer();
    await new Promise((resolve, reject) => s.listen(0, "127.0.0.1", resolve).on("error", reject));
    servers.push(s);
  }
  const ports = servers.map((s) => s.address().port);
  await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  return ports;
}

// Starts the demo and resolves once it prints its ready line; keeps all of its output.
function startDemo(binary, httpPort, wsPort) {
  const child = spawn(binary, ["--http-port", String(httpPort), "--ws-port", String(wsPort)], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.output = "";
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("demo not ready:\n" + child.output)), WAIT_MS);
    const onData = (chunk) => {
      child.output += chunk;
      if (child.output.includes("Chat demo ready")) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.setEncoding("utf8").on("data", onData);
    child.stderr.setEncoding("utf8").on("data", onData);
    child.on("exit", (code) => reject(new Error(`demo exited (${code}):\n` + child.output)));
  });
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, ready };
}

// The static server announces nothing when it is bound, so the first load retries a refused
// connection for a short while.
async function openChat(page, url) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    try {
      await page.goto(url, { timeout: WAIT_MS });
      break;
    } catch (e) {
      if (!String(e).includes("ERR_CONNECTION_REFUSED") || Date.now() > deadline) throw e;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  await page.locator("#log li", { hasText: "You are" }).waitFor({ timeout: WAIT_MS });
  return (await page.inputValue("#name")).trim();
}

async function main() {
  const demoBinary = process.argv[2];
  const screenshotDir = process.argv[3];
  assert.ok(demoBinary, "usage: node chat.test.mjs PATH/TO/sarvik-demo [SCREENSHOT-DIR]");
  const [httpPort, wsPort] = await freePorts(2);
  const demo = startDemo(demoBinary, httpPort, wsPort);
  const profile = mkdtempSync(path.join(tmpdir(), "sarvik-chromium-"));
  let context;
  try {
    await demo.ready;
    context = await launchChromium(profile);
    const url = `http://127.0.0.1:${httpPort}/`;
    const alice = await context.newPage();
    const bob = await context.newPage();
    const aliceName = await openChat(alice, url);
    const bobName = await openChat(bob, url);
    assert.notEqual(aliceName, bobName);
    // Served with their content types ("/" is the index page).
    const types = await alice.evaluate(async () =>
      Promise.all(["/", "/app.js", "/style.css"].map(async (p) => (await fetch(p)).headers.get("content-type"))));
    assert.deepEqual(types, ["text/html; charset=utf-8", "text/javascript; charset=utf-8", "text/css; charset=utf-8"]);
    // The stylesheet, served from a virtual file, is in force.
    const headerColour = await alice.evaluate(() => getComputedStyle(document.querySelector("header")).backgroundColor);
    assert.equal(headerColour, "rgb(29, 36, 48)");

    // The page that was there first sees the newcomer join.
    await alice.locator("#log li.notice", { hasText: `${bobName} joined` }).waitFor({ timeout: WAIT_MS });

    // A line from one page reaches both, as text: markup in it must not become elements.
    const line = `hello from ${bobName} <img src=x onerror="window.pwned=1"> & <b>bold</b>`;
    await bob.fill("#line", line);
    await bob.click("button[type=submit]");
    for (const page of [alice, bob]) {
      const item = page.locator("#log li.chat", { hasText: `hello from ${bobName}` });
      await item.waitFor({ timeout: WAIT_MS });
      assert.equal(await item.locator(".who").textContent(), bobName);
      assert.equal(await item.textContent(), bobName + line);
      assert.equal(await page.locator("#log img, #log b").count(), 0);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
    }

    // At phone width the whole form fits: no horizontal scrolling, the Send button inside the
    // viewport, a message field wide enough to type in, and a line sent from there arrives.
    const phone = await context.newPage();
    await phone.setViewportSize({ width: 390, height: 844 });
    const phoneName = await openChat(phone, url);
    const fit = await phone.evaluate(() => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
      return {
        viewport: window.innerWidth,
        height: window.innerHeight,
        scrollWidth: document.documentElement.scrollWidth,
        send: box("button[type=submit]"),
        line: box("#line"),
      };
    });
    if (screenshotDir) {
      await phone.screenshot({ path: path.join(screenshotDir, "chat-390x844.png") });
    }
    const layout = JSON.stringify(fit);
    assert.equal(fit.viewport, 390, layout);
    assert.ok(fit.scrollWidth <= fit.viewport, "horizontal overflow: " + layout);
    assert.ok(fit.send.left >= 0 && fit.send.right <= fit.viewport, "Send off-screen: " + layout);
    assert.ok(fit.send.top >= 0 && fit.send.bottom <= fit.height, "Send off-screen: " + layout);
    assert.ok(fit.line.width >= 100, "message field too narrow: " + layout);
    await phone.fill("#line", "from a phone");
    await phone.click("button[type=submit]");
    await alice.locator("#log li.chat", { hasText: "from a phone" }).waitFor({ timeout: WAIT_MS });
    await phone.close();
    await alice.locator("#log li.notice", { hasText: `${phoneName} left` }).waitFor({ timeout: WAIT_MS });

    // And one from the other direction, then a leave notice when a page goes away.
    await alice.fill("#line", "hi bob");
    await alice.press("#line", "Enter");
    await bob.locator("#log li.chat", { hasText: "hi bob" }).waitFor({ timeout: WAIT_MS });
    await bob.close();
    await alice.locator("#log li.notice", { hasText: `${bobName} left` }).waitFor({ timeout: WAIT_MS });

    await context.close();
    context = undefined;
    demo.child.kill("SIGTERM");
    const { code } = await demo.child.exited;
    assert.equal(code, 0, "demo exit status\n" + demo.child.output);
    for (const expected of [`joined as ${aliceName}`, `joined as ${bobName}`, `${bobName} says`, `${bobName} left`]) {
      assert.ok(demo.child.output.includes(expected), `demo log lacks "${expected}":\n${demo.child.output}`);
    }
    console.log("browser chat: two pages chatted through sarvik-demo");
  } finally {
    if (context) await context.close().catch(() => {});
    if (demo.child.exitCode === null) demo.child.kill("SIGKILL");
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
