import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";
import { load } from "./load.mjs";

const api = await load("api/backend.ts");
const token = await load("api/token.ts");

// A fetch that records each request and answers from a table of (method path) → answer.
function fakeFetch(answers) {
  const seen = [];
  globalThis.fetch = async (url, init = {}) => {
    seen.push({ url, method: init.method ?? "GET", headers: init.headers ?? {}, body: init.body, cache: init.cache });
    const a = answers[`${init.method ?? "GET"} ${url}`] ?? { status: 200, body: "{}" };
    return new Response(a.status === 204 ? null : a.body, { status: a.status, statusText: a.statusText ?? "", headers: a.headers });
  };
  return seen;
}

afterEach(() => {
  delete globalThis.__KELP_IPC__;
  delete globalThis.fetch;
});

describe("mode", () => {
  test("HTTP without a bridge, even without a window; IPC when the bridge is there", () => {
    assert.equal(typeof window, "undefined");
    assert.equal(api.mode(), "http");
    globalThis.__KELP_IPC__ = { invoke: async () => null, listen: async () => () => {} };
    assert.equal(api.mode(), "ipc");
    assert.equal(api.createBackend().mode, "ipc");
  });
});

describe("HTTP requests", () => {
  test("each operation's method, address, headers and body", async () => {
    const seen = fakeFetch({
      "POST /api/vault/clear": { status: 204 },
      "GET /api/rules/export": { status: 200, body: "version: 1\n" },
    });
    token.storeToken("");
    const b = api.createBackend();
    await b.status();
    await b.patchConfig({ behavior: { mode: "audit" } });
    await b.importRules("dictionary: []\n", true);
    await b.importRules("x", false);
    await b.activity({ provider: undefined, outcome: "", limit: 500 });
    await b.activityCsv({});
    await b.setRunning(false);
    assert.equal(await b.clearVault(), undefined);
    assert.equal(await b.exportRules(), "version: 1\n");
    await b.nerRemove();
    await b.interceptionNormalChatgpt();
    const rows = seen.map((r) => [r.method, r.url, r.headers["content-type"] ?? null, r.body ?? null]);
    assert.deepEqual(rows, [
      ["GET", "/api/status", null, null],
      ["PATCH", "/api/config", "application/json", '{"behavior":{"mode":"audit"}}'],
      ["POST", "/api/rules/import?replace=true", "text/plain", "dictionary: []\n"],
      ["POST", "/api/rules/import", "text/plain", "x"],
      ["GET", "/api/activity?limit=500", null, null],
      ["GET", "/api/activity.csv", null, null],
      ["POST", "/api/running", "application/json", '{"running":false}'],
      ["POST", "/api/vault/clear", null, null],
      ["GET", "/api/rules/export", null, null],
      ["DELETE", "/api/ner", null, null],
      ["POST", "/api/interception/chatgpt/normal", null, null],
    ]);
    // An empty token still sends the scheme, so the server answers 401 and the gate shows.
    assert.ok(seen.every((r) => r.headers.authorization === "Bearer "));
    assert.ok(seen.every((r) => r.cache === "no-store"));
  });

  test("failures carry the server's text or the status line, and the status", async () => {
    fakeFetch({
      "PATCH /api/config": { status: 409, statusText: "Conflict", body: '{"error":"behavior.mode is locked by the managed policy"}' },
      "GET /api/config": { status: 502, statusText: "Bad Gateway", body: "<html>" },
      "GET /api/rules": { status: 200, body: "not json" },
    });
    const b = api.createBackend();
    await assert.rejects(b.patchConfig({}), { name: "ApiError", message: "behavior.mode is locked by the managed policy", status: 409 });
    await assert.rejects(b.config(), { message: "502 Bad Gateway", status: 502 });
    await assert.rejects(b.rules(), { name: "ApiError", status: 200 });
    globalThis.fetch = async () => Promise.reject(new TypeError("Failed to fetch"));
    await assert.rejects(b.status(), (e) => e.name === "ApiError" && e.status === undefined && e.message === "Failed to fetch");
  });

  test("a 401 on the status stream reports it and does not poll", async () => {
    const seen = fakeFetch({ "GET /api/status/stream": { status: 401, body: '{"error":"missing or wrong admin token"}' } });
    const b = api.createBackend();
    const errors = [];
    const stop = b.onStatus(() => {}, (e) => errors.push(e.status));
    await new Promise((r) => setTimeout(r, 50));
    stop();
    assert.deepEqual(errors, [401]);
    assert.deepEqual(seen.map((r) => r.url), ["/api/status/stream"]);
  });

  test("a stream that ends switches to polling, which stops on unsubscribe", async () => {
    const seen = fakeFetch({
      "GET /api/status/stream": { status: 200, body: 'data: {"mode":"audit"}\n\n:\n\ndata: {"mode"', headers: { "content-type": "text/event-stream" } },
      "GET /api/status": { status: 200, body: '{"mode":"off"}' },
    });
    const b = api.createBackend();
    const got = [];
    const stop = b.onStatus((s) => got.push(s.mode), () => {});
    await new Promise((r) => setTimeout(r, 50));
    stop();
    await new Promise((r) => setTimeout(r, 30));
    assert.deepEqual(got, ["audit", "off"], "the cut event is dropped; one poll follows at once");
    assert.deepEqual(seen.map((r) => r.url), ["/api/status/stream", "/api/status"]);
  });
});

