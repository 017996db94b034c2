// The settings window in a real headless Chromium against the stand-in admin API, for what the
// real server cannot be made to do on demand: a cut status stream, slow refusals, banners of
// failures, a load failure, and IPC mode with a fake bridge put in place before any script runs.
// Everything else runs against kelp-headless itself (real_server.test.mjs, pages_*.test.mjs).
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { statusView } from "./mock_admin.mjs";
import { badge, browser, freshMock, mock, navLinks, open, shot, sizes } from "./browser_env.mjs";

describe("HTTP mode", () => {
  beforeEach(freshMock);

  test("the stream feeds the badge; a cut stream falls back to polling every 2 s", async () => {
    const page = await open("/");
    await badge(page).filter({ hasText: "Redacting" }).waitFor();
    mock.setStatus({ mode: "audit" });
    await badge(page).filter({ hasText: "Audit only" }).waitFor({ timeout: 2000 });

    // A 10 MiB event (a huge extension version) is read whole.
    mock.setStatus({ mode: "off", extension_version: "9".repeat(10 * 1024 * 1024) });
    await badge(page).filter({ hasText: "Off: not redacting" }).waitFor({ timeout: 5000 });
    mock.setStatus({ extension_version: null }, { push: false });

    const polls = () => mock.requests.filter((r) => r.path === "/api/status").map((r) => r.at);
    assert.equal(polls().length, 0, "no polling while the stream is up");
    mock.hooks.refuseStream = true;
    mock.killStreams();
    mock.setStatus({ mode: "redact", running: false }, { push: false });
    await badge(page).filter({ hasText: "Paused" }).waitFor({ timeout: 3000 });
    for (let waited = 0; polls().length < 3 && waited < 10_000; waited += 100) await page.waitForTimeout(100);
    const times = polls();
    assert.ok(times.length >= 3, `polled ${times.length} times`);
    for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] >= 1900, "polls are 2 s apart");
    assert.equal(mock.requests.filter((r) => r.path === "/api/status/stream").length, 1, "the stream is not retried");
    await page.context().close();
  });

  test("two quick changes each restore their own copy after a refusal", async () => {
    // Each refusal is answered when the test lets it go, so what the page shows in between is
    // checked in a known order however slow the machine is.
    const hold = () => {
      let release;
      const promise = new Promise((r) => (release = r));
      return { promise, release };
    };
    const theme = hold();
    const other = hold();
    mock.hooks.patch = (patch) =>
      patch.app?.theme
        ? { until: theme.promise, status: 409, error: "app.theme is locked by the managed policy" }
        : { until: other.promise, status: 400, error: "the settings file could not be written" };
    const page = await open("/general");
    await page.getByRole("group", { name: "Theme" }).waitFor();
    // The page's clock stands still from here: the toasts stay until the test lets time run.
    await page.clock.install();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    // Both in one go, as fast as a person double-clicking through the page.
    await page.evaluate(() => {
      [...document.querySelectorAll('[aria-label="Theme"] button')].find((b) => b.textContent === "Dark").click();
      document.querySelector('[role=switch][aria-label="Advanced settings"]').click();
    });
    const root = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
    const advanced = () => page.getByRole("switch", { name: "Advanced settings" }).getAttribute("aria-checked");
    assert.equal(await root(), "dark");
    assert.equal(await advanced(), "true");
    assert.equal((await navLinks(page)).length, 9);

    other.release();
    await page.getByRole("alert").filter({ hasText: "could not be written" }).waitFor();
    assert.equal(await advanced(), "false");
    assert.equal(await root(), "dark", "the first change is still on its way");
    await shot(page, "toasts-light-wide");

    theme.release();
    await page.getByRole("alert").filter({ hasText: "app.theme is locked" }).waitFor();
    assert.equal(await root(), null);
    assert.equal(await page.getByRole("button", { name: "Dark" }).getAttribute("aria-pressed"), "false");
    assert.deepEqual(await navLinks(page), ["Dashboard", "Rules", "Client setup", "General"]);

    const toasts = page.locator(".toast span");
    await page.getByRole("button", { name: "Dismiss" }).first().click();
    assert.deepEqual(await toasts.allTextContents(), ["app.theme is locked by the managed policy"]);
    await page.clock.runFor(60_000);
    assert.equal(await toasts.count(), 0, "an error toast goes by itself");
    await page.context().close();
  });

  test("banners show in order, and the reopen button asks for the right app", async () => {
    mock.setStatus({
      restart_required: true,
      desktop_unprotected: ["chatgpt"],
      listen_error: "Cannot listen on 127.0.0.1:8787: address in use",
      ner_error: "The name-detection model is not installed.",
      config_error: "config.yaml: line 3: unknown key",
    }, { push: false });
    const page = await open("/");
    const banners = page.locator(".banners > .banner");
    await banners.first().waitFor();
    const texts = await banners.allTextContents();
    assert.equal(texts.length, 5);
    assert.match(texts[0], /^Some changes take effect after the app restarts\.$/);
    assert.match(texts[1], /^ChatGPT is open without Kelp, so what you send from it isn't redacted\./);
    assert.match(texts[2], /^Cannot listen on 127\.0\.0\.1:8787: address in use\. Another program may be using the port/);
    assert.match(texts[3], /^The name-detection model is not installed\. Requests are refused until/);
    assert.match(texts[4], /^The configuration files have an error, so the previous settings are still in use: config\.yaml/);
    assert.deepEqual(
      await banners.evaluateAll((els) => els.map((e) => e.getAttribute("role"))),
      ["status", "alert", "alert", "alert", "alert"],
    );
    await page.getByRole("button", { name: "Reopen through Kelp" }).click();
    await page.waitForFunction(() => !document.querySelector(".banner button")?.disabled);
    assert.ok(mock.requests.some((r) => r.method === "POST" && r.path === "/api/interception/chatgpt/open"));
    await page.getByRole("link", { name: "Rules", exact: true }).last().click();
    await page.locator("h1", { hasText: "Rules" }).waitFor();
    // The listen error sends the person to a field that exists: the gateway port.
    await page.locator(".banner", { hasText: "Cannot listen" }).getByRole("link", { name: "Providers" }).click();
    await page.locator("h1", { hasText: "Providers" }).waitFor();
    assert.equal(await page.getByLabel("Gateway port").inputValue(), "8787");
    await page.context().close();
  });

  test("the listen error's link brings the gateway port into view", async () => {
    mock.setStatus({ listen_error: "Cannot listen on 127.0.0.1:8787: address in use" }, { push: false });
    const page = await open("/", { size: sizes.narrow });
    await page.locator(".banner", { hasText: "Cannot listen" }).getByRole("link", { name: "Providers" }).click();
    await page.locator("h1", { hasText: "Providers" }).waitFor();
    const gateway = page.locator("#gateway");
    await page.waitForFunction(() => {
      const top = document.getElementById("gateway")?.getBoundingClientRect().top;
      return top !== undefined && top >= 0 && top < innerHeight;
    }, null, { timeout: 10_000 });
    assert.ok((await page.evaluate(() => scrollY)) > 0, "the section lies below the first screen");
    assert.equal(await gateway.count(), 1);
    await page.context().close();
  });

  test("a load failure whose body is not JSON shows status and text; Try again recovers", async () => {
    mock.hooks.fail["/api/config"] = { status: 502, statusText: "Bad Gateway", body: "<h1>upstream down</h1>" };
    const page = await open("/");
    const card = page.getByRole("alert").filter({ hasText: "Can't reach the proxy" });
    await card.waitFor();
    assert.match(await card.textContent(), /502 Bad Gateway/);
    await page.getByRole("button", { name: "Try again" }).click();
    await page.locator("h1", { hasText: "Dashboard" }).waitFor();
    await page.context().close();
  });

});

