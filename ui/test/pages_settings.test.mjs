// Behavior, General, Providers and Vault against a running kelp-headless: each change is read
// back from GET /api/config, and refused input leaves the settings as they were.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { describe, test } from "node:test";
import { open, pdfium, startKelp, toast, until, hasValue } from "./real_env.mjs";

const advanced = { app: { advanced_settings: true } };
const withReader = existsSync(pdfium) ? { KELP_PDFIUM_PATH: pdfium } : null;

describe("Behavior", () => {
  test("a format without {N} previews a dash; the server's refusal keeps it, marked as not saved", async () => {
    const kelp = await startKelp({ settings: advanced });
    const page = await open(kelp, "/behavior");
    const field = page.getByLabel("Placeholder format");
    const row = page.locator(".format-field");
    const preview = row.locator(".hint .mono");
    assert.equal(await preview.textContent(), "[EMAIL_1]");
    await field.fill("<<{TYPE}>>");
    assert.equal(await preview.textContent(), "—");
    assert.equal(await field.getAttribute("aria-invalid"), "true");
    await field.press("Enter");
    await page.locator(".toast.error").first().waitFor();
    await row.getByText("Not saved").waitFor();
    assert.equal(await field.inputValue(), "<<{TYPE}>>", "what was typed stays to be mended");
    assert.equal((await kelp.settings()).behavior.placeholder_format, "[{TYPE}_{N}]");

    await field.fill("<<{TYPE}-{N}>>");
    await field.press("Enter");
    await toast(page, "ok", "Placeholder format saved").waitFor();
    assert.equal((await kelp.settings()).behavior.placeholder_format, "<<{TYPE}-{N}>>");
    await row.getByText("Not saved").waitFor({ state: "detached" });
    await kelp.close();
  });

  test("a refused note keeps what was typed, marked as not saved, and Save stays offered", async () => {
    const kelp = await startKelp({ settings: { ...advanced, behavior: { explain_placeholders: true } } });
    const page = await open(kelp, "/behavior");
    const note = page.getByLabel("Explanation");
    const card = page.locator(".note-editor");
    // One character more than the server takes: typing stops at the field's limit, a program
    // putting text in does not.
    const long = "Placeholders stand for real values. ".repeat(112).slice(0, 4001);
    await note.evaluate((e, text) => {
      e.value = text;
      e.dispatchEvent(new Event("input", { bubbles: true }));
    }, long);
    await page.getByRole("button", { name: "Save" }).click();
    await toast(page, "error", "behavior.placeholder_explanation is longer than 4000 characters").waitFor();
    await card.getByText("Not saved").waitFor();
    assert.equal(await note.inputValue(), long);
    assert.equal(await page.getByRole("button", { name: "Save" }).isDisabled(), false);
    assert.ok((await kelp.settings()).behavior.placeholder_explanation == null);

    await note.fill("Our own note about {example}.");
    await page.getByRole("button", { name: "Save" }).click();
    await toast(page, "ok", "Explanation saved").waitFor();
    assert.equal((await kelp.settings()).behavior.placeholder_explanation, "Our own note about {example}.");
    await card.getByText("Not saved").waitFor({ state: "detached" });
    await hasValue(note, "Our own note about {example}.");
    await kelp.close();
  });

  test("a note equal to the default saves none; the switches save as they are turned", async () => {
    const kelp = await startKelp({ settings: { ...advanced, behavior: { explain_placeholders: true, placeholder_explanation: "Our own note about {example}." } } });
    const { placeholder_explanation_default: fallback } = await kelp.call("GET", "/api/config");
    const page = await open(kelp, "/behavior");
    const note = page.getByLabel("Explanation");
    await hasValue(note, "Our own note about {example}.");
    await page.getByText("What the model receives").click();
    assert.equal(await page.locator("pre.received").textContent(), "Our own note about [EMAIL_1].");
    await note.fill(fallback);
    await page.getByRole("button", { name: "Save" }).click();
    await toast(page, "ok", "Explanation saved").waitFor();
    const s = await kelp.settings();
    assert.ok(s.behavior.placeholder_explanation == null, `saved ${JSON.stringify(s.behavior.placeholder_explanation)}`);
    assert.equal(await page.getByRole("button", { name: "Reset to default" }).isDisabled(), true);

    await page.getByRole("switch", { name: "Fuzzy restore" }).click();
    await until(() => kelp.settings(), (x) => x.behavior.fuzzy_restore === true, { what: "fuzzy restore on" });
    await page.getByRole("group", { name: "Images, files and unrecognised requests" }).getByRole("button", { name: "Block" }).click();
    await until(() => kelp.settings(), (x) => x.behavior.unsupported_content === "block", { what: "block" });
    await page.getByText("Refuse the request with a clear error to the client.", { exact: false }).waitFor();
    await kelp.close();
  });

  test("without the PDF reader the limits are hidden; with reading off every type is off and disabled", async () => {
    const kelp = await startKelp({ settings: { ...advanced, documents: { enabled: false } } });
    const page = await open(kelp, "/behavior");
    await page.getByRole("button", { name: /^Download PDF reader/ }).waitFor();
    assert.equal(await page.getByLabel("Largest file").count(), 0);
    const types = page.getByRole("switch", { name: /^Read .* files$/ });
    assert.ok((await types.count()) > 3);
    for (const t of await types.all()) {
      assert.equal(await t.getAttribute("aria-checked"), "false");
      assert.equal(await t.isDisabled(), true);
    }
    assert.equal(await page.getByText("Needs the PDF reader, below").count(), 0);
    await page.getByText(/ and \d+ more$/).first().waitFor();

    await page.getByRole("switch", { name: "Read attached documents" }).click();
    await until(() => kelp.settings(), (s) => s.documents.enabled === true, { what: "reading on" });
    await toast(page, "ok", "Document reading on").waitFor();
    await page.getByText("Needs the PDF reader, below").waitFor();
    await page.getByRole("switch", { name: "Read Word files" }).click();
    await until(() => kelp.settings(), (s) => s.documents.types?.docx === false || Object.values(s.documents.types ?? {}).includes(false), { what: "Word off" });
    await kelp.close();
  });

  test("with the reader installed: 0 is refused with the range, 2.6 saves 3", { skip: !withReader && "no PDFium for the tests" }, async () => {
    const kelp = await startKelp({ settings: advanced, env: withReader });
    const page = await open(kelp, "/behavior");
    const largest = page.getByLabel("Largest file");
    await largest.waitFor();
    const before = (await kelp.settings()).documents.max_mb;
    await largest.fill("0");
    await largest.press("Enter");
    await toast(page, "error", "Enter a number from 1 to 1024.").waitFor();
    assert.equal((await kelp.settings()).documents.max_mb, before);
    await hasValue(largest, String(before));
    await largest.fill("2.6");
    await largest.press("Enter");
    await until(() => kelp.settings(), (s) => s.documents.max_mb === 3, { what: "3 MB" });
    await toast(page, "ok", "Limit saved").waitFor();
    await kelp.close();
  });
});

