// Dashboard and Activity against a running kelp-headless, with a loopback provider behind the
// gateway so that real requests land in the counters and the activity log.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { fakeProvider, open, sizes, startKelp, until } from "./real_env.mjs";

let provider;
before(async () => (provider = await fakeProvider()));
after(() => provider?.close());

// One chat request through the gateway's Anthropic or OpenAI route, as an API client sends it.
async function sendThrough(kelp, route = "anthropic") {
  const anthropic = route === "anthropic";
  const res = await fetch(`http://127.0.0.1:${kelp.port}${anthropic ? "/anthropic/v1/messages" : "/openai/v1/chat/completions"}`, {
    method: "POST",
    headers: { "content-type": "application/json", ...(anthropic ? { "x-api-key": "k", "anthropic-version": "2023-06-01" } : { authorization: "Bearer k" }) },
    body: JSON.stringify({ model: "m", max_tokens: 8, messages: [{ role: "user", content: "Write to jane.doe@example.com" }] }),
  });
  assert.equal(res.status, 200, await res.text());
}

const upstreams = () => ({ providers: { anthropic: { upstream: provider.url }, openai: { upstream: provider.url } } });

describe("Dashboard", () => {
  test("audit mode: chosen on the page, saved, and worded as found rather than redacted", async () => {
    const kelp = await startKelp();
    const page = await open(kelp, "/");
    const mode = page.getByRole("group", { name: "Mode" });
    await mode.getByRole("button", { name: "Audit only" }).click();
    await until(() => kelp.settings(), (s) => s.behavior.mode === "audit", { what: "audit mode saved" });
    await page.getByText("Values found", { exact: true }).waitFor();
    await page.getByRole("heading", { name: "Matches by type, today" }).waitFor();
    await page.getByText("Nothing found yet today.").waitFor();
    await page.locator(".note", { hasText: "Traffic is sent unchanged." }).waitFor();
    assert.equal(await mode.getAttribute("title"), "Traffic is sent unchanged. Matches are only counted, and listed under Recent matches if that is on in General, so you can trial rules on real work.");
    assert.deepEqual(page.errors, []);
    await kelp.close();
  });

  test("a locked mode is disabled with the lock icon, and pausing still works", async () => {
    const kelp = await startKelp({ policy: "lock:\n  behavior.mode: redact\n" });
    const page = await open(kelp, "/");
    const mode = page.getByRole("group", { name: "Mode" });
    await mode.waitFor();
    for (const b of await mode.getByRole("button").all()) assert.equal(await b.isDisabled(), true);
    await page.locator(".head-controls").getByRole("img", { name: "Locked by policy" }).waitFor();
    await page.getByRole("switch", { name: "Proxy running" }).click();
    await until(() => kelp.call("GET", "/api/status"), (s) => s.running === false, { what: "paused" });
    await page.locator("nav [data-testid=status-badge]").filter({ hasText: "Paused" }).waitFor();
    await kelp.close();
  });

  test("recent matches: no call and no card while off; listed with their placeholders when on", async () => {
    const kelp = await startKelp({ settings: upstreams() });
    const off = await open(kelp, "/");
    await off.getByText("No requests yet.", { exact: false }).waitFor();
    await off.waitForTimeout(300);
    assert.equal(off.requests.filter((r) => r.path === "/api/recent-matches").length, 0);
    assert.equal(await off.getByRole("heading", { name: "Recent matches" }).count(), 0);
    await off.context().close();

    await kelp.call("PATCH", "/api/config", { app: { show_recent_values: true } });
    await sendThrough(kelp);
    const on = await open(kelp, "/");
    const card = on.locator(".card", { has: on.getByRole("heading", { name: "Recent matches" }) });
    await card.locator("td", { hasText: "jane.doe@example.com" }).waitFor();
    assert.equal(await card.locator("td.mono", { hasText: "EMAIL" }).count(), 1);
    assert.equal(await card.locator("span.mono", { hasText: "[EMAIL_1]" }).count(), 1);
    await kelp.close();
  });

  test("channel cards: counts in words, both chat sites off, and the API port", async () => {
    const kelp = await startKelp({ settings: { ...upstreams(), web: { claude_ai: false, chatgpt_com: false } } });
    await sendThrough(kelp);
    const page = await open(kelp, "/");
    const api = page.getByRole("link", { name: /^API endpoints: / });
    await api.filter({ hasText: "1 request today" }).waitFor();
    assert.match(await api.textContent(), new RegExp(`Anthropic · OpenAI on :${kelp.port}`));
    assert.equal(await api.getAttribute("href"), "/setup#endpoints");
    const ext = page.getByRole("link", { name: "Browser extension: Turned off for both sites. Open in Client setup" });
    assert.match(await ext.textContent(), /No sites turned on.*Set up →/);
    const desktop = page.getByRole("link", { name: /^Desktop apps: / });
    assert.match(await desktop.textContent(), /Set up →/);
    // The latest request is in the table under the cards.
    await page.locator("table.activity td", { hasText: "1 EMAIL" }).waitFor();
    await kelp.close();
  });
});

