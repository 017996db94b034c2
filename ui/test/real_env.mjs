// The window against the real admin API: kelp-headless (KELP_HEADLESS) on temporary directories,
// its settings address opened in headless Chromium. Each test that needs its own settings starts
// its own server; what a page changed is read back through the same API, not only from the screen.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const binary = process.env.KELP_HEADLESS;
export const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
export const shots = process.env.KELP_UI_SCREENSHOTS ?? join(tmpdir(), "kelp-ui-screenshots");
mkdirSync(shots, { recursive: true });
export const sizes = { wide: { width: 1100, height: 760 }, narrow: { width: 820, height: 600 } };

export const freePort = () =>
  new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);
const merge = (a, b) => {
  const out = { ...a };
  for (const [k, v] of Object.entries(b ?? {})) out[k] = isObject(v) && isObject(out[k]) ? merge(out[k], v) : v;
  return out;
};

const running = new Set();

// Starts kelp-headless. `settings` merge into the base settings (JSON is valid YAML, so the file
// is written as JSON); `rules` and `policy` are YAML texts (`policy` may be a function of the
// temporary folder, for files it names); `files` are written into that folder first; `env` adds
// variables.
export async function startKelp({ settings = {}, rules, policy, files = {}, env = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), "kelp-ui-real-"));
  for (const d of ["config", "data", "home"]) mkdirSync(join(root, d));
  const [port, adminPort] = [await freePort(), await freePort()];
  const base = {
    proxy: { port },
    admin: { port: adminPort },
    vault: { key_storage: "file" },
    network: { outbound_proxy: "none" },
  };
  writeFileSync(join(root, "config", "config.yaml"), JSON.stringify(merge(base, settings), null, 1) + "\n");
  if (rules !== undefined) writeFileSync(join(root, "config", "rules.yaml"), rules);
  for (const [name, content] of Object.entries(files)) writeFileSync(join(root, name), content);
  const extraEnv = {};
  if (policy !== undefined) {
    writeFileSync(join(root, "policy.yaml"), typeof policy === "function" ? policy(root) : policy);
    extraEnv.KELP_POLICY_FILE = join(root, "policy.yaml");
  }
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      KELP_CONFIG_DIR: join(root, "config"),
      KELP_DATA_DIR: join(root, "data"),
      KELP_POLICY_FILE: join(root, "no-policy.yaml"),
      HOME: join(root, "home"),
      XDG_DATA_HOME: join(root, "home", ".local", "share"),
      ...extraEnv,
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (d) => (log = (log + d).slice(-20_000)));
  const settingsUrl = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no settings address:\n${out}\n${log}`)), 30_000);
    child.on("exit", (code) => reject(new Error(`kelp-headless exited with ${code}:\n${out}\n${log}`)));
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^Settings: (\S+)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  const url = new URL(settingsUrl);
  const token = url.searchParams.get("token");
  const kelp = {
    root,
    port,
    adminPort,
    token,
    origin: url.origin,
    settingsUrl,
    log: () => log,
    async call(method, path, body, { raw = false, type = "application/json" } = {}) {
      const headers = { authorization: `Bearer ${token}` };
      if (body !== undefined) headers["content-type"] = type;
      const res = await fetch(new URL(path, url.origin), {
        method,
        headers,
        body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
      });
      const text = await res.text();
      if (raw) return { status: res.status, text };
      assert.ok(res.ok, `${method} ${path}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    settings: async () => (await kelp.call("GET", "/api/config")).settings,
    rules: async () => (await kelp.call("GET", "/api/rules")).rules,
    async close() {
      running.delete(kelp);
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.once("exit", r));
        child.kill("SIGINT");
        await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
  running.add(kelp);
  return kelp;
}

export let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.KELP_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox"],
  });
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
export async function until(read, ok, { timeout = 5000, what = "the expected state" } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await read();
    if (ok(last)) return last;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}; last: ${JSON.stringify(last)?.slice(0, 400)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const toast = (page, kind, text) =>
  page.locator(`.toast.${kind}`).filter({ hasText: text }).first();

// A loopback stand-in for a provider's API: answers a chat request with the last word of the
// user's message, as a model asked to repeat it would, in the provider's answer shape.
export async function fakeProvider() {
  const seen = [];
  const server = createHttpServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      seen.push({ path: req.url, body });
      let said = "";
      try {
        const msg = JSON.parse(body).messages?.at(-1)?.content;
        said = String(typeof msg === "string" ? msg : msg?.[0]?.text ?? "").split(" ").at(-1);
      } catch {
        // not JSON: answer empty
      }
      const answer = req.url.includes("chat/completions")
        ? { id: "c1", object: "chat.completion", model: "m", choices: [{ index: 0, message: { role: "assistant", content: said }, finish_reason: "stop" }] }
        : { id: "m1", type: "message", role: "assistant", model: "m", content: [{ type: "text", text: said }], stop_reason: "end_turn", usage: { input_tokens: 1, output_tokens: 1 } };
      const text = JSON.stringify(answer);
      res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
      res.end(text);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, seen, close: () => new Promise((r) => server.close(r)) };
}
