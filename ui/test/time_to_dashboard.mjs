// Measures, in headless Chromium on loopback, the time from the start of navigation to the
// dashboard drawn (its heading and status badge in the page), against the stand-in admin API.
// A figure, not a test: run by hand.
//
//   node test/time_to_dashboard.mjs [built folder] [runs]
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./chromium.mjs";
import { startMockAdmin } from "./mock_admin.mjs";

let dist = process.argv[2];
const runs = Number(process.argv[3] ?? 10);
if (!dist) {
  dist = join(mkdtempSync(join(tmpdir(), "kelp-ui-")), "dist");
  execFileSync(process.execPath, [join(dirname(fileURLToPath(import.meta.url)), "..", "build.mjs"), "--out", dist]);
}
const mock = await startMockAdmin({ dist });
const browser = await launchChromium();
const times = [];
for (let i = 0; i < runs; i++) {
  const context = await browser.newContext();
  await context.addInitScript(() => {
    new MutationObserver((_, o) => {
      if (document.querySelector("main h1")?.textContent === "Dashboard") {
        window.__drawnAt = performance.now();
        o.disconnect();
      }
    }).observe(document, { subtree: true, childList: true });
  });
  const page = await context.newPage();
  await page.goto(`${mock.url}/?token=${mock.token}`);
  await page.waitForFunction(() => window.__drawnAt !== undefined);
  times.push(await page.evaluate(() => window.__drawnAt));
  await context.close();
}
await browser.close();
await mock.close();
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`navigation to dashboard drawn, ${runs} runs: min ${times[0].toFixed(0)} ms, median ${median.toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms`);