describe("links between pages", () => {
  // Where an element stands in the window: its top between the window's top and bottom.
  const inView = (locator) =>
    locator.evaluate((e) => {
      const top = e.getBoundingClientRect().top;
      return top >= 0 && top < innerHeight;
    });
  const scrolled = (page) => page.evaluate(() => scrollY);

  test("a card's link brings its section into view; another page starts at the top", async () => {
    const kelp = await startKelp();
    const page = await open(kelp, "/", { size: sizes.narrow });
    await page.getByRole("link", { name: /^Browser extension: / }).click();
    await until(() => inView(page.locator("#websites")), (v) => v, { what: "the websites section in view" });
    assert.ok((await scrolled(page)) > 0, "the section lies below the first screen");

    await page.context().close();

    // Beside the content, the navigation stays in view however far the page is scrolled. The
    // Rules page was seen before, so its code is at hand and it is drawn at once.
    const wide = await open(kelp, "/rules", { size: sizes.wide });
    const nav = wide.getByRole("navigation", { name: "Settings sections" });
    await wide.getByRole("heading", { name: "Allowlist" }).waitFor();
    await nav.getByRole("link", { name: "Client setup" }).click();
    await wide.locator("#verify").waitFor();
    await wide.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
    assert.ok((await scrolled(wide)) > 300);
    await nav.getByRole("link", { name: "Rules" }).click();
    await wide.getByRole("heading", { name: "Allowlist" }).waitFor();
    assert.ok(await wide.evaluate(() => document.documentElement.scrollHeight > innerHeight + 300), "a page that could stay scrolled");
    assert.equal(await scrolled(wide), 0);
    await kelp.close();
  });
});

describe("Activity", () => {
  test("filters ask the server; the export asks for 10,000 rows and saves kelp-activity.csv", async () => {
    const kelp = await startKelp({ settings: { ...upstreams(), app: { advanced_settings: true }, logging: { activity_retention_days: 90 } } });
    await sendThrough(kelp, "anthropic");
    await sendThrough(kelp, "openai");
    const page = await open(kelp, "/activity");
    await page.getByText("Kept for 90 days.", { exact: false }).waitFor();
    const rows = page.locator("table.activity tbody tr");
    await until(() => rows.count(), (n) => n === 2, { what: "two rows" });

    await page.getByLabel("Provider").selectOption({ label: "OpenAI" });
    await until(() => rows.count(), (n) => n === 1, { what: "one OpenAI row" });
    const asked = page.requests.filter((r) => r.path === "/api/activity").at(-1);
    assert.equal(asked.query, "?provider=openai&limit=500");
    assert.match(await rows.first().textContent(), /API · OpenAI Chat/);

    const download = page.waitForEvent("download");
    await page.getByRole("button", { name: "Export CSV" }).click();
    const file = await download;
    assert.equal(file.suggestedFilename(), "kelp-activity.csv");
    assert.equal(page.requests.filter((r) => r.path === "/api/activity.csv").at(-1).query, "?provider=openai&limit=10000");

    await page.getByLabel("Result").selectOption({ label: "Blocked" });
    await page.getByText("No requests match.").waitFor();
    assert.equal(page.requests.filter((r) => r.path === "/api/activity").at(-1).query, "?provider=openai&outcome=blocked&limit=500");
    await kelp.close();
  });
  test("a filter chosen while a long list is still being drawn ends with exactly its rows", async () => {
    const kelp = await startKelp({ settings: { ...upstreams(), app: { advanced_settings: true } } });
    for (let i = 0; i < 90; i++) await sendThrough(kelp, i % 3 ? "anthropic" : "openai");
    const page = await open(kelp, "/", { size: sizes.narrow });
    await page.locator('nav a[href="/activity"]').waitFor();
    const vias = () => page.locator("table.activity tbody tr td.via").allTextContents();
    // The filter is chosen in the same turn as the first rows show, while most are still to come.
    const first = await page.evaluate(async () => {
      document.querySelector('nav a[href="/activity"]').click();
      const rows = () => (document.querySelector("main h1")?.textContent === "Activity" ? document.querySelectorAll("table.activity tbody tr td.via").length : 0);
      while (rows() === 0) await new Promise((r) => setTimeout(r, 0));
      const shown = rows();
      const select = document.querySelector('select[aria-label="Provider"]');
      select.value = "openai";
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return shown;
    });
    assert.equal((await kelp.call("GET", "/api/activity?provider=openai&limit=500")).length, 30);
    await until(vias, (v) => v.length === 30 && v.every((t) => /OpenAI/.test(t)), { what: "the 30 OpenAI rows" });
    assert.ok(first < 90, `${first} rows drawn with the list`);
    // Nothing more arrives later, from this list or the one before it.
    await page.waitForTimeout(300);
    assert.equal((await vias()).length, 30);
    await page.getByLabel("Provider").selectOption({ label: "All providers" });
    await until(vias, (v) => v.length === 90, { what: "all 90 rows" });
    await kelp.close();
  });
});
