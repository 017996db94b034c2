// What the browser tests share: the built front-end (KELP_UI_DIST, or a fresh build), one headless
// Chromium, pages opened on the stand-in admin API, and where screenshots go (KELP_UI_SCREENSHOTS,
// default: beside the built folder).
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { launchChromium, sizes } from "./chromium.mjs";
import { startMockAdmin } from "./mock_admin.mjs";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
export let dist = process.env.KELP_UI_DIST;
let ownBuild;
if (!dist) {
  ownBuild = mkdtempSync(join(tmpdir(), "kelp-ui-"));
  dist = join(ownBuild, "dist");
  execFileSync(process.execPath, [join(ui, "build.mjs"), "--out", dist], { stdio: "ignore" });
}
export const shots = process.env.KELP_UI_SCREENSHOTS ?? join(dist, "..", "screenshots");
mkdirSync(shots, { recursive: true });

export { sizes };

export let browser;
// The stand-in admin API of the running test; each test starts a fresh one with freshMock().
export let mock;
export async function freshMock() {
  await mock?.close();
  mock = await startMockAdmin({ dist });
  return mock;
}
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await mock?.close();
  await browser?.close();
  // A build made for this run goes; its screenshots are kept only when a folder was named.
  if (ownBuild && !process.env.KELP_UI_SCREENSHOTS) rmSync(ownBuild, { recursive: true, force: true });
});

export async function open(path = "/", { token = true, scheme = "light", size = sizes.wide, init } = {}) {
  const context = await browser.newContext({ viewport: size, colorScheme: scheme });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e));
  const sep = path.includes("?") ? "&" : "?";
  await page.goto(`${mock.url}${path}${token ? `${sep}token=${mock.token}` : ""}`);
  return page;
}
export const navLinks = (page) => page.locator('nav[aria-label="Settings sections"] a').allTextContents();
export const badge = (page) => page.locator("nav [data-testid=status-badge]");
export const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

export async function screenshotsOf(name, path, prepare, wait) {
  for (const scheme of ["light", "dark"]) {
    for (const [sizeName, size] of Object.entries(sizes)) {
      const page = await open(path, { scheme, size, token: prepare?.token ?? true });
      await wait(page);
      await shot(page, `${name}-${scheme}-${sizeName}`);
      await page.context().close();
    }
  }
}

