import assert from "node:assert/strict";
import { describe, mock, test } from "node:test";
import { load } from "./load.mjs";

const locks = await load("locks.ts");
const query = await load("api/query.ts");
const sse = await load("api/sse.ts");
const err = await load("api/error.ts");
const fmt = await load("format.ts");
const shown = await load("shown_timer.ts");

describe("policy locks", () => {
  const cases = [
    // locked list, path, locked?
    [["behavior"], "behavior.mode", true], // the whole section is locked
    [["behavior.mode"], "behavior.mode", true],
    [["behavior.mode"], "behavior", true], // a section with anything locked inside counts as locked
    [["behavior.mode"], "behavior.modest", false], // a sibling that merely shares the letters
    [["behavior.mode"], "behavior.mod", false],
    [["behavior.mo"], "behavior.mode", false],
    [["behavior.mode"], "behaviors", false],
    [["rules.detectors.email"], "rules.detectors", true],
    [["app.theme"], "app.advanced_settings", false],
    [[], "behavior", false],
    [null, "behavior.mode", false], // no settings loaded yet: nothing is locked
  ];
  for (const [locked, path, want] of cases) {
    test(`${JSON.stringify(locked)} ${path} → ${want}`, () => assert.equal(locks.isLockedIn(locked, path), want));
  }
});

describe("showing a settings patch before the answer", () => {
  const settings = { behavior: { mode: "redact", fail_closed: true }, interception: { hosts: ["a", "b"], port: 8789 } };
  test("objects merge key by key, leaving siblings in place", () => {
    const merged = locks.mergePatch(settings, { behavior: { mode: "audit" } });
    assert.deepEqual(merged.behavior, { mode: "audit", fail_closed: true });
    assert.equal(settings.behavior.mode, "redact", "the settings it started from are not changed");
  });
  test("arrays are replaced whole, not merged by index", () => {
    const merged = locks.mergePatch(settings, { interception: { hosts: ["c"] } });
    assert.deepEqual(merged.interception, { hosts: ["c"], port: 8789 });
  });
  test("a value that is not an object replaces an object, and the reverse", () => {
    assert.deepEqual(locks.mergePatch({ a: { b: 1 } }, { a: null }), { a: null });
    assert.deepEqual(locks.mergePatch({ a: 5 }, { a: { b: 1 } }), { a: { b: 1 } });
  });
});

describe("activity filter as a query", () => {
  const cases = [
    [{ provider: undefined, outcome: "", limit: 500 }, "?limit=500"],
    [{}, ""],
    [undefined, ""],
    [{ outcome: "", provider: undefined }, ""],
    [{ limit: 20, channel: "api", before_ms: 0 }, "?limit=20&channel=api&before_ms=0"], // key order kept, 0 kept
    [{ provider: "openai", model: "a b&c" }, "?provider=openai&model=a+b%26c"],
    [{ provider: null, limit: 5 }, "?limit=5"],
  ];
  for (const [filter, want] of cases) {
    test(`${JSON.stringify(filter)} → "${want}"`, () => assert.equal(query.filterQuery(filter), want));
  }
});

describe("status event stream reader", () => {
  const feed = (chunks) => {
    const r = new sse.SseReader();
    return chunks.flatMap((p) => r.push(p));
  };
  const cases = [
    ["one event in one chunk", ['data: {"a":1}\n\n'], ['{"a":1}']],
    ["an event split mid-line waits for its blank line", ['data: {"a"', ":1}\n", "\n"], ['{"a":1}']],
    ["split between the two line ends", ["data: 1\n", "\ndata: 2\n\n"], ["1", "2"]],
    ["several data lines join with a line end", ["data: [1,\ndata:2]\n\n"], ["[1,\n2]"]],
    ["an event without data lines is skipped", [":\n\nevent: x\nid: 3\n\ndata: 7\n\n"], ["7"]],
    ["whitespace after the prefix goes, inside stays", ["data:   a  b\n\n"], ["a  b"]],
    ["CR LF line ends split across chunks", ["data: 1\r\n\r", "\ndata: 2\r\n\r\n"], ["1", "2"]],
    ["an unfinished event yields nothing yet", ["data: 1\n"], []],
  ];
  for (const [name, chunks, want] of cases) test(name, () => assert.deepEqual(feed(chunks), want));

  test("a 10 MiB event in 64 KiB chunks is read whole", () => {
    const payload = JSON.stringify({ version: "x".repeat(10 * 1024 * 1024) });
    const text = `data: ${payload}\n\ndata: 1\n\n`;
    const r = new sse.SseReader();
    const got = [];
    for (let i = 0; i < text.length; i += 65536) got.push(...r.push(text.slice(i, i + 65536)));
    assert.equal(got.length, 2);
    assert.equal(got[0], payload);
    assert.equal(got[1], "1");
  });
});

