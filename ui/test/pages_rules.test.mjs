// The Rules page against a running kelp-headless: every change is read back from GET /api/rules.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { rulesWithTerms } from "./fixtures.mjs";
import { open, recordToasts, startKelp, toast, toastShown, until, hasValue } from "./real_env.mjs";

const advanced = { app: { advanced_settings: true } };

describe("Rules", () => {
  test("detector switches, phone regions and ID countries are saved in the user's rules", async () => {
    const kelp = await startKelp();
    const page = await open(kelp, "/rules");
    await page.getByRole("switch", { name: "URLs" }).click();
    await until(() => kelp.rules(), (r) => r.detectors.url.enabled === true, { what: "URLs on" });

    const regions = page.getByLabel("National formats for");
    await regions.fill("us, gb ca,,de");
    await regions.press("Enter");
    await until(() => kelp.rules(), (r) => r.detectors.phone.regions.join() === "US,GB,CA,DE", { what: "regions" });
    await toast(page, "ok", "Phone regions saved").waitFor();

    const countries = page.getByRole("group", { name: "National ID countries" });
    await countries.getByLabel("France").check();
    await until(() => kelp.rules(), (r) => r.detectors.natid.locales.includes("FR"), { what: "FR added" });
    await countries.getByLabel("United States").uncheck();
    const r = await until(() => kelp.rules(), (x) => !x.detectors.natid.locales.includes("US"), { what: "US removed" });
    assert.equal(new Set(r.detectors.natid.locales).size, r.detectors.natid.locales.length, "no duplicates");
    assert.deepEqual(page.errors, []);
    await kelp.close();
  });

  test("phone regions the server refuses stay in the field, marked as not saved", async () => {
    const kelp = await startKelp({ rules: "detectors:\n  phone:\n    enabled: true\n    regions: [US]\n" });
    const page = await open(kelp, "/rules");
    const regions = page.getByLabel("National formats for");
    const options = page.locator(".detector-options", { has: regions });
    await hasValue(regions, "US");
    await regions.fill("US, ZZ");
    await regions.press("Enter");
    await toast(page, "error", 'unknown phone region "ZZ"').waitFor();
    await options.getByText("Not saved").waitFor();
    assert.equal(await regions.inputValue(), "US, ZZ");
    assert.deepEqual((await kelp.rules()).detectors.phone.regions, ["US"]);

    await regions.fill("US, GB");
    await regions.press("Enter");
    await until(() => kelp.rules(), (r) => r.detectors.phone.regions.join() === "US,GB", { what: "regions" });
    await options.getByText("Not saved").waitFor({ state: "detached" });
    await kelp.close();
  });

  test("terms: kind typed into shape, added, removed; 250 terms show 100 and Show more", async () => {
    const kelp = await startKelp({ rules: rulesWithTerms(250) });
    const page = await open(kelp, "/rules");
    const rows = page.locator("table.list tbody tr");
    await page.getByText("Showing 100 of 250").waitFor();
    assert.equal(await rows.count(), 100);
    await page.getByRole("button", { name: "Show more" }).click();
    await until(() => rows.count(), (n) => n === 250, { what: "all rows" });
    assert.equal(await page.getByText("Showing", { exact: false }).count(), 0);

    const search = page.getByLabel("Search terms");
    assert.equal(await search.getAttribute("placeholder"), "Search 250 terms");
    await search.fill("00249");
    await until(() => rows.count(), (n) => n === 1, { what: "one match" });
    await search.fill("no such term");
    await page.getByText("No terms match.").waitFor();
    await search.fill("");

    const form = page.locator("form.add-form").first();
    const type = form.getByLabel("Type");
    for (const [typed, want] of [["client name", "CLIENT_NAME"], ["123abc", "ABC"], ["x".repeat(40), "X".repeat(32)]]) {
      await type.fill(typed);
      await hasValue(type, want);
    }
    await type.fill("vendor");
    await form.getByLabel("Term").fill("  Example Holdings  ");
    await form.getByLabel("Match case").check();
    await form.getByRole("button", { name: "Add term" }).click();
    const added = await until(() => kelp.rules(), (r) => r.dictionary.length === 251, { what: "term added" });
    assert.deepEqual(added.dictionary.at(-1), { term: "Example Holdings", type: "VENDOR", match_case: true });
    await hasValue(form.getByLabel("Term"), "");
    await hasValue(type, "VENDOR", "the type stays");

    await search.fill("Client 00007");
    await page.getByRole("button", { name: "Remove Client 00007" }).click();
    const removed = await until(() => kelp.rules(), (r) => r.dictionary.length === 250, { what: "term removed" });
    assert.ok(!removed.dictionary.some((t) => t.term === "Client 00007"));
    assert.ok(removed.dictionary.some((t) => t.term === "Client 00008"), "only that one");
    await kelp.close();
  });

  test("a .tsv list goes into an empty dictionary without asking; a list that is not UTF-8 changes nothing", async () => {
    const kelp = await startKelp();
    const page = await open(kelp, "/rules");
    const form = page.locator("form.add-form").first();
    await form.getByLabel("Type").fill("PROJECT");
    const chooser = page.locator('input[type=file][aria-label="Import list"]');
    await chooser.setInputFiles({ name: "codes.tsv", mimeType: "text/tab-separated-values", buffer: Buffer.from("Redwood\tCODENAME\nBluefin\n") });
    await toast(page, "ok", "2 terms added").waitFor();
    assert.deepEqual(page.dialogs, [], "an empty dictionary is not asked about");
    const r = await kelp.rules();
    assert.deepEqual(r.dictionary.map((t) => [t.term, t.type]), [["Redwood", "CODENAME"], ["Bluefin", "PROJECT"]]);

    const before = JSON.stringify(r);
    await chooser.setInputFiles({ name: "latin1.txt", mimeType: "text/plain", buffer: Buffer.from([0x43, 0x61, 0x66, 0xe9, 0x0a]) });
    await toast(page, "error", "latin1.txt is not UTF-8 text").waitFor();
    assert.equal(JSON.stringify(await kelp.rules()), before);

    // The type field must hold a kind before a list can come in.
    await form.getByLabel("Type").fill("");
    await chooser.setInputFiles({ name: "more.txt", mimeType: "text/plain", buffer: Buffer.from("Another\n") });
    await toast(page, "error", "Set a valid type first; rows without a type get it.").waitFor();
    assert.equal(JSON.stringify(await kelp.rules()), before);
    await kelp.close();
  });

  test("a 10 MiB rules file is refused with the server's answer and nothing changes", async () => {
    const kelp = await startKelp({ settings: advanced });
    const page = await open(kelp, "/rules");
    await page.getByRole("button", { name: "Import rules file" }).waitFor();
    const before = JSON.stringify(await kelp.rules());
    const big = Buffer.from("dictionary:\n" + "  - {term: Sample, type: CLIENT}\n".repeat(330_000));
    assert.ok(big.length > 10 * 1024 * 1024);
    // From a file on disk: the browser reads it itself, as it would a person's choice.
    const path = join(kelp.root, "big.yaml");
    writeFileSync(path, big);
    await recordToasts(page);
    await page.locator('input[type=file][aria-label="Import rules file"]').setInputFiles(path);
    const seen = await toastShown(page, "error", "413 Payload Too Large");
    assert.equal(seen.length, 1, JSON.stringify(seen));
    assert.equal(JSON.stringify(await kelp.rules()), before);
    assert.equal(page.dialogs.length, 1, "asked replace or add once");
    await kelp.close();
  });

  test("the live regex test: matches listed; a bad pattern's message without the prefix disables Add rule", async () => {
    const kelp = await startKelp({ settings: advanced });
    const page = await open(kelp, "/rules");
    const form = page.locator("form.regex-form");
    await form.getByLabel("Name").fill("Tickets");
    await form.getByLabel("Pattern").fill("\\bTCK-\\d{6}\\b");
    await form.getByLabel("Test text").fill("See TCK-004211 and TCK-000001 for details");
    const line = form.locator(".test-line");
    await line.filter({ hasText: "2 matches: TCK-004211, TCK-000001" }).waitFor();
    await form.getByLabel("Pattern").fill("TCK-(\\d");
    await line.filter({ hasText: /./ }).and(form.locator(".error-line")).waitFor();
    const message = await line.textContent();
    assert.ok(!message.startsWith('regex rule "test"'), message);
    assert.equal(await form.getByRole("button", { name: "Add rule" }).isDisabled(), true);

    await form.getByLabel("Pattern").fill("TCK-\\d+");
    await line.filter({ hasText: "2 matches" }).waitFor();
    await form.getByRole("button", { name: "Add rule" }).click();
    const r = await until(() => kelp.rules(), (x) => x.regex.length === 1, { what: "rule added" });
    assert.deepEqual(r.regex[0], { name: "Tickets", type: "TICKET", pattern: "TCK-\\d+" });
    await hasValue(form.getByLabel("Pattern"), "");
    await page.getByRole("button", { name: "Remove rule Tickets" }).click();
    await until(() => kelp.rules(), (x) => x.regex.length === 0, { what: "rule removed" });
    await kelp.close();
  });

  test("what the policy adds is counted with the lock; the user's own values stay removable", async () => {
    const locked = await startKelp({
      rules: "allowlist: [mine.example]\n",
      files: { "extra-rules.yaml": "allowlist: [a.example, b.example]\ndictionary: [{term: Example Corp, type: CLIENT}]\n" },
      policy: (root) => `extra_rules: ${join(root, "extra-rules.yaml")}\nlock:\n  rules.detectors.email: 'on'\n`,
    });
    const page = await open(locked, "/rules");
    await page.locator(".policy", { hasText: "Plus 2 values from your organisation" }).getByRole("img", { name: "Locked by policy" }).waitFor();
    await page.locator(".policy", { hasText: "Plus 1 term from your organisation" }).waitFor();
    assert.equal(await page.getByRole("switch", { name: "Email addresses" }).isDisabled(), true);
    await page.getByRole("button", { name: "Remove mine.example" }).click();
    await until(() => locked.rules(), (r) => r.allowlist.length === 0, { what: "own value removed" });
    await page.getByLabel("Add a value").fill(" team.example ");
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await until(() => locked.rules(), (r) => r.allowlist.join() === "team.example", { what: "value added" });
    // The field empties with the render after the save, which a loaded machine can delay.
    await until(() => page.getByLabel("Add a value").inputValue(), (v) => v === "", { what: "field emptied" });
    await locked.close();
  });

  test("lists the policy fixes are shown with the lock and offer no change", async () => {
    const kelp = await startKelp({
      settings: advanced,
      rules: "dictionary: [{term: Example Corp, type: CLIENT}]\nregex: [{name: Tickets, type: TICKET, pattern: 'TCK-\\d+'}]\nallowlist: [docs.example.org]\n",
      policy:
        "lock:\n  rules.dictionary: [{term: Example Corp, type: CLIENT}]\n" +
        "  rules.regex: [{name: Tickets, type: TICKET, pattern: 'TCK-\\d+'}]\n  rules.allowlist: [docs.example.org]\n",
    });
    const page = await open(kelp, "/rules");
    const card = (name) => page.locator(".card", { has: page.getByRole("heading", { name, exact: true }) });
    await page.getByRole("button", { name: "Remove Example Corp" }).waitFor();
    const controls = [
      page.getByRole("button", { name: "Import list" }),
      page.getByRole("button", { name: "Remove Example Corp" }),
      card("Custom dictionary").getByLabel("Term"),
      card("Custom dictionary").getByRole("checkbox", { name: "Match case" }),
      page.getByRole("button", { name: "Remove rule Tickets" }),
      card("Custom regex").getByLabel("Name"),
      card("Custom regex").getByLabel("Pattern"),
      page.getByRole("button", { name: "Remove docs.example.org" }),
      page.getByLabel("Add a value"),
      page.getByRole("button", { name: "Add", exact: true }),
    ];
    for (const c of controls) assert.equal(await c.isDisabled(), true, await c.evaluate((e) => e.outerHTML.slice(0, 80)));
    for (const name of ["Custom dictionary", "Custom regex", "Allowlist"])
      assert.equal(await card(name).locator(".card-title").getByRole("img", { name: "Locked by policy" }).count(), 1, name);
    // The built-in detectors are not locked: they stay free.
    assert.equal(await page.getByRole("switch", { name: "Email addresses" }).isDisabled(), false);
    assert.equal(page.requests.filter((r) => r.method === "PUT").length, 0);
    await kelp.close();
  });

  test("name detection: no switch until the model is installed; the download offer instead", async () => {
    const kelp = await startKelp();
    const page = await open(kelp, "/rules");
    await page.getByRole("button", { name: /^Download model \(\d+ MB\)$/ }).waitFor();
    assert.equal(await page.getByRole("switch", { name: "Name detection" }).count(), 0);
    await kelp.close();
  });
});