describe("General", () => {
  test("no start-up or tray rows in the browser; recent matches and diagnostics", async () => {
    const kelp = await startKelp({ settings: { app: { show_tray_icon: false, start_hidden: true, show_recent_values: true, recent_values_count: 20 } } });
    const page = await open(kelp, "/general");
    await page.getByRole("switch", { name: "Show recent matches" }).waitFor();
    // kelp-headless neither starts at login nor shows an icon: it offers none of those settings.
    for (const name of ["Start at login", "Start hidden", "Show tray icon", "Show menu bar icon", "Hide Dock icon"])
      assert.equal(await page.getByText(name, { exact: true }).count(), 0, name);
    await page.getByText("What the pages show and how they look.").waitFor();

    const count = page.getByRole("group", { name: "How many recent matches to show" });
    assert.equal(await count.getByRole("button", { name: "20" }).getAttribute("aria-pressed"), "true");
    await count.getByRole("button", { name: "50" }).click();
    await until(() => kelp.settings(), (s) => s.app.recent_values_count === 50, { what: "50 saved as a number" });
    await page.getByRole("switch", { name: "Show recent matches" }).click();
    assert.equal(await count.count(), 0, "hidden at once");
    const s = await until(() => kelp.settings(), (x) => x.app.show_recent_values === false, { what: "recent off" });
    assert.equal(s.app.recent_values_count, 50);

    const download = page.waitForEvent("download");
    await page.getByRole("button", { name: "Export diagnostics" }).click();
    const file = await download;
    assert.equal(file.suggestedFilename(), "kelp-diagnostics.json");
    const text = await (await file.createReadStream()).toArray();
    const body = Buffer.concat(text).toString();
    assert.ok(body.startsWith("{\n  \""), "indented by two spaces");
    JSON.parse(body);
    await kelp.close();
  });

  test("open source entries: a local build has no checksum to copy, nor addresses before publishing", async () => {
    const kelp = await startKelp();
    const components = (await kelp.call("GET", "/api/status")).components;
    assert.ok(components.length > 0);
    const page = await open(kelp, "/general");
    const card = page.locator(".card", { has: page.getByRole("heading", { name: "Open source" }) });
    await card.waitFor();
    for (const c of components) {
      assert.equal(c.url, "", "this build names no package registry");
      await card.locator("dd", { hasText: c.version }).first().waitFor();
      assert.equal(await card.getByRole("button", { name: `Copy the ${c.name} checksum` }).count(), c.checksum ? 1 : 0);
    }
    assert.equal(await card.getByRole("link").count(), 0, "no link to a page that does not exist");
    assert.doesNotMatch(await card.textContent(), /compare the checksums|Source:/);
    await card.getByText("browser extension, not connected yet").waitFor();
    await kelp.close();
  });
});