describe("error texts", () => {
  const http = [
    [502, "Bad Gateway", "<html>proxy error</html>", "502 Bad Gateway"],
    [400, "Bad Request", '{"message":"nope"}', "400 Bad Request"], // JSON without `error`
    [409, "Conflict", '{"error":"behavior.mode is locked by the managed policy"}', "behavior.mode is locked by the managed policy"],
    [413, "Payload Too Large", "Failed to buffer the request body: length limit exceeded", "413 Payload Too Large"],
    [500, "", "", "500"],
  ];
  for (const [status, text, body, want] of http) {
    test(`HTTP ${status} ${JSON.stringify(body).slice(0, 30)} → ${want}`, () =>
      assert.equal(err.httpErrorMessage(status, text, body), want));
  }
  const ipc = [
    ["the vault is locked", "the vault is locked"],
    [{ message: "bridge gone" }, "bridge gone"],
    [{ code: 3 }, '{"code":3}'],
  ];
  for (const [reason, want] of ipc) {
    test(`IPC ${JSON.stringify(reason)} → ${want}`, () => assert.equal(err.ipcErrorMessage(reason), want));
  }
});

describe("numbers in words", () => {
  const latency = [
    [9.96, "10.0 ms"],
    [10.4, "10 ms"],
    [4.2, "4.2 ms"],
    [37.4, "37 ms"],
    [0, "0.0 ms"],
    [null, "0.0 ms"],
  ];
  for (const [ms, want] of latency) test(`latency ${ms} → ${want}`, () => assert.equal(fmt.formatLatency(ms), want));
  const bytes = [
    [999, "999 bytes"],
    [1000, "1 kB"],
    [1499, "1 kB"],
    [1500, "2 kB"],
    [999_999, "1000 kB"],
    [1_499_999, "1 MB"],
    [1_500_000, "2 MB"],
  ];
  for (const [n, want] of bytes) test(`bytes ${n} → ${want}`, () => assert.equal(fmt.formatBytes(n), want));
  test("number grouping follows the locale", () => assert.equal(fmt.formatNumber(1234, "en-US"), "1,234"));

  const counts = [
    [{ EMAIL: 2, PHONE: 0, CARD: 5 }, "5 CARD, 2 EMAIL"],
    [{ PHONE: 0 }, "None"],
    [{}, "None"],
    [undefined, "None"],
  ];
  for (const [c, want] of counts) test(`counts ${JSON.stringify(c)} → ${want}`, () => assert.equal(fmt.countsByKind(c), want));

  const day = 86_400_000;
  const now = Date.UTC(2026, 11, 17, 12);
  const ages = [
    [null, ""],
    [now / 1000 - 60, "today"],
    [now / 1000 + 3600, "today"], // clock skew: still today
    [(now - day) / 1000, "1 day ago"],
    [(now - 3.9 * day) / 1000, "3 days ago"],
  ];
  for (const [at, want] of ages) test(`age ${at} → "${want}"`, () => assert.equal(fmt.formatAge(at, now), want));
});

