// Screenshots of every page, light and dark, at the window's default size and a small one, taken
// from a running kelp-headless with some traffic behind it, and kept with the build output
// (KELP_UI_SCREENSHOTS). Only sample values appear: reserved example domains and test numbers.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { existsSync } from "node:fs";
import { fakeProvider, open, pdfium, shot, sizes, startKelp } from "./real_env.mjs";

// Page, address, heading, and what shows once the page's own reads have arrived.
const pages = [
  ["dashboard", "/", "Dashboard", "table.activity td.num"],
  ["activity", "/activity", "Activity", "table.activity td.num"],
  ["rules", "/rules", "Rules", "text=/Download model|Model installed/"],
  ["behavior", "/behavior", "Behavior", "text=/Download PDF reader|PDF reader installed/"],
  ["general", "/general", "General", "text=Export diagnostics"],
  ["providers", "/providers", "Providers", "#gateway-port"],
  ["setup", "/setup", "Client setup", "text=/Listener (on|off) at/"],
  ["playground", "/playground", "Test playground", ".found mark"],
  ["vault", "/vault", "Vault and privacy", "text=/\\d+ entr(y|ies)/"],
];

let provider, kelp;
before(async () => {
  provider = await fakeProvider();
  kelp = await startKelp({
    settings: {
      app: { advanced_settings: true, show_recent_values: true },
      providers: { anthropic: { upstream: provider.url }, openai: { upstream: provider.url } },
    },
    rules:
      "dictionary:\n  - {term: Example Holdings, type: CLIENT}\n  - {term: Bluefin, type: PROJECT, match_case: true}\n" +
      "regex:\n  - {name: Tickets, type: TICKET, pattern: 'TCK-\\d{6}'}\nallowlist: [docs.example.org]\n",
    env: existsSync(pdfium) ? { KELP_PDFIUM_PATH: pdfium } : {},
  });
  const texts = ["Write to jane.doe@example.com about TCK-004211", "Card 4111 1111 1111 1111 for Example Holdings", "Call (212) 555-0142"];
  for (const [i, text] of texts.entries()) {
    const anthropic = i % 2 === 0;
    const res = await fetch(`http://127.0.0.1:${kelp.port}${anthropic ? "/anthropic/v1/messages" : "/openai/v1/chat/completions"}`, {
      method: "POST",
      headers: { "content-type": "application/json", ...(anthropic ? { "x-api-key": "k", "anthropic-version": "2023-06-01" } : { authorization: "Bearer k" }) },
      body: JSON.stringify({ model: anthropic ? "claude-haiku-5-5" : "gpt-4o-mini", max_tokens: 8, messages: [{ role: "user", content: text }] }),
    });
    assert.equal(res.status, 200);
  }
});
after(async () => {
  await kelp?.close();
  await provider?.close();
});

test("every page, light and dark, two sizes", async () => {
  for (const [name, path, heading, ready] of pages) {
    for (const scheme of ["light", "dark"]) {
      for (const [sizeName, size] of Object.entries(sizes)) {
        const page = await open(kelp, path, { scheme, size });
        await page.getByRole("heading", { name: heading, exact: true }).waitFor();
        await page.locator("nav [data-testid=status-badge]").filter({ hasText: "Redacting" }).waitFor();
        await page.locator(ready).first().waitFor();
        await page.waitForTimeout(150); // fonts and the last layout pass
        await shot(page, `page-${name}-${scheme}-${sizeName}`);
        assert.deepEqual(page.errors, [], `${name} ${scheme} ${sizeName}`);
        await page.context().close();
      }
    }
  }
});

// What a person meets when the server says no: a refused placeholder format kept and marked as not
// saved, and the lists the policy fixes, disabled with the padlock.
test("a refused field and locked lists, light and dark, two sizes", async () => {
  const locked = await startKelp({
    settings: { app: { advanced_settings: true } },
    rules: "dictionary: [{term: Example Holdings, type: CLIENT}]\nallowlist: [docs.example.org]\n",
    policy: "lock:\n  rules.dictionary: [{term: Example Holdings, type: CLIENT}]\n  rules.allowlist: [docs.example.org]\n  rules.regex: []\n",
  });
  for (const scheme of ["light", "dark"]) {
    for (const [sizeName, size] of Object.entries(sizes)) {
      const page = await open(locked, "/behavior", { scheme, size });
      const field = page.getByLabel("Placeholder format");
      await field.fill("<<{TYPE}>>");
      await field.press("Enter");
      await page.locator(".format-field").getByText("Not saved").waitFor();
      await field.evaluate((e) => e.scrollIntoView({ block: "center" }));
      await page.waitForTimeout(150); // fonts and the last layout pass
      await shot(page, `not-saved-format-${scheme}-${sizeName}`);
      await page.goto(`${locked.origin}/rules`);
      await page.getByRole("button", { name: "Remove Example Holdings" }).waitFor();
      await page.getByRole("heading", { name: "Custom dictionary" }).evaluate((e) => e.scrollIntoView({ block: "start" }));
      await page.waitForTimeout(150);
      await shot(page, `locked-lists-${scheme}-${sizeName}`);
      assert.deepEqual(page.errors, [], `${scheme} ${sizeName}`);
      await page.context().close();
    }
  }
  await locked.close();
});
