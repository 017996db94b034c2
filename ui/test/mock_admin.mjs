// A stand-in for the admin HTTP API of kelp-headless, for the browser tests: it serves the built
// front-end (every other path answers index.html, as the real server does for history routing)
// and the routes the window's shell uses, with the same answer shapes, the bearer-token check
// (401) and the status event stream. Tests change its state and hooks directly.
import { createServer } from "node:http";
import { readFileSync, existsSync } from "node:fs";
import { join, normalize } from "node:path";

export const TOKEN = "4f".repeat(32);

export function statusView(over = {}) {
  return {
    version: "0.1.34",
    components: [
      { name: "kelp-engine", version: "0.2.1", checksum: null, url: "https://registry.example/kelp-engine/0.2.1" },
      { name: "kelp-vault", version: "0.2.1", checksum: null, url: "https://registry.example/kelp-vault/0.2.1" },
    ],
    running: true,
    mode: "redact",
    day: 20_439,
    requests_today: 1234,
    channels: {
      extension: { requests_today: 10, last_seen_ms: null },
      desktop: { requests_today: 0, last_seen_ms: null },
      api: { requests_today: 1224, last_seen_ms: null },
    },
    redacted_today: 56,
    redacted_by_kind_today: { CARD: 5, EMAIL: 51 },
    blocked_today: 2,
    warned_today: 0,
    errors_today: 1,
    added_latency_median_ms: 4.2,
    added_latency_p95_ms: 11.5,
    unknown_placeholders: 0,
    unknown_events: 0,
    last_error: null,
    config_error: null,
    listen_error: null,
    ner_error: null,
    restart_required: false,
    desktop_unprotected: [],
    extension_version: null,
    endpoints: { anthropic: "http://127.0.0.1:8787/anthropic", openai: "http://127.0.0.1:8787/openai/v1" },
    vault: { entries: 12, oldest_created_at: null, persistent: true },
    ...over,
  };
}

export function settings() {
  return {
    version: 1,
    proxy: { listen: "127.0.0.1", port: 8787, allow_non_loopback: false, max_body_mb: 32 },
    admin: { port: 8788 },
    behavior: { mode: "redact", fail_closed: true, unsupported_content: "warn", placeholder_format: "[{TYPE}_{N}]" },
    documents: { enabled: true, max_mb: 25, max_pages: 100, timeout_secs: 15, types: {} },
    providers: {
      anthropic: { enabled: true, upstream: "https://api.anthropic.com" },
      openai: { enabled: true, upstream: "https://api.openai.com" },
    },
    network: { outbound_proxy: "system", proxy_url: null, extra_ca_file: null },
    vault: { scope: "profile", ttl_days: 7, ram_only: false, key_storage: "keychain", key_file: null },
    logging: { level: "counts", activity_retention_days: 30 },
    app: {
      start_at_login: true,
      start_hidden: true,
      show_tray_icon: true,
      hide_dock_icon: false,
      theme: "system",
      advanced_settings: false,
      show_recent_values: false,
      recent_values_count: 10,
    },
    interception: { enabled: false, port: 8789, hosts: ["claude.ai"], capture: false, apps: [] },
    web: { claude_ai: true, chatgpt_com: true },
  };
}

export function certStatus() {
  return {
    supported: true, installed: true, trusted: true, enabled: true, port: 8789,
    common_name: "Kelp Local CA", message: "The certificate is trusted.", capture: false, capture_dir: "/tmp/captures",
  };
}

const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);
function mergePatch(target, patch) {
  if (!isObject(patch)) return patch;
  const out = isObject(target) ? { ...target } : {};
  for (const [k, v] of Object.entries(patch)) {
    if (v === null) delete out[k];
    else out[k] = mergePatch(out[k], v);
  }
  return out;
}
const leafPaths = (v, prefix = "") =>
  isObject(v) ? Object.entries(v).flatMap(([k, x]) => leafPaths(x, prefix ? `${prefix}.${k}` : k)) : [prefix];
const lockedBy = (locked, path) => locked.some((l) => l === path || path.startsWith(l + "."));

