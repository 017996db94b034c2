// Client setup and the Test playground against a running kelp-headless: the provider check goes
// through the real gateway to a loopback provider, the playground's tests and PDF reading through
// the admin API.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { makePdf } from "./fixtures.mjs";
import { fakeProvider, open, pdfium, startKelp, until, hasValue } from "./real_env.mjs";

let provider;
before(async () => (provider = await fakeProvider()));
after(() => provider?.close());

describe("Client setup", () => {
  test("addresses, Linux commands, chat-site switches", async () => {
    const kelp = await startKelp();
    const page = await open(kelp, "/setup");
    const anthropic = `http://127.0.0.1:${kelp.port}/anthropic`;
    const endpoints = page.locator("#endpoints");
    await endpoints.locator("code", { hasText: anthropic }).waitFor();
    await endpoints.getByRole("button", { name: "Copy the Anthropic Messages endpoint" }).waitFor();
    const env = page.locator("#env");
    assert.equal(await env.getByRole("button", { name: "macOS and Linux" }).getAttribute("aria-pressed"), "true");
    await env.getByText("To keep them for your user account (use ~/.zshrc for zsh):").waitFor();
    assert.match(await env.locator("pre").nth(1).textContent(), new RegExp(`echo 'export ANTHROPIC_BASE_URL=${anthropic}' >> ~/\\.bashrc`));

    await page.getByRole("switch", { name: "Protect claude.ai" }).click();
    await until(() => kelp.settings(), (s) => s.web.claude_ai === false, { what: "claude.ai off" });
    assert.equal(await page.getByRole("switch", { name: "Protect chatgpt.com" }).getAttribute("aria-checked"), "true");
    await kelp.close();
  });

  test("a Windows browser starts on PowerShell with setx", async () => {
    const kelp = await startKelp();
    const page = await open(kelp, "/setup", { userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/131.0" });
    const env = page.locator("#env");
    await env.getByText("For the current PowerShell window only:").waitFor();
    assert.equal(await env.getByRole("button", { name: "Windows PowerShell" }).getAttribute("aria-pressed"), "true");
    assert.match(await env.locator("pre").nth(1).textContent(), /^setx ANTHROPIC_BASE_URL "http:\/\/127\.0\.0\.1:\d+\/anthropic"/);
    await kelp.close();
  });

  test("verify through the gateway: Working., an empty model sent as null, the key emptied either way", async () => {
    const kelp = await startKelp({ settings: { providers: { anthropic: { upstream: provider.url } } } });
    const page = await open(kelp, "/setup");
    const form = page.locator("#verify form");
    const key = form.getByLabel("API key");
    assert.equal(await key.getAttribute("type"), "password");
    await key.fill("sk-test-0000");
    await form.getByRole("button", { name: "Run test" }).click();
    const result = page.locator("#verify [role=status]");
    await result.filter({ hasText: /^Working\. Request redacted, reply restored\. \(\d+ ms\)$/ }).waitFor();
    const sent = JSON.parse(page.requests.find((r) => r.path === "/api/verify").body);
    assert.deepEqual(sent, { provider: "anthropic", api_key: "sk-test-0000", model: null });
    await hasValue(key, "");
    // The provider saw a placeholder, never the test address.
    assert.ok(provider.seen.length > 0 && provider.seen.every((r) => !/verify-[0-9a-f]+@/.test(r.body)));

    // OpenAI points at the real provider, which this machine cannot reach: a failed check.
    await form.getByLabel("Provider").selectOption("openai");
    assert.equal(await form.getByLabel("Model").getAttribute("placeholder"), "gpt-4o-mini");
    await key.fill("sk-test-1111");
    await form.getByLabel("Model").fill("gpt-test");
    await form.getByRole("button", { name: "Run test" }).click();
    await result.filter({ hasText: /^Not working\./ }).waitFor({ timeout: 20_000 });
    assert.equal(await result.getAttribute("class"), "verify-result bad");
    await hasValue(key, "");
    await kelp.close();
  });

  test("desktop apps: the certificate status line and the capture folder under this system's data directory", async () => {
    const kelp = await startKelp({ settings: { app: { advanced_settings: true } } });
    const page = await open(kelp, "/setup");
    const section = page.locator("#desktop-apps");
    await section.getByText(/Listener (on|off) at/).waitFor();
    assert.match(await section.locator("p", { hasText: "Listener" }).locator("code").textContent(), /^127\.0\.0\.1:\d+$/);
    const folder = await section.locator(".setting-description code").textContent();
    assert.ok(folder.startsWith(kelp.root), folder);
    assert.equal(await section.getByRole("button", { name: "Open", exact: true }).count(), 0, "only the desktop window opens folders");
    await section.getByRole("switch", { name: "Capture traffic" }).click();
    await until(() => kelp.settings(), (s) => s.interception.capture === true, { what: "capture on" });
    await kelp.close();
  });
});

describe("Test playground", () => {
  test("fast typing sends one test after the last key; highlights land after é and an emoji", async () => {
    const kelp = await startKelp({ settings: { app: { advanced_settings: true } } });
    const page = await open(kelp, "/playground");
    await page.locator(".found mark").first().waitFor();
    const tests = () => page.requests.filter((r) => r.path === "/api/rules/test");
    const first = tests().length;
    assert.equal(first, 1, "the sample is tested once");

    // Keystrokes 15 ms apart, typed inside the page so that a busy machine cannot stretch the
    // gaps between them past the debounce.
    const text = "Zoé 🙂 zoe@example.com";
    const timing = await page.evaluate(async (text) => {
      const area = document.querySelector('textarea[aria-label="Your text"]');
      const sent = [];
      new PerformanceObserver((l) => l.getEntries().forEach((e) => e.name.endsWith("/api/rules/test") && sent.push(e.startTime))).observe({ type: "resource" });
      const chars = ["", ...Array.from(text).map((_, i, all) => all.slice(0, i + 1).join(""))];
      let last = 0;
      for (const value of chars) {
        area.value = value;
        area.dispatchEvent(new Event("input", { bubbles: true }));
        last = performance.now();
        await new Promise((r) => setTimeout(r, 15));
      }
      while (!document.querySelector(".found mark")?.textContent.includes("zoe@example.com")) await new Promise((r) => setTimeout(r, 10));
      await new Promise((r) => setTimeout(r, 400));
      return { last, sent };
    }, text);
    assert.equal(tests().length, first + 1, "one test for the whole burst");
    assert.equal(timing.sent.length, 1);
    assert.ok(timing.sent[0] - timing.last >= 240, `sent ${(timing.sent[0] - timing.last).toFixed(0)} ms after the last key`);
    const typed = tests().at(-1);
    assert.deepEqual(JSON.parse(typed.body), { text, rules: null });
    assert.equal(await page.locator(".found").textContent(), "Zoé 🙂 zoe@example.com");
    assert.equal(await page.locator(".found mark").getAttribute("title"), "EMAIL");
    await page.getByText("1 match", { exact: true }).waitFor();
    assert.match(await page.locator("pre.output").first().textContent(), /^Zoé 🙂 \[EMAIL_1\]$/);
    await kelp.close();
  });

  test("a long text draws its view first and ends whole, with nothing left of the text before it", async () => {
    const kelp = await startKelp({ settings: { app: { advanced_settings: true } } });
    const page = await open(kelp, "/playground");
    await page.locator(".found mark").first().waitFor();
    const lines = (who, domain) => Array.from({ length: 800 }, (_, i) => `Line ${i}: a note for ${who}${i}@${domain} today`).join("\n");
    const seen = await page.evaluate(
      async ([first, second]) => {
        const area = document.querySelector('textarea[aria-label="Your text"]');
        const blocks = () => [...document.querySelectorAll(".found .block")];
        const whole = (text) => document.querySelectorAll(".found mark").length === 800 && blocks().map((b) => b.textContent).join("\n") === text;
        const wait = async (ready) => {
          while (!ready()) await new Promise((r) => setTimeout(r, 0));
        };
        area.value = first;
        area.dispatchEvent(new Event("input", { bubbles: true }));
        await wait(() => whole(first));
        area.value = second;
        area.dispatchEvent(new Event("input", { bubbles: true }));
        await wait(() => document.querySelector(".found mark")?.textContent === "bo0@example.org");
        // The first moment the new marks are there: what is in view is drawn, and a block holds
        // nothing (yet) or its text with every address marked, never text drawn for an older answer.
        const inView = blocks().filter((b) => {
          const r = b.getBoundingClientRect();
          return r.bottom > 0 && r.top < innerHeight;
        });
        const atOnce = {
          blocks: blocks().length,
          viewDrawn: inView.length > 0 && inView.every((b) => b.firstChild),
          stale: blocks().filter((b) => b.querySelectorAll("mark").length !== (b.textContent.match(/@/g) ?? []).length || b.textContent.includes("al")).length,
        };
        await wait(() => whole(second));
        return atOnce;
      },
      [lines("al", "example.com"), lines("bo", "example.org")],
    );
    assert.ok(seen.blocks > 10, `${seen.blocks} blocks`);
    assert.deepEqual({ viewDrawn: seen.viewDrawn, stale: seen.stale }, { viewDrawn: true, stale: 0 });
    assert.equal(await page.locator(".found mark").nth(799).getAttribute("title"), "EMAIL");
    await kelp.close();
  });

  test("a PDF read through the tests' PDFium; one the reader refuses shows its message", { skip: !existsSync(pdfium) && "no PDFium for the tests" }, async () => {
    const kelp = await startKelp({ settings: { app: { advanced_settings: true } }, env: { KELP_PDFIUM_PATH: pdfium } });
    const page = await open(kelp, "/playground");
    const chooser = page.locator('input[type=file][aria-label="Open a PDF…"]');
    await chooser.setInputFiles({ name: "invoice.pdf", mimeType: "application/pdf", buffer: makePdf(["Send it to billing@example.org please"]) });
    await page.getByText("invoice.pdf: 1 page read as text. This is what the model gets in place of the file, before redaction.").waitFor();
    assert.match(await page.getByLabel("Your text").inputValue(), /billing@example\.org/);
    assert.equal(await page.getByLabel("Your text").getAttribute("rows"), "12");
    await page.locator(".found mark", { hasText: "billing@example.org" }).waitFor();

    await chooser.setInputFiles({ name: "broken.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4\nnot really a document\n") });
    const error = page.locator(".card").first().getByRole("alert");
    await error.waitFor();
    assert.ok((await error.textContent()).length > 0);
    assert.equal(await page.getByText("invoice.pdf: 1 page", { exact: false }).count(), 0, "the note is cleared");
    assert.match(await page.getByLabel("Your text").inputValue(), /billing@example\.org/, "the text stays");
    await kelp.close();
  });
});