const baseStatus = {
  running: true,
  mode: "redact",
  listen_error: null,
  ner_error: null,
  config_error: null,
  desktop_unprotected: [],
  channels: {
    extension: { requests_today: 0, last_seen_ms: null },
    desktop: { requests_today: 0, last_seen_ms: null },
    api: { requests_today: 0, last_seen_ms: null },
  },
};

describe("status summary, first rule that applies", () => {
  const cases = [
    [null, "Connecting…", "grey"],
    [{ listen_error: "Cannot listen", ner_error: "no model" }, "Not listening", "red"],
    [{ ner_error: "no model", config_error: "bad" }, "Refusing requests", "red"],
    [{ config_error: "bad", running: false }, "Configuration error", "red"],
    [{ running: false, mode: "audit" }, "Paused", "grey"],
    [{ mode: "audit" }, "Audit only", "yellow"],
    [{ mode: "off" }, "Off: not redacting", "red"],
    [{}, "Redacting", "green"],
  ];
  for (const [over, label, tone] of cases) {
    test(`${JSON.stringify(over)} → ${label}`, () =>
      assert.deepEqual(fmt.statusSummary(over && { ...baseStatus, ...over }), { label, tone }));
  }
});

describe("where a request came from", () => {
  const cases = [
    [{ channel: "extension", provider: "openai" }, "Extension · openai"],
    [{ channel: "desktop", provider: "openai" }, "ChatGPT app"],
    [{ channel: "desktop", provider: "anthropic" }, "Claude app"],
    [{ channel: "api", provider: "anthropic", route: "anthropic_messages" }, "API · Anthropic"],
    [{ channel: "api", provider: "openai", route: "openai_chat" }, "API · OpenAI Chat"],
    [{ channel: "api", provider: "openai", route: "openai_responses" }, "API · OpenAI Responses"],
    [{ channel: "api", provider: "openai", route: "generic" }, "API · Other route"],
    [{ channel: "api", provider: "openai", route: "embeddings" }, "API · openai"],
    [{ channel: "api", provider: "openai", route: null }, "API · openai"],
    [{ channel: "api", provider: "x", route: "toString" }, "API · x"], // no inherited names
  ];
  for (const [r, want] of cases) test(`${JSON.stringify(r)} → ${want}`, () => assert.equal(fmt.via(r), want));
  test("error codes in words, unknown codes as themselves", () => {
    assert.equal(fmt.errorText("upstream_cut"), "The provider stream was cut off");
    assert.equal(fmt.errorText("redaction_failed_forwarded"), "Redaction failed; sent unredacted");
    assert.equal(fmt.errorText("teapot"), "teapot");
    assert.equal(fmt.errorText("constructor"), "constructor");
  });
  test("activity row's redacted cell adds documents and unscanned parts", () => {
    assert.equal(
      fmt.redactedCell({ redacted: { EMAIL: 1 }, documents: 2, document_pages: 1, unsupported_parts: 3 }),
      "1 EMAIL, 2 documents (1 page) read, 3 not scanned",
    );
    assert.equal(fmt.redactedCell({ redacted: {}, documents: 1, document_pages: 4 }), "None, 1 document (4 pages) read");
  });
});

