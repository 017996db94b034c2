// The window against the real admin API: kelp-headless (KELP_HEADLESS) on temporary directories
// serves its built pages. The settings address it prints opens the Dashboard with no further step;
// the token, the policy's locks, the navigation, the page's origin and policy, the keyboard and the
// browser's clipboard and downloads are checked against the server itself. What needs failures the
// real server cannot be made to produce stays with the stand-in (browser.test.mjs).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { browser, open, startKelp, until } from "./real_env.mjs";

const navLinks = (page) => page.locator('nav[aria-label="Settings sections"] a').allTextContents();
const badge = (page) => page.locator("nav [data-testid=status-badge]");

let kelp;
before(async () => (kelp = await startKelp()));
after(() => kelp?.close());

describe("the real server", () => {
  test("the printed settings address opens the Dashboard, and the stream follows a pause", async () => {
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e));
    await page.goto(kelp.settingsUrl);
    await page.locator("h1", { hasText: "Dashboard" }).waitFor();
    await badge(page).filter({ hasText: "Redacting" }).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem("kelp.adminToken")), kelp.token);

    await kelp.call("POST", "/api/running", { running: false });
    await badge(page).filter({ hasText: "Paused" }).waitFor({ timeout: 3000 });
    await kelp.call("POST", "/api/running", { running: true });
    await kelp.call("PATCH", "/api/config", { behavior: { mode: "audit" } });
    await badge(page).filter({ hasText: "Audit only" }).waitFor({ timeout: 3000 });
    await kelp.call("PATCH", "/api/config", { behavior: { mode: "redact" } });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("without a token the gate shows; a token typed there loads the window", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${kelp.origin}/`);
    const gate = page.locator("form.gate-card");
    await gate.waitFor();
    assert.equal(await gate.getByRole("alert").count(), 0, "no token sent, none refused");
    const input = page.getByLabel("Admin token");
    assert.equal(await input.getAttribute("autocomplete"), "off");
    await input.fill(`  ${kelp.token}  `);
    await page.getByRole("button", { name: "Continue" }).click();
    await page.locator("h1", { hasText: "Dashboard" }).waitFor();
    assert.equal(await input.count(), 0);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("kelp.adminToken")), kelp.token);

    // A token the server refuses later brings the gate back, saying so.
    await page.evaluate(() => sessionStorage.setItem("kelp.adminToken", "wrong"));
    await page.reload();
    await page.locator("form.gate-card").getByRole("alert").filter({ hasText: "The proxy refused that token." }).waitFor();
    // So does a wrong one typed there.
    await page.getByLabel("Admin token").fill("0".repeat(64));
    await page.getByRole("button", { name: "Continue" }).click();
    await page.locator("form.gate-card").getByRole("alert").filter({ hasText: "The proxy refused that token." }).waitFor();
    await context.close();
  });

  test("a token in the address is stored trimmed and stripped without a new history entry", async () => {
    const context = await browser.newContext();
    await context.addInitScript(() => (window.__historyAtStart = history.length));
    const page = await context.newPage();
    const auth = [];
    page.on("request", (r) => new URL(r.url()).pathname.startsWith("/api/") && auth.push(r.headers().authorization));
    await page.goto(`${kelp.origin}/rules?x=1&token=%20${kelp.token}%20#top`);
    await page.locator("h1", { hasText: "Rules" }).waitFor();
    const seen = await page.evaluate(() => ({
      href: location.pathname + location.search + location.hash,
      stored: sessionStorage.getItem("kelp.adminToken"),
      added: history.length - window.__historyAtStart,
    }));
    assert.deepEqual(seen, { href: "/rules?x=1#top", stored: kelp.token, added: 0 });
    assert.ok(auth.length >= 3);
    assert.ok(auth.every((a) => a === `Bearer ${kelp.token}`));
    await context.close();
  });

  test("advanced off shows four links; hidden pages still open by address; reload keeps the page", async () => {
    const page = await open(kelp, "/vault");
    await page.locator("h1", { hasText: "Vault and privacy" }).waitFor();
    assert.deepEqual(await navLinks(page), ["Dashboard", "Rules", "Client setup", "General"]);
    await page.getByRole("link", { name: "Rules" }).click();
    await page.locator("h1", { hasText: "Rules" }).waitFor();
    assert.equal(await page.getByRole("link", { name: "Rules" }).getAttribute("aria-current"), "page");
    await page.reload();
    await page.locator("h1", { hasText: "Rules" }).waitFor();
    await page.goBack();
    await page.locator("h1", { hasText: "Vault and privacy" }).waitFor();
    await page.goto(`${kelp.origin}/nowhere`);
    await page.locator(".error-page h1", { hasText: "404" }).waitFor();
    await page.goto(`${kelp.origin}/index.html`);
    await page.locator("h1", { hasText: "Dashboard" }).waitFor();
    await page.context().close();
  });

  test("nothing leaves the page's origin, and the policy blocks other origins", async () => {
    const page = await open(kelp, "/");
    const urls = [];
    page.on("request", (r) => urls.push(r.url()));
    await page.reload();
    await page.locator("h1", { hasText: "Dashboard" }).waitFor();
    await page.evaluate(() => document.fonts.ready);
    assert.ok(await page.evaluate(() => document.fonts.check('600 24px "IBM Plex Sans"')), "the embedded font is in use");
    assert.ok(urls.length > 5);
    assert.deepEqual(urls.filter((u) => !u.startsWith(kelp.origin)), []);
    const blocked = await page.evaluate(async () => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      await fetch("http://127.0.0.2:9/").catch(() => {});
      const s = document.createElement("script");
      s.textContent = "window.__ran = true";
      document.body.append(s);
      // The reports come as events after the fact: wait for both kinds (a few seconds at most).
      for (let waited = 0; new Set(violations).size < 2 && waited < 5000; waited += 20) await new Promise((r) => setTimeout(r, 20));
      return { violations: [...new Set(violations)].sort(), ran: window.__ran === true };
    });
    assert.deepEqual(blocked, { violations: ["connect-src", "script-src-elem"], ran: false });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("keyboard: a visible focus ring, every control named on every page", async () => {
    const page = await open(kelp, "/general");
    await page.getByRole("group", { name: "Theme" }).waitFor();
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return { tag: document.activeElement.tagName, style: s.outlineStyle, width: s.outlineWidth };
    });
    assert.deepEqual(ring, { tag: "A", style: "solid", width: "2px" });
    // A switch is worked with the keyboard alone.
    await page.getByRole("switch", { name: "Advanced settings" }).focus();
    await page.keyboard.press("Space");
    await page.waitForFunction(() => document.querySelectorAll("nav a").length === 9);
    await until(() => kelp.settings(), (s) => s.app.advanced_settings === true, { what: "advanced on" });
    for (const path of ["/", "/activity", "/rules", "/behavior", "/general", "/providers", "/setup", "/playground", "/vault"]) {
      await page.goto(`${kelp.origin}${path}`);
      await page.locator("main h1").waitFor();
      await page.waitForTimeout(300);
      const unnamed = await page.evaluate(() =>
        [...document.querySelectorAll("button, a, input:not([type=hidden]):not([hidden]), select, textarea, [role=switch], [role=group]")]
          .filter((e) => !(e.getAttribute("aria-label") || e.textContent.trim() || e.labels?.length || e.getAttribute("aria-labelledby")))
          .map((e) => e.outerHTML.slice(0, 80)),
      );
      assert.deepEqual(unnamed, [], path);
    }
    await kelp.call("PATCH", "/api/config", { app: { advanced_settings: false } });
    await page.context().close();
  });

  test("copy and save go through the browser: clipboard, and a download of the named file", async () => {
    const page = await open(kelp, "/setup");
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: kelp.origin });
    // "Copied" shows for 1.5 s, which a busy machine can let pass before the test looks: the page
    // notes it when it appears.
    await page.evaluate(() => {
      const label = "Copy the OpenAI Chat and Responses endpoint";
      window.__kelpCopied = false;
      const note = () => {
        if (document.querySelector(`button[aria-label="${label}"]`)?.textContent.includes("Copied")) window.__kelpCopied = true;
      };
      new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await page.getByRole("button", { name: "Copy the OpenAI Chat and Responses endpoint" }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `http://127.0.0.1:${kelp.port}/openai/v1`);
    await page.waitForFunction(() => window.__kelpCopied === true, null, { timeout: 30_000 });

    // A browser that refuses the clipboard both ways: the page says so, and never "Copied".
    const refused = await open(kelp, "/setup", {
      init: () => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
        document.execCommand = () => false;
      },
    });
    const copyButton = refused.getByRole("button", { name: "Copy the OpenAI Chat and Responses endpoint" });
    await refused.evaluate(() => {
      window.__kelpCopied = false;
      new MutationObserver(() => {
        if (document.querySelector('button[aria-label="Copy the OpenAI Chat and Responses endpoint"]')?.textContent.includes("Copied")) window.__kelpCopied = true;
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await copyButton.click();
    await refused.locator(".toast.error").filter({ hasText: "Couldn't copy" }).waitFor();
    assert.equal(await refused.evaluate(() => window.__kelpCopied), false);
    assert.equal(await copyButton.textContent(), "Copy");
    await refused.context().close();

    await page.getByRole("link", { name: "Rules" }).click();
    await kelp.call("PATCH", "/api/config", { app: { advanced_settings: true } });
    await page.reload();
    const download = page.waitForEvent("download");
    await page.getByRole("button", { name: "Export", exact: true }).click();
    const file = await download;
    assert.equal(file.suggestedFilename(), "rules.yaml");
    const chunks = [];
    for await (const c of await file.createReadStream()) chunks.push(c);
    assert.equal(Buffer.concat(chunks).toString(), await kelp.call("GET", "/api/rules/export", undefined, { raw: true }).then((r) => r.text));
    await kelp.call("PATCH", "/api/config", { app: { advanced_settings: false } });
    await page.context().close();
  });
});

describe("policy of the real server", () => {
  test("a locked path disables its control and shows the lock; a sibling stays free", async () => {
    const locked = await startKelp({ policy: "lock:\n  app.theme: dark\n  behavior.mode: redact\n" });
    const page = await open(locked, "/");
    const mode = page.getByRole("group", { name: "Mode" });
    await mode.waitFor();
    for (const b of await mode.getByRole("button").all()) assert.equal(await b.isDisabled(), true);
    assert.equal(await page.getByRole("img", { name: "Locked by policy" }).count(), 1);
    assert.equal(await page.getByRole("switch", { name: "Proxy running" }).isDisabled(), false, "pause is never locked");
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark", "the forced theme applies");

    await page.getByRole("link", { name: "General" }).click();
    const theme = page.getByRole("group", { name: "Theme" });
    await theme.waitFor();
    for (const b of await theme.getByRole("button").all()) assert.equal(await b.isDisabled(), true);
    assert.equal(await page.getByRole("switch", { name: "Advanced settings" }).isDisabled(), false);
    await locked.close();
  });
});