describe("IPC calls", () => {
  function fakeBridge({ fail = {}, listenDelay = 0 } = {}) {
    const calls = [];
    const listeners = new Map();
    globalThis.__KELP_IPC__ = {
      async invoke(command, args) {
        calls.push([command, args]);
        if (command in fail) throw fail[command];
        return command === "clear_vault" ? null : { answered: command };
      },
      listen(event, handler) {
        const unlisten = () => listeners.delete(event);
        return new Promise((r) =>
          setTimeout(() => {
            listeners.set(event, handler);
            r(unlisten);
          }, listenDelay),
        );
      },
    };
    return { calls, listeners };
  }

  test("commands carry their named arguments", async () => {
    const { calls } = fakeBridge();
    const b = api.createBackend();
    await b.patchConfig({ app: { theme: "dark" } });
    await b.importRules("y", false);
    await b.activityCsv({ limit: 5 });
    await b.setRunning(true);
    assert.equal(await b.clearVault(), undefined);
    await b.docsRead({ name: "a.pdf" });
    await b.interceptionOpenChatgpt();
    assert.deepEqual(calls, [
      ["patch_config", { patch: { app: { theme: "dark" } } }],
      ["import_rules", { yaml: "y", replace: false }],
      ["export_activity_csv", { filter: { limit: 5 } }],
      ["set_running", { running: true }],
      ["clear_vault", {}],
      ["docs_read", { req: { name: "a.pdf" } }],
      ["interception_open_chatgpt", {}],
    ]);
  });

  test("a string or an object with a message becomes the error text, without a status", async () => {
    fakeBridge({ fail: { get_config: "The proxy could not start", get_rules: { message: "bridge gone" } } });
    const b = api.createBackend();
    await assert.rejects(b.config(), (e) => e.message === "The proxy could not start" && e.status === undefined);
    await assert.rejects(b.rules(), { message: "bridge gone" });
  });

  test("a listener registered after unsubscribing is removed at once", async () => {
    const { listeners } = fakeBridge({ listenDelay: 20 });
    const b = api.createBackend();
    const stop = b.onStatus(() => {}, () => {});
    const stopConfig = b.onConfigChanged(() => {});
    stop();
    stopConfig();
    await new Promise((r) => setTimeout(r, 40));
    assert.equal(listeners.size, 0);
  });

  test("a link that cannot open shows a toast through the backend's error callback", async () => {
    fakeBridge({ fail: { open_link: "no browser" } });
    const shown = [];
    const b = api.createBackend({ onError: (m) => shown.push(m) });
    assert.equal(b.openExternal("https://example.org/"), true);
    await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(shown, ["Couldn't open https://example.org/: no browser"]);
    delete globalThis.__KELP_IPC__;
    assert.equal(api.createBackend().openExternal("https://example.org/"), false);
  });
});
