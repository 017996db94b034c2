// An open window against a kelp-headless that goes on living: the proxy stops and comes back, and
// its settings change behind the window's back (a hand edit of config.yaml, another window). The
// window stays as it is while the proxy is away and follows what is in force.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { hasValue, open, sizes, startKelp, toast, until } from "./real_env.mjs";

const advanced = { app: { advanced_settings: true } };
const lost = (page) => page.locator("[data-testid=unreachable]");
const errorCard = (page) => page.locator(".error-card");
const badge = (page) => page.locator("nav [data-testid=status-badge]");

// Edits config.yaml as a person would with an editor: read, change, write back whole.
function editConfig(kelp, change) {
  const file = join(kelp.root, "config", "config.yaml");
  const settings = JSON.parse(readFileSync(file, "utf8"));
  change(settings);
  writeFileSync(file, JSON.stringify(settings, null, 1) + "\n");
}

describe("while the proxy restarts", () => {
  test("the page stays with what is typed, says the proxy is away, and carries on when it is back", async () => {
    const kelp = await startKelp({ settings: advanced });
    const page = await open(kelp, "/behavior", { size: sizes.narrow });
    const field = page.getByLabel("Placeholder format");
    await hasValue(field, "[{TYPE}_{N}]");
    await field.fill("<<{TYPE}#{N}>>"); // typed, not yet committed

    await kelp.stop();
    await lost(page).waitFor({ timeout: 30_000 });
    assert.match(await lost(page).textContent(), /Can't reach the proxy/);
    assert.equal(await errorCard(page).count(), 0, "the page is not replaced");
    assert.equal(await page.getByRole("heading", { name: "Behavior", exact: true }).count(), 1);
    assert.equal(await field.inputValue(), "<<{TYPE}#{N}>>");
    // The badge beside the page says so too, wherever the page is scrolled.
    await badge(page).filter({ hasText: "Can't reach the proxy" }).waitFor();

    await kelp.restart();
    await lost(page).waitFor({ state: "detached", timeout: 30_000 });
    await badge(page).filter({ hasText: "Redacting" }).waitFor();
    assert.equal(await field.inputValue(), "<<{TYPE}#{N}>>", "what was typed is still there");
    await field.press("Enter");
    await toast(page, "ok", "Placeholder format saved").waitFor();
    assert.equal((await kelp.settings()).behavior.placeholder_format, "<<{TYPE}#{N}>>");
    assert.deepEqual(page.errors, []);
    await kelp.close();
  });
});

describe("changes made elsewhere", () => {
  test("a hand edit of config.yaml and a second window's change show without a reload", async () => {
    const kelp = await startKelp();
    const page = await open(kelp, "/");
    const mode = page.getByRole("group", { name: "Mode" });
    await mode.getByRole("button", { name: "Redact", exact: true, pressed: true }).waitFor();
    const desktop = page.getByRole("link", { name: /^Desktop apps: / });
    await desktop.filter({ hasText: "Not set up" }).waitFor();

    // What `kelp-headless cert setup` writes into the settings, and a mode, by hand.
    editConfig(kelp, (s) => {
      s.interception = { ...s.interception, enabled: true };
      s.behavior = { ...s.behavior, mode: "audit" };
    });
    await mode.getByRole("button", { name: "Audit only", pressed: true }).waitFor({ timeout: 30_000 });
    await until(() => desktop.textContent(), (t) => !t.includes("Not set up"), { what: "the desktop card set up" });

    // Another window turns both chat sites off.
    await kelp.call("PATCH", "/api/config", { web: { claude_ai: false, chatgpt_com: false } });
    await page.getByRole("link", { name: /^Browser extension: Turned off for both sites/ }).waitFor({ timeout: 30_000 });
    assert.deepEqual(page.errors, []);
    await kelp.close();
  });

  test("an edited field is kept; one left alone follows the rules saved elsewhere", async () => {
    const kelp = await startKelp({ rules: "detectors:\n  phone:\n    enabled: true\n    regions: [US]\n" });
    const page = await open(kelp, "/rules");
    const regions = page.getByLabel("National formats for");
    await hasValue(regions, "US");
    const saved = await kelp.rules();
    saved.detectors.phone.regions = ["GB", "FR"];
    await kelp.call("PUT", "/api/rules", saved); // another window
    await hasValue(regions, "GB, FR", "the regions saved elsewhere");

    await regions.fill("GB, FR, DE"); // being edited
    await kelp.call("PATCH", "/api/config", { app: { theme: "dark" } });
    await until(() => page.evaluate(() => document.documentElement.getAttribute("data-theme")), (t) => t === "dark", { what: "the theme from elsewhere" });
    assert.equal(await regions.inputValue(), "GB, FR, DE");
    await kelp.close();
  });
});