describe("Providers", () => {
  test("fields save what the rules allow and ignore or refuse the rest", async () => {
    const kelp = await startKelp({ settings: advanced });
    const page = await open(kelp, "/providers");
    const card = page.locator(".card", { has: page.getByRole("heading", { name: "Anthropic", exact: true }) });
    const connect = card.getByLabel("Connect timeout (seconds)");
    const idle = card.getByLabel("Idle timeout while streaming (seconds)");
    const before = (await kelp.settings()).providers.anthropic;
    for (const typed of ["0", "-1"]) {
      await connect.fill(typed);
      await connect.press("Enter");
    }
    await page.waitForTimeout(300);
    assert.equal(await page.locator(".toast").count(), 0, "ignored without a message");
    await hasValue(connect, String(before.connect_timeout_secs));
    assert.deepEqual((await kelp.settings()).providers.anthropic, before);

    await idle.fill("12.6");
    await idle.press("Enter");
    await until(() => kelp.settings(), (s) => s.providers.anthropic.idle_timeout_secs === 13, { what: "13 s" });

    const upstream = card.getByLabel("Upstream base URL");
    await upstream.fill("http://gateway.example.com");
    await upstream.press("Enter");
    const refusal = page.locator(".toast.error").first();
    await refusal.waitFor();
    assert.match(await refusal.textContent(), /http/);
    assert.equal((await kelp.settings()).providers.anthropic.upstream, before.upstream);
    await hasValue(upstream, before.upstream, "the field shows what is in force");

    await page.getByRole("switch", { name: "OpenAI enabled" }).click();
    await until(() => kelp.settings(), (s) => s.providers.openai.enabled === false, { what: "OpenAI off" });
    await kelp.close();
  });

  test("gateway port: 0 and 70000 show the server's answer and change nothing; a good one is saved", async () => {
    const kelp = await startKelp({ settings: advanced });
    const page = await open(kelp, "/providers");
    const port = page.getByLabel("Gateway port");
    await hasValue(port, String(kelp.port));
    for (const typed of ["0", "70000"]) {
      await port.fill(typed);
      await port.press("Enter");
      await page.locator(".toast.error").nth(typed === "0" ? 0 : 1).waitFor();
      assert.equal((await kelp.settings()).proxy.port, kelp.port, typed);
      await hasValue(port, String(kelp.port));
    }
    assert.match(await page.locator(".toast.error").first().textContent(), /proxy\.port/);
    await port.fill(String(kelp.port + 1));
    await port.press("Enter");
    await until(() => kelp.settings(), (s) => s.proxy.port === kelp.port + 1, { what: "new port" });
    await kelp.close();
  });

  test("network: Custom shows the proxy URL row, No proxy hides it and keeps the URL; an emptied CA saves null", async () => {
    const kelp = await startKelp({ settings: { ...advanced, network: { extra_ca_file: "/etc/ssl/certs/ca-certificates.crt" } } });
    const page = await open(kelp, "/providers");
    const outbound = page.getByLabel("Outbound proxy");
    await outbound.selectOption("custom");
    const url = page.getByLabel("Proxy URL");
    await url.waitFor();
    // Custom without an address would be refused: nothing is sent until the address is.
    await page.waitForTimeout(200);
    assert.equal(page.requests.filter((r) => r.method === "PATCH").length, 0);
    await url.fill("http://proxy.example.com:3128");
    await url.press("Enter");
    await until(
      () => kelp.settings(),
      (s) => s.network.proxy_url === "http://proxy.example.com:3128" && s.network.outbound_proxy === "custom",
      { what: "custom proxy with its URL" },
    );
    await outbound.selectOption("none");
    // The row goes with the next render, which a loaded machine can delay.
    await url.waitFor({ state: "detached" });
    const s = await until(() => kelp.settings(), (x) => x.network.outbound_proxy === "none", { what: "no proxy" });
    assert.equal(s.network.proxy_url, "http://proxy.example.com:3128");

    const ca = page.getByLabel("Extra CA certificate");
    await ca.fill("");
    await ca.press("Enter");
    await until(() => kelp.settings(), (x) => x.network.extra_ca_file == null, { what: "CA removed" });
    assert.equal(await page.getByRole("button", { name: "Choose file" }).count(), 0, "only the desktop window picks files");
    await kelp.close();
  });
});

