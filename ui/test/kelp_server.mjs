// kelp-headless (KELP_HEADLESS) on temporary folders, and a loopback stand-in provider: what the
// browser tests and the timing scripts share.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const binary = process.env.KELP_HEADLESS;
export const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
// The PDF reader the tests use; kelp-headless takes the one this variable names as installed.
export const pdfium = process.env.KELP_PDFIUM_PATH ?? join(ui, "..", ".deps", "pdfium", "libpdfium.so");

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

export const running = new Set();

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
  // Components this machine may have for other tests are given only where a test asks for them.
  const inherited = { ...process.env };
  delete inherited.KELP_PDFIUM_PATH;
  delete inherited.ORT_DYLIB_PATH;
  const childEnv = {
    ...inherited,
    KELP_CONFIG_DIR: join(root, "config"),
    KELP_DATA_DIR: join(root, "data"),
    KELP_POLICY_FILE: join(root, "no-policy.yaml"),
    HOME: join(root, "home"),
    XDG_DATA_HOME: join(root, "home", ".local", "share"),
    ...extraEnv,
    ...env,
  };
  let child;
  let log = "";
  // Starts the process on the folders and answers the settings address it prints.
  const launch = () => {
    child = spawn(binary, [], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
    child.stderr.on("data", (d) => (log = (log + d).slice(-20_000)));
    const started = child;
    return new Promise((resolve, reject) => {
      let out = "";
      const timer = setTimeout(() => reject(new Error(`no settings address:\n${out}\n${log}`)), 30_000);
      started.on("exit", (code) => reject(new Error(`kelp-headless exited with ${code}:\n${out}\n${log}`)));
      started.stdout.on("data", (d) => {
        out += d;
        const m = out.match(/^Settings: (\S+)$/m);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
    });
  };
  // Ends the process (SIGINT, then SIGKILL after 5 s); the folders stay.
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((r) => child.once("exit", r));
    child.kill("SIGINT");
    await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGKILL");
      await gone;
    }
  };
  const settingsUrl = await launch();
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
    // Stops the server, as a person quitting it would, and starts it again on the same folders
    // (its settings, ports and token stay); answers once it prints its address again.
    stop,
    async restart() {
      await stop();
      await launch();
    },
    async close() {
      running.delete(kelp);
      await stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
  running.add(kelp);
  return kelp;
}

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
