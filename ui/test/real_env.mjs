// The window against the real admin API: kelp-headless (KELP_HEADLESS) on temporary directories,
// its settings address opened in headless Chromium. Each test that needs its own settings starts
// its own server; what a page changed is read back through the same API, not only from the screen.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before } from "node:test";
import { launchChromium, sizes } from "./chromium.mjs";
import { running } from "./kelp_server.mjs";

export { fakeProvider, freePort, pdfium, startKelp, ui } from "./kelp_server.mjs";
export const shots = process.env.KELP_UI_SCREENSHOTS ?? join(tmpdir(), "kelp-ui-screenshots");
mkdirSync(shots, { recursive: true });
export { sizes };

export let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  for (const k of [...running]) await k.close();
});

// Opens a page of the window on `kelp` with its token, in a fresh context. Dialogs are answered
// by `confirm` (true: OK) and remembered in page.dialogs; page.errors collects script errors.
export async function open(kelp, path = "/", { scheme = "light", size = sizes.wide, init, confirm = true, userAgent } = {}) {
  const context = await browser.newContext({ viewport: size, colorScheme: scheme, acceptDownloads: true, userAgent });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.errors = [];
  page.dialogs = [];
  page.on("pageerror", (e) => page.errors.push(e));
  page.on("dialog", (d) => {
    page.dialogs.push(d.message());
    const ok = typeof confirm === "function" ? confirm(d.message()) : confirm;
    void (ok ? d.accept() : d.dismiss());
  });
  page.requests = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/")) page.requests.push({ method: r.method(), path: u.pathname, query: u.search, body: r.postData(), at: Date.now() });
  });
  const sep = path.includes("?") ? "&" : "?";
  await page.goto(`${kelp.origin}${path}${sep}token=${kelp.token}`);
  return page;
}

export const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

// Waits until `read` answers something `ok` accepts (the server applies a change after the page
// shows it), and returns that answer.
export async function until(read, ok, { timeout = 15000, what = "the expected state" } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await read();
    if (ok(last)) return last;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}; last: ${JSON.stringify(last)?.slice(0, 400)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A field's value as the page settles: renders after a save can lag on a loaded machine.
export const hasValue = (field, want, what) =>
  until(() => field.inputValue(), (v) => v === want, { what: what ?? `the field to read ${JSON.stringify(want)}` });

export const toast = (page, kind, text) =>
  page.locator(`.toast.${kind}`).filter({ hasText: text }).first();

// Every toast the page shows from now on, recorded by the page itself. A toast lives a few
// seconds, and the test's link to the browser can fall that far behind: a large upload is copied
// into the browser's request events too, which on a busy machine held them back for 20 s and
// more while the page had long shown its answer.
export const recordToasts = (page) =>
  page.evaluate(() => {
    const seen = (window.__kelpToasts = []);
    const note = () => {
      for (const t of document.querySelectorAll(".toast:not([data-recorded])")) {
        t.setAttribute("data-recorded", "");
        seen.push({ kind: t.classList.contains("error") ? "error" : "ok", text: t.querySelector("span")?.textContent });
      }
    };
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true });
    note();
  });

// Waits until the page has shown a toast of `kind` with exactly `text` (recordToasts first).
export const toastShown = (page, kind, text) =>
  until(
    () => page.evaluate(() => window.__kelpToasts),
    (seen) => seen.some((t) => t.kind === kind && t.text === text),
    { timeout: 60_000, what: `a toast (${kind}) "${text}"` },
  );