describe("Vault and privacy", () => {
  test("key place, a saved 14-day lifetime as a fifth option, 60 days of retention selecting nothing", async () => {
    const kelp = await startKelp({ settings: { vault: { ttl_days: 14 }, logging: { activity_retention_days: 60 } } });
    const page = await open(kelp, "/vault");
    await page.getByText("Values are encrypted, and the key lives in a key file on this computer.").waitFor();
    const ttl = page.getByLabel("Keep entries for");
    assert.deepEqual(await ttl.locator("option").allTextContents(), ["1 day", "7 days", "14 days", "30 days", "90 days"]);
    await hasValue(ttl, "14");
    const retention = page.getByLabel("Keep activity for");
    assert.equal(await retention.evaluate((s) => s.selectedIndex), -1);
    await page.getByText("0 entries. Placeholders in older conversations can no longer be restored.").waitFor();

    await ttl.selectOption("30");
    await until(() => kelp.settings(), (s) => s.vault.ttl_days === 30, { what: "30 days" });
    await retention.selectOption("365");
    await until(() => kelp.settings(), (s) => s.logging.activity_retention_days === 365, { what: "365 days" });
    await page.getByRole("group", { name: "Placeholder scope" }).getByRole("button", { name: "Per conversation" }).click();
    await until(() => kelp.settings(), (s) => s.vault.scope === "conversation", { what: "scope" });
    await page.getByText("Each conversation gets its own placeholders.", { exact: false }).waitFor();

    await page.getByLabel("Key storage").selectOption("keychain");
    await until(() => kelp.settings(), (s) => s.vault.key_storage === "keychain", { what: "keychain" });
    await page.getByText("and the key lives in your system keychain.", { exact: false }).waitFor();

    // The count after clearing is read separately; that read failing is no failure of the clear.
    await page.route("**/api/status", (route) => route.abort());
    await page.getByRole("button", { name: "Clear vault" }).click();
    await toast(page, "ok", "Vault cleared").waitFor();
    assert.equal(await page.locator(".toast.error").count(), 0);
    assert.deepEqual(page.dialogs, ["Clear the vault?\n\nPlaceholders in earlier conversations can no longer be restored. This cannot be undone."]);
    await kelp.close();
  });
});
