// The build's output: the same sources and lockfile give the same bytes, the page's policy names
// its one inline script, nothing points outside the page's origin, and the sizes stay in budget.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const build = (out, ...options) =>
  execFileSync(process.execPath, [join(ui, "build.mjs"), "--out", out, ...options], { encoding: "utf8", stdio: "pipe" });
const scripts = (dir) =>
  files(dir)
    .filter((f) => f.endsWith(".js"))
    .map((f) => readFileSync(f, "utf8"))
    .join("\n");
const files = (dir) =>
  readdirSync(dir).sort().flatMap((n) => (statSync(join(dir, n)).isDirectory() ? files(join(dir, n)) : [join(dir, n)]));

let tmp;
let a;
let b;
after(() => rmSync(tmp, { recursive: true, force: true }));
before(() => {
  tmp = mkdtempSync(join(tmpdir(), "kelp-ui-build-"));
  a = join(tmp, "a");
  b = join(tmp, "b");
  build(a);
  build(b);
});

describe("built front-end", () => {
  test("two builds are byte-identical", () => {
    const names = (d) => files(d).map((f) => relative(d, f));
    assert.deepEqual(names(a), names(b));
    for (const n of names(a)) assert.ok(readFileSync(join(a, n)).equals(readFileSync(join(b, n))), `${n} differs`);
  });

  test("the policy allows exactly the inline start-up script, by its digest", () => {
    const html = readFileSync(join(a, "index.html"), "utf8");
    const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    assert.equal(scripts.length, 1);
    const digest = createHash("sha256").update(scripts[0]).digest("base64");
    const csp = html.match(/http-equiv="Content-Security-Policy" content="([^"]+)"/)[1];
    assert.match(csp, new RegExp(`script-src 'self' 'sha256-${digest.replace(/[+/]/g, "\\$&")}'(;|$)`));
    assert.match(csp, /default-src 'none'/);
    // The address may carry the admin token until the page has stored it: never send it on.
    assert.match(html, /<meta name="referrer" content="no-referrer">/);
    assert.doesNotMatch(csp, /https?:|\*/, "no other origin is allowed");
    const manifest = JSON.parse(readFileSync(join(a, "manifest.json"), "utf8"));
    assert.equal(manifest.csp, csp);
  });

  test("every address in the page and the style sheets is on the page's own origin and exists", () => {
    const manifest = JSON.parse(readFileSync(join(a, "manifest.json"), "utf8"));
    const html = readFileSync(join(a, "index.html"), "utf8");
    const css = Object.keys(manifest.files).filter((n) => n.endsWith(".css")).map((n) => readFileSync(join(a, n), "utf8"));
    const refs = [...html.matchAll(/(?:href|src)="([^"]+)"|import\("([^"]+)"\)/g), ...css.flatMap((c) => [...c.matchAll(/url\(([^)]+)\)/g)])]
      .map((m) => (m[1] ?? m[2]).replace(/^["']|["']$/g, ""))
      .filter((u) => !u.startsWith("data:")); // drawn from the text itself (the icons' shapes), no address
    assert.ok(refs.length > 10);
    for (const u of refs) {
      assert.match(u, /^\/assets\//, u);
      assert.ok(manifest.files[u.slice(1)], `${u} is in the build`);
    }
    const fonts = Object.keys(manifest.files).filter((n) => /\.woff2?$/.test(n));
    assert.equal(fonts.length, 16, "latin and latin-ext, WOFF2 and WOFF, of 400/500/600 and mono 400");
    for (const [name, f] of Object.entries(manifest.files)) {
      const bytes = readFileSync(join(a, name));
      assert.equal(f.bytes, bytes.length, name);
      assert.equal(f.sha256, createHash("sha256").update(bytes).digest("hex"), name);
    }
  });

  test("each page is its own chunk, loaded on first visit", () => {
    const manifest = JSON.parse(readFileSync(join(a, "manifest.json"), "utf8"));
    for (const page of ["dashboard", "activity", "behavior", "general", "playground", "providers", "rules", "setup", "vault"]) {
      const chunk = Object.keys(manifest.files).find((n) => n.startsWith(`assets/${page}-`) && n.endsWith(".js"));
      assert.ok(chunk, page);
      assert.ok(!manifest.startup.includes(chunk), `${page} is not loaded at start`);
    }
  });

  test("source repository addresses come from the build's settings only, https, and none by default", () => {
    assert.doesNotMatch(scripts(a), /github\.com|kelp-privacy/, "no address of a repository that does not exist");
    const named = join(tmp, "named");
    build(named, "--engine-source=https://git.example/kelp-engine", "--extension-source=https://git.example/kelp-chrome/");
    const text = scripts(named);
    assert.ok(text.includes('"https://git.example/kelp-engine"'));
    assert.ok(text.includes('"https://git.example/kelp-chrome"'), "without the trailing slash");
    assert.throws(() => build(join(tmp, "bad"), "--engine-source=http://git.example/x"), /not an https address/);
  });

  test("sizes, Brotli-compressed: start-up scripts under 60 KiB, everything under 400 KiB", () => {
    const { brotli } = JSON.parse(readFileSync(join(a, "manifest.json"), "utf8"));
    assert.ok(brotli.startup < 60 * 1024, `${brotli.startup}`);
    assert.ok(brotli.total < 400 * 1024, `${brotli.total}`);
  });
});