describe("IPC mode", () => {
  // The shell's bridge as the page sees it: present before any script runs, every call recorded,
  // events sent by the test through window.__emit.
  const bridge = (fixtures) => {
    const calls = [];
    const listeners = {};
    window.__calls = calls;
    window.__emit = (event, payload) => (listeners[event] ?? []).forEach((f) => f(payload));
    window.__KELP_IPC__ = {
      invoke(command, args) {
        calls.push([command, args]);
        const f = fixtures[command];
        if (f === undefined) return Promise.reject(`Command ${command} not found`);
        if (f && f.reject !== undefined) return Promise.reject(f.reject);
        if (command === "patch_config") {
          const cfg = fixtures.get_config;
          cfg.settings.behavior = { ...cfg.settings.behavior, ...args.patch.behavior };
          return Promise.resolve(cfg);
        }
        return Promise.resolve(f);
      },
      listen(event, handler) {
        (listeners[event] ??= []).push(handler);
        return Promise.resolve(() => (listeners[event] = listeners[event].filter((h) => h !== handler)));
      },
    };
  };
  let fixtures;
  beforeEach(async () => {
    await freshMock();
    fixtures = {
      get_status: statusView({ version: "9.9.9" }),
      get_config: structuredClone(mock.state.config),
      get_rules: mock.state.rules,
    };
  });

  const openWith = async (f, path = "/") => {
    const context = await browser.newContext({ viewport: sizes.wide });
    await context.addInitScript(bridge, f);
    const page = await context.newPage();
    page.errors = [];
    page.on("pageerror", (e) => page.errors.push(e));
    await page.goto(mock.url + path);
    return page;
  };

  test("the desktop window offers start-up and tray rows; with the icon off, Start hidden is disabled but kept", async () => {
    fixtures.get_config.settings.app = { ...fixtures.get_config.settings.app, show_tray_icon: false, start_hidden: true };
    const page = await openWith(fixtures, "/general");
    const hidden = page.getByRole("switch", { name: "Start hidden" });
    await hidden.waitFor();
    assert.equal(await hidden.isDisabled(), true, "no icon to start in");
    assert.equal(await hidden.getAttribute("aria-checked"), "true", "keeps its saved value");
    assert.equal(await page.getByRole("switch", { name: "Start at login" }).count(), 1);
    assert.equal(await page.getByRole("switch", { name: "Show tray icon" }).count(), 1, "tray, not menu bar, off the Mac");
    assert.equal(await page.getByText("Hide Dock icon").count(), 0);
    await page.getByText("How the app starts, where it lives and how this page looks.").waitFor();
    await page.context().close();
  });

  test("the dashboard comes from get_status; a mode change goes through patch_config; events update it", async () => {
    const page = await openWith(fixtures);
    await page.locator("nav .brand-version", { hasText: "v9.9.9" }).waitFor();
    await page.getByRole("button", { name: "Audit only" }).click();
    await page.waitForFunction(() => window.__calls.some(([c]) => c === "patch_config"));
    const calls = await page.evaluate(() => window.__calls);
    assert.deepEqual(calls.find(([c]) => c === "patch_config"), ["patch_config", { patch: { behavior: { mode: "audit" } } }]);
    assert.deepEqual(calls.slice(0, 3).map(([c]) => c).sort(), ["get_config", "get_rules", "get_status"]);

    await page.evaluate((s) => window.__emit("status", { ...s, running: false }), fixtures.get_status);
    await badge(page).filter({ hasText: "Paused" }).waitFor();
    await page.evaluate(() => window.__emit("config-changed"));
    await page.waitForFunction(() => window.__calls.filter(([c]) => c === "get_config").length === 2);

    assert.deepEqual(mock.requests.filter((r) => r.path.startsWith("/api/")), [], "IPC mode makes no HTTP calls");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("failures from the bridge: a start-up text shows in the card, an object's message in a toast", async () => {
    const page = await openWith({ ...fixtures, get_config: { reject: "The proxy could not start: port in use" } });
    const card = page.getByRole("alert").filter({ hasText: "Can't reach the proxy" });
    await card.waitFor();
    assert.match(await card.textContent(), /The proxy could not start: port in use/);
    assert.equal(await page.locator("form.gate-card").count(), 0, "no token gate inside the desktop window");
    await page.context().close();

    const page2 = await openWith({ ...fixtures, set_running: { reject: { message: "the bridge went away" } } });
    await page2.getByRole("switch", { name: "Proxy running" }).click();
    await page2.getByRole("alert").filter({ hasText: "the bridge went away" }).waitFor();
    await page2.context().close();
  });

  test("saving a file and opening a link go to the shell; a failed link shows a toast", async () => {
    const page = await openWith({ ...fixtures, save_text_file: true, open_link: { reject: "no browser" } });
    await page.locator("h1", { hasText: "Dashboard" }).waitFor();
    const answered = await page.evaluate(async () => {
      const app = await import(document.querySelector('link[rel=modulepreload][href*="/app-"]').href);
      const saved = await app.widgets.save("rules.yaml", "version: 1\n");
      const a = document.createElement("a");
      a.href = "https://example.org/kelp";
      a.addEventListener("click", app.widgets.onExternalLink);
      document.body.append(a);
      const event = new MouseEvent("click", { bubbles: true, cancelable: true });
      a.dispatchEvent(event);
      return { saved, prevented: event.defaultPrevented };
    });
    assert.deepEqual(answered, { saved: true, prevented: true });
    await page.getByRole("alert").filter({ hasText: "Couldn't open https://example.org/kelp: no browser" }).waitFor();
    const calls = await page.evaluate(() => window.__calls.filter(([c]) => ["save_text_file", "open_link"].includes(c)));
    assert.deepEqual(calls, [
      ["save_text_file", { name: "rules.yaml", contents: "version: 1\n" }],
      ["open_link", { url: "https://example.org/kelp" }],
    ]);
    await page.context().close();
  });
});