export async function startMockAdmin({ dist, token = TOKEN } = {}) {
  const manifest = JSON.parse(readFileSync(join(dist, "manifest.json"), "utf8"));
  const state = {
    status: statusView(),
    config: { settings: settings(), locked: [], placeholder_explanation_default: "Placeholders such as [EMAIL_1] stand for real values." },
    rules: { rules: { version: 1, dictionary: [] }, effective: { version: 1, dictionary: [] }, locked: [] },
  };
  const hooks = {
    patch: null, // (patch) => ({ until, status, error }) | undefined; `until`: a promise the answer waits for
    fail: {}, // path -> { status, statusText, body, type }: answered once
    refuseStream: false, // answer the stream with 503, as a server without it would
  };
  const requests = [];
  const streams = new Set();
  const sockets = new Set();

  const json = (res, status, body) => {
    const text = JSON.stringify(body);
    res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
    res.end(text);
  };
  const readBody = (req) =>
    new Promise((resolve) => {
      const parts = [];
      req.on("data", (c) => parts.push(c));
      req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
    });

  const serveFile = (res, name, head) => {
    const entry = manifest.files[name];
    const headers = {
      "content-type": entry.type,
      "content-length": entry.bytes,
      "content-security-policy": manifest.csp,
      "referrer-policy": "no-referrer",
      "cache-control": entry.immutable ? "public, max-age=31536000, immutable" : "no-cache",
    };
    res.writeHead(200, headers);
    res.end(head ? undefined : readFileSync(join(dist, name)));
  };

  async function api(req, res, path) {
    const auth = req.headers.authorization ?? "";
    if (auth !== `Bearer ${token}`) return json(res, 401, { error: "missing or wrong admin token" });
    const route = `${req.method} ${path}`;
    switch (route) {
      case "GET /api/status":
        return json(res, 200, state.status);
      case "GET /api/status/stream": {
        if (hooks.refuseStream) return json(res, 503, { error: "no stream here" });
        res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
        res.write(`data: ${JSON.stringify(state.status)}\n\n`);
        streams.add(res);
        res.on("close", () => streams.delete(res));
        return;
      }
      case "GET /api/config":
        return json(res, 200, state.config);
      case "PATCH /api/config": {
        const patch = JSON.parse(await readBody(req));
        const hook = hooks.patch?.(patch);
        if (hook?.until) await hook.until;
        if (hook?.status) return json(res, hook.status, { error: hook.error });
        const locked = leafPaths(patch).find((p) => lockedBy(state.config.locked, p));
        if (locked) return json(res, 409, { error: `${locked} is locked by the managed policy` });
        state.config = { ...state.config, settings: mergePatch(state.config.settings, patch) };
        return json(res, 200, state.config);
      }
      case "GET /api/rules":
        return json(res, 200, state.rules);
      case "POST /api/running": {
        const body = JSON.parse(await readBody(req));
        if (typeof body?.running !== "boolean") return json(res, 400, { error: 'expected {"running": true|false}' });
        setStatus({ running: body.running });
        return json(res, 200, state.status);
      }
      case "GET /api/interception":
      case "POST /api/interception/open":
      case "POST /api/interception/chatgpt/open":
        return json(res, 200, certStatus());
      default:
        res.writeHead(404, { "content-type": "text/plain; charset=utf-8" });
        return res.end("not in the mock");
    }
  }

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    const path = url.pathname;
    requests.push({ method: req.method, path, search: url.search, auth: req.headers.authorization ?? null, at: Date.now() });
    const fail = hooks.fail[path];
    if (fail) {
      delete hooks.fail[path];
      res.writeHead(fail.status, fail.statusText ?? "", { "content-type": fail.type ?? "text/html" });
      return res.end(fail.body ?? "");
    }
    if (path.startsWith("/api/")) return api(req, res, path);
    const name = normalize(path.slice(1));
    if (name && Object.hasOwn(manifest.files, name) && existsSync(join(dist, name))) return serveFile(res, name, req.method === "HEAD");
    if (req.method === "GET" || req.method === "HEAD") return serveFile(res, "index.html", req.method === "HEAD");
    res.writeHead(404).end();
  });
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;

  function publish(raw) {
    for (const res of streams) res.write(raw ?? `data: ${JSON.stringify(state.status)}\n\n`);
  }
  function setStatus(over, { push = true } = {}) {
    state.status = { ...state.status, ...over };
    if (push) publish();
  }

  return {
    url: `http://127.0.0.1:${port}`,
    token,
    state,
    hooks,
    requests,
    setStatus,
    publish,
    streamCount: () => streams.size,
    // Cuts every open stream, as a server restart would.
    killStreams() {
      for (const res of streams) res.destroy();
      streams.clear();
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}