describe("channel state", () => {
  const now = Date.UTC(2026, 11, 17, 12, 0, 0);
  const seenAt = (channel, ms) => ({
    ...baseStatus,
    channels: { ...baseStatus.channels, [channel]: { requests_today: 1, last_seen_ms: ms } },
  });
  const settings = {
    web: { claude_ai: true, chatgpt_com: true },
    interception: { enabled: true, port: 9000 },
    proxy: { port: 8787 },
    providers: { anthropic: { enabled: true }, openai: { enabled: true } },
  };
  const trusted = { supported: true, trusted: true };
  const cases = [
    ["exactly 2 minutes ago is idle", "api", seenAt("api", now - 120_000), settings, trusted, "idle", "Idle, last used 2 min ago"],
    ["just under 2 minutes is active", "api", seenAt("api", now - 119_999), settings, trusted, "active", "Active, last used 1 min ago"],
    ["seconds ago", "extension", seenAt("extension", now - 5_000), settings, trusted, "active", "Active, last used just now"],
    ["extension off for both sites wins over traffic", "extension", seenAt("extension", now), { ...settings, web: { claude_ai: false, chatgpt_com: false } }, trusted, "setup", "Turned off for both sites"],
    ["extension never seen", "extension", baseStatus, settings, trusted, "idle", "No traffic since Kelp started"],
    ["desktop not set up", "desktop", baseStatus, { ...settings, interception: { enabled: false } }, trusted, "setup", "Not set up"],
    ["desktop certificate not trusted", "desktop", baseStatus, settings, { supported: true, trusted: false }, "error", "Certificate not trusted"],
    ["desktop app open without Kelp", "desktop", { ...baseStatus, desktop_unprotected: ["chatgpt", "claude"] }, settings, trusted, "error", "ChatGPT is open without Kelp"],
    ["desktop never seen names its port", "desktop", baseStatus, settings, trusted, "idle", "Listening on :9000, no traffic yet"],
    ["desktop port unknown", "desktop", baseStatus, { ...settings, interception: { enabled: true } }, null, "idle", "Listening on :8789, no traffic yet"],
    ["api not listening", "api", { ...baseStatus, listen_error: "Cannot listen" }, settings, trusted, "error", "Not listening"],
    ["api both providers off", "api", baseStatus, { ...settings, providers: { anthropic: { enabled: false }, openai: { enabled: false } } }, trusted, "setup", "Both providers turned off"],
    ["api never seen", "api", baseStatus, {}, trusted, "idle", "Listening on :8787"],
  ];
  for (const [name, channel, status, s, cert, tone, label] of cases) {
    test(name, () => assert.deepEqual(fmt.channelState(channel, status, s, cert, now), { tone, label }));
  }
  test("older than an hour shows the time of day", () => {
    const got = fmt.channelState("api", seenAt("api", now - 2 * 3_600_000), settings, trusted, now);
    assert.equal(got.tone, "idle");
    assert.match(got.label, /^Idle, last used at \d/);
  });
});

describe("platform from the user agent", () => {
  const cases = [
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit", "mac"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 WebKitGTK", "linux"],
    ["", "linux"],
  ];
  for (const [ua, want] of cases) test(`${want}: ${ua}`, () => assert.equal(fmt.platform(ua), want));
});

describe("a clock that sleeps while the window is hidden", () => {
  // A document whose visibility the test sets, and the ticks counted on mocked timers.
  function setup(hidden) {
    const doc = new EventTarget();
    doc.hidden = hidden;
    const set = (h) => {
      doc.hidden = h;
      doc.dispatchEvent(new Event("visibilitychange"));
    };
    const ticks = [];
    const stop = shown.everyWhileShown(1000, () => ticks.push(Date.now()), doc);
    return { set, ticks, stop };
  }
  const cases = [
    // name, starts hidden, steps: [advance ms | "hide" | "show" | "stop"], ticks expected
    ["ticks while shown", false, [3500], 3],
    ["no tick while hidden from the start", true, [60_000], 0],
    ["hidden after one tick: no more", false, [1000, "hide", 60_000], 1],
    ["shown again: one tick at once, then every period", true, [5000, "show", 2500], 3],
    ["a second show while shown changes nothing", false, [500, "show", 600], 1],
    ["stopped: no more ticks, and visibility no longer restarts it", false, [1000, "stop", "hide", "show", 5000], 1],
  ];
  for (const [name, hidden, steps, want] of cases) {
    test(name, () => {
      mock.timers.enable({ apis: ["setInterval", "Date"] });
      try {
        const c = setup(hidden);
        for (const step of steps) {
          if (step === "hide") c.set(true);
          else if (step === "show") c.set(false);
          else if (step === "stop") c.stop();
          else mock.timers.tick(step);
        }
        assert.equal(c.ticks.length, want);
        c.stop();
      } finally {
        mock.timers.reset();
      }
    });
  }
});
