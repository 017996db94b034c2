// Screenshots of what a person sees, kept with the build output: the shell, the token gate (also
// after a refused token), the error card, each banner and the notice of a proxy out of reach, light
// and dark, at the window's default size and a small one.
import { beforeEach, describe, test } from "node:test";
import { statusView } from "./mock_admin.mjs";
import { freshMock, mock, open, screenshotsOf, shot, sizes } from "./browser_env.mjs";

describe("screenshots", () => {
  beforeEach(freshMock);

  test("shell, gate, error card, each banner, light and dark, two sizes", async () => {
    await screenshotsOf("shell", "/", null, (p) => p.locator("nav .brand-version").waitFor());
    await screenshotsOf("gate", "/", { token: false }, (p) => p.locator("form.gate-card").waitFor());
    // The error card: every context loads once, so the failure is armed again for each.
    for (const scheme of ["light", "dark"]) {
      for (const [sizeName, size] of Object.entries(sizes)) {
        mock.hooks.fail["/api/config"] = { status: 502, statusText: "Bad Gateway", body: "" };
        const page = await open("/", { scheme, size });
        await page.locator(".error-card").waitFor();
        await shot(page, `error-card-${scheme}-${sizeName}`);
        await page.context().close();
      }
    }
    const banners = {
      restart: { restart_required: true },
      unprotected: { desktop_unprotected: ["claude"] },
      listen: { listen_error: "Cannot listen on 127.0.0.1:8787: address in use" },
      ner: { ner_error: "The name-detection model is not installed." },
      config: { config_error: "config.yaml: line 3: unknown key `prxy`" },
    };
    const clean = statusView();
    for (const [name, over] of Object.entries(banners)) {
      mock.state.status = { ...clean, ...over };
      await screenshotsOf(`banner-${name}`, "/", null, (p) => p.locator(".banner").first().waitFor());
    }
    mock.state.status = clean;
  });

  test("the proxy out of reach, and a refused token", async () => {
    // Every status read fails from the moment the stream is cut, so the notice stays for the shot.
    await screenshotsOf("unreachable", "/", null, async (p) => {
      await p.locator("nav .brand-version").waitFor();
      await p.route("**/api/status", (route) => route.abort());
      await p.route("**/api/status/stream", (route) => route.abort());
      mock.killStreams();
      await p.locator("[data-testid=unreachable]").waitFor();
    });
    await screenshotsOf("gate-refused", `/?token=${"0".repeat(64)}`, { token: false }, (p) =>
      p.locator("form.gate-card [role=alert]").waitFor(),
    );
  });

  test("controls a policy locks: disabled, with the padlock", async () => {
    mock.state.config.locked = ["app.theme", "app.start_at_login", "behavior.mode"];
    for (const [path, name] of [["/general", "general"], ["/", "dashboard"]]) {
      for (const scheme of ["light", "dark"]) {
        const page = await open(path, { scheme });
        await page.getByRole("img", { name: "Locked by policy" }).first().waitFor();
        await shot(page, `locked-${name}-${scheme}-wide`);
        await page.context().close();
      }
    }
  });
});
