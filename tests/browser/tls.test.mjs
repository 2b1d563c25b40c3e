// A browser on an https page talks to a wss server, both served by the library (`sarvikcat serve`
// and `sarvikcat listen-ws` with tls_cert and tls_key): Chromium trusts the test CA through the
// NSS database of its own HOME (made with certutil), not through any flag that turns checks off.
// A server whose certificate that CA did not sign is refused.
// node tls.test.mjs PATH/TO/sarvikcat
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { LISTENING, SERVING_HTTPS, optionArgs, runBrowserTest } from "./sarvikcat.mjs";

const WAIT_MS = 10000;

// Opens the wss URL of the page's query, sends a greeting, shows the first answer in the title.
const PAGE = `<!doctype html>
<html><head><title>loading</title></head><body><script>
const ws = new WebSocket(new URLSearchParams(location.search).get("ws"));
ws.onopen = () => ws.send("hello from chromium");
ws.onmessage = (e) => { document.title = "got: " + e.data; ws.close(1000); };
ws.onerror = () => { document.title = "wss failed"; };
</script></body></html>
`;

function openssl(args) {
  execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
}

// A CA, a server certificate it signed for 127.0.0.1 and localhost, and a self-signed one.
function makeCertificates(dir) {
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl(["req", "-x509", ...ec, "-keyout", `${dir}/ca.key`, "-out", `${dir}/ca.pem`, "-days",
           "2", "-subj", "/CN=sarvik browser test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"]);
  openssl(["req", ...ec, "-keyout", `${dir}/server.key`, "-out", `${dir}/server.csr`, "-subj",
           "/CN=sarvik browser test server", "-addext",
           "subjectAltName=IP:127.0.0.1,DNS:localhost", "-addext", "extendedKeyUsage=serverAuth"]);
  openssl(["x509", "-req", "-in", `${dir}/server.csr`, "-CA", `${dir}/ca.pem`, "-CAkey",
           `${dir}/ca.key`, "-CAcreateserial", "-copy_extensions", "copyall", "-days", "2",
           "-out", `${dir}/server.pem`]);
  openssl(["req", "-x509", ...ec, "-keyout", `${dir}/self.key`, "-out", `${dir}/self.pem`,
           "-days", "2", "-subj", "/CN=sarvik self-signed", "-addext",
           "subjectAltName=IP:127.0.0.1"]);
}

// $HOME/.pki/nssdb with the test CA trusted for TLS servers.
function makeNssDatabase(home, ca) {
  const db = path.join(home, ".pki", "nssdb");
  mkdirSync(db, { recursive: true });
  execFileSync("certutil", ["-d", `sql:${db}`, "-N", "--empty-password"]);
  execFileSync("certutil", ["-d", `sql:${db}`, "-A", "-t", "C,,", "-n", "sarvik test CA",
                            "-i", ca]);
}

// Resolves once `child` has written `line` on stdout.
function stdoutLine(child, line) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${line}" from the wss server`)), WAIT_MS);
    const check = () => {
      if (child.lines.split("\n").includes(line)) {
        clearTimeout(timer);
        resolve();
      } else {
        child.stdout.once("data", () => setImmediate(check));
      }
    };
    check();
  });
}

runBrowserTest(WAIT_MS, async (t) => {
  const binary = process.argv[2];
  assert.ok(binary, "usage: node tls.test.mjs PATH/TO/sarvikcat");
  const work = t.folder("sarvik-tls-browser-");
  const home = path.join(work, "home");
  const site = path.join(work, "site");
  const profile = path.join(work, "profile");
  for (const dir of [home, site, profile]) mkdirSync(dir);
  writeFileSync(path.join(site, "index.html"), PAGE);
  makeCertificates(work);
  makeNssDatabase(home, path.join(work, "ca.pem"));
  const tls = (name) => optionArgs([`tls_cert=${work}/${name}.pem`, `tls_key=${work}/${name}.key`]);
  const web = t.start(binary, ["serve", "127.0.0.1:0", site, "--option", "content_types=on",
                               ...tls("server")], SERVING_HTTPS);
  const wss = t.start(binary, ["listen-ws", "127.0.0.1:0", ...tls("server")], LISTENING);
  const untrusted = t.start(binary, ["serve", "127.0.0.1:0", site, ...tls("self")], SERVING_HTTPS);
  const [webAddr, wssAddr, untrustedAddr] =
      await Promise.all([web.ready, wss.ready, untrusted.ready]);

  const context = await t.browser(profile, { ...process.env, HOME: home });
  const page = await context.newPage();
  const wssPort = wssAddr.split(":")[1];
  await page.goto(`https://${webAddr}/index.html?ws=wss://localhost:${wssPort}/`,
                  { timeout: WAIT_MS });
  assert.equal(new URL(page.url()).protocol, "https:");
  // The page's greeting reaches the server's host; the host's answer reaches the page.
  await stdoutLine(wss.child, "hello from chromium");
  wss.child.stdin.write("hello from sarvik\n");
  await page.waitForFunction(() => document.title !== "loading", null, { timeout: WAIT_MS });
  assert.equal(await page.title(), "got: hello from sarvik");

  // The same browser refuses a certificate the test CA did not sign.
  await assert.rejects(page.goto(`https://${untrustedAddr}/index.html`, { timeout: WAIT_MS }),
                       /ERR_CERT_AUTHORITY_INVALID/);
  console.log("browser tls: an https page from the library talked to its wss server");
});
