// The window against the real admin API: kelp-headless (KELP_HEADLESS) on temporary directories
// serves its built pages; the settings address it prints opens the Dashboard in headless Chromium
// with no further step, and a pause made through the API reaches the badge over the status stream.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";

const binary = process.env.KELP_HEADLESS;
const freePort = () =>
  new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

let root, kelp, settings, browser;

before(async () => {
  root = mkdtempSync(join(tmpdir(), "kelp-real-"));
  for (const d of ["config", "data", "home"]) mkdirSync(join(root, d));
  const [port, adminPort] = [await freePort(), await freePort()];
  writeFileSync(join(root, "config", "config.yaml"),
    `proxy:\n  port: ${port}\nadmin:\n  port: ${adminPort}\nvault:\n  key_storage: file\nnetwork:\n  outbound_proxy: none\n`);
  kelp = spawn(binary, [], {
    env: { ...process.env, KELP_CONFIG_DIR: join(root, "config"), KELP_DATA_DIR: join(root, "data"), HOME: join(root, "home") },
    stdio: ["ignore", "pipe", "inherit"],
  });
  settings = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no settings address:\n${out}`)), 30_000);
    kelp.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^Settings: (\S+)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  browser = await chromium.launch({ executablePath: process.env.KELP_CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
});

after(async () => {
  await browser?.close();
  kelp?.kill("SIGINT");
  if (root) rmSync(root, { recursive: true, force: true });
});

test("the printed settings address opens the Dashboard, and the stream follows a pause", async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.goto(settings);
  await page.locator("h1", { hasText: "Dashboard" }).waitFor();
  await page.locator("nav [data-testid=status-badge]").filter({ hasText: "Redacting" }).waitFor();
  const token = new URL(settings).searchParams.get("token");
  assert.equal(await page.evaluate(() => sessionStorage.getItem("kelp.adminToken")), token);

  const paused = await fetch(new URL("/api/running", settings), {
    method: "POST",
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
    body: JSON.stringify({ running: false }),
  });
  assert.equal(paused.status, 200);
  await page.locator("nav [data-testid=status-badge]").filter({ hasText: "Paused" }).waitFor({ timeout: 3000 });
  assert.deepEqual(errors, []);
});
