import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { load } from "./load.mjs";

// Toast timers must not hold the test process for six seconds.
const realSetTimeout = globalThis.setTimeout;
globalThis.setTimeout = (fn, ms, ...rest) => {
  const t = realSetTimeout(fn, ms, ...rest);
  t.unref?.();
  return t;
};

const store = await load("store.ts");

// A backend whose answers the test releases one by one, in any order.
function fakeBackend(initial) {
  const pending = [];
  const calls = [];
  const answer = (op, arg) =>
    new Promise((resolve, reject) => {
      calls.push([op, arg]);
      pending.push({ op, arg, resolve, reject });
    });
  return {
    calls,
    pending,
    mode: "http",
    capabilities: {},
    config: async () => structuredClone(initial.config),
    rules: async () => structuredClone(initial.rules),
    onStatus: () => () => {},
    onConfigChanged: () => () => {},
    patchConfig: (patch) => answer("patchConfig", patch),
    putRules: (rules) => answer("putRules", rules),
  };
}

const initial = {
  config: {
    settings: { behavior: { mode: "redact", fail_closed: true }, app: { theme: "system", advanced_settings: false } },
    locked: [],
    placeholder_explanation_default: "",
  },
  rules: { rules: { dictionary: [] }, effective: { dictionary: [] }, locked: [] },
};

const settings = () => store.config.value.settings;
const flush = () => new Promise((r) => setImmediate(r));

describe("optimistic changes", () => {
  let backend;
  beforeEach(async () => {
    backend = fakeBackend(initial);
    store.toasts.value = [];
    await store.start(backend);
  });

  test("a change shows at once and the answer replaces the whole view", async () => {
    const done = store.patchSettings({ behavior: { mode: "audit" } }, "Saved");
    assert.equal(settings().behavior.mode, "audit");
    assert.equal(settings().behavior.fail_closed, true, "siblings stay while the change is on its way");
    const answered = structuredClone(initial.config);
    answered.settings.behavior.mode = "audit";
    answered.locked = ["app.theme"];
    backend.pending[0].resolve(answered);
    assert.equal(await done, true);
    assert.deepEqual(store.config.value.locked, ["app.theme"]);
    assert.equal(store.isLocked("app"), true);
    assert.deepEqual(store.toasts.value.map((t) => [t.kind, t.message]), [["ok", "Saved"]]);
  });

  // Refusals may come back in either order; each undoes only its own change.
  for (const order of [[1, 0], [0, 1]]) {
    test(`two quick changes, both refused, answers in order ${order.join(" then ")}`, async () => {
      const changes = [store.patchSettings({ app: { theme: "dark" } }), store.patchSettings({ app: { advanced_settings: true } })];
      const errors = ["app.theme is locked by the managed policy", "app.advanced_settings is locked by the managed policy"];
      assert.deepEqual(settings().app, { theme: "dark", advanced_settings: true });

      const [firstBack, secondBack] = order;
      backend.pending[firstBack].reject(new Error(errors[firstBack]));
      assert.equal(await changes[firstBack], false);
      // The change still on its way keeps showing; the refused one is back to before it.
      const between = firstBack === 1 ? { theme: "dark", advanced_settings: false } : { theme: "system", advanced_settings: true };
      assert.deepEqual(settings().app, between);
      assert.equal(settings().behavior.mode, "redact");

      backend.pending[secondBack].reject(new Error(errors[secondBack]));
      assert.equal(await changes[secondBack], false);
      assert.deepEqual(settings(), initial.config.settings);
      assert.deepEqual(store.toasts.value.map((t) => t.message), [errors[firstBack], errors[secondBack]]);
      assert.deepEqual(backend.calls.map((c) => c[1]), [{ app: { theme: "dark" } }, { app: { advanced_settings: true } }]);
    });
  }

  test("a refused change takes back keys it added", async () => {
    const change = store.patchSettings({ app: { new_key: 1 }, extra: { a: [1] } });
    assert.equal(settings().app.new_key, 1);
    backend.pending[0].reject(new Error("unknown key"));
    await change;
    assert.deepEqual(settings(), initial.config.settings);
  });

  test("a refused rules document restores the whole rules view", async () => {
    const doc = store.editableRules();
    doc.dictionary.push({ term: "Acme" });
    assert.deepEqual(store.rules.value.rules.dictionary, [], "the editable copy is not the store's");
    const saving = store.saveRules(doc);
    assert.deepEqual(store.rules.value.rules.dictionary, [{ term: "Acme" }]);
    backend.pending[0].reject(new Error("rules.dictionary is locked by the managed policy"));
    assert.equal(await saving, false);
    assert.deepEqual(store.rules.value, initial.rules);
  });

  test("an earlier rules answer arriving after a later change was sent does not take that change back", async () => {
    const first = store.editableRules();
    first.dictionary.push({ term: "Acme" });
    const saving1 = store.saveRules(first);
    const second = store.editableRules();
    second.dictionary.push({ term: "Globex" });
    const saving2 = store.saveRules(second);
    const shown = () => store.rules.value.rules.dictionary.map((t) => t.term);
    assert.deepEqual(shown(), ["Acme", "Globex"]);
    backend.pending[0].resolve({ ...initial.rules, rules: first });
    assert.equal(await saving1, true);
    assert.deepEqual(shown(), ["Acme", "Globex"], "the first answer is out of date");
    backend.pending[1].resolve({ ...initial.rules, rules: second, effective: second });
    assert.equal(await saving2, true);
    assert.deepEqual(shown(), ["Acme", "Globex"]);
    assert.deepEqual(store.rules.value.effective, second, "the latest answer is shown whole");
  });

  test("without loaded settings a change answers false and sends nothing", async () => {
    store.config.value = null;
    store.rules.value = null;
    assert.equal(await store.patchSettings({ app: { theme: "dark" } }), false);
    assert.equal(await store.saveRules({}), false);
    assert.equal(backend.calls.length, 0);
  });
});

describe("start", () => {
  const failing = (e) => ({ ...fakeBackend(initial), config: async () => Promise.reject(e) });
  test("401 asks for the token, other failures show their text", async () => {
    store.needsToken.value = false;
    store.loadError.value = null;
    await store.start(failing(Object.assign(new Error("missing or wrong admin token"), { status: 401 })));
    assert.equal(store.needsToken.value, true);
    assert.equal(store.loadError.value, null);
    await store.start(failing(Object.assign(new Error("502 Bad Gateway"), { status: 502 })));
    assert.equal(store.loadError.value, "502 Bad Gateway");
    await store.start(fakeBackend(initial));
    assert.equal(store.needsToken.value, false);
    assert.equal(store.loadError.value, null);
  });
});

describe("status", () => {
  // A backend whose status subscription the test drives, counting the reads of settings and rules.
  function subscribed() {
    const b = fakeBackend(initial);
    const reads = { config: 0, rules: 0 };
    b.config = async () => (reads.config++, structuredClone(initial.config));
    b.rules = async () => (reads.rules++, structuredClone(initial.rules));
    b.onStatus = (onStatus, onError) => {
      b.send = onStatus;
      b.fail = onError;
      return () => {};
    };
    return { b, reads };
  }
  const view = (revision) => ({ running: true, mode: "redact", config_revision: revision });

  test("a failed read while running is a notice, not the end of the window; the next answer clears it", async () => {
    const { b, reads } = subscribed();
    await store.start(b);
    b.send(view(1));
    b.fail(Object.assign(new Error("Failed to fetch"), {}));
    assert.equal(store.loadError.value, null, "the page stays");
    assert.equal(store.unreachable.value, "Failed to fetch");
    assert.ok(store.config.value, "the settings shown stay");
    b.send(view(1));
    assert.equal(store.unreachable.value, null);
    await flush();
    assert.deepEqual(reads, { config: 2, rules: 2 }, "read again: they may have changed while out of reach");
    b.fail(Object.assign(new Error("missing or wrong admin token"), { status: 401 }));
    assert.equal(store.needsToken.value, true);
  });

  test("the settings are read again when the configuration in force moves, not on other updates", async () => {
    const { b, reads } = subscribed();
    await store.start(b);
    for (const revision of [4, 4, 4]) b.send(view(revision));
    await flush();
    assert.deepEqual(reads, { config: 1, rules: 1 });
    const changed = structuredClone(initial.config);
    changed.settings.behavior.mode = "audit";
    b.config = async () => (reads.config++, changed);
    b.send(view(5));
    await flush();
    assert.deepEqual(reads, { config: 2, rules: 2 });
    assert.equal(settings().behavior.mode, "audit");
  });

  test("a reload does not take back a change of this window that is on its way", async () => {
    const { b } = subscribed();
    await store.start(b);
    b.send(view(1));
    let release;
    const stale = structuredClone(initial.config);
    b.config = () => new Promise((r) => (release = () => r(stale)));
    b.send(view(2));
    const change = store.patchSettings({ app: { theme: "dark" } });
    release();
    await flush();
    assert.equal(settings().app.theme, "dark", "the older read is not shown over the change");
    const answered = structuredClone(initial.config);
    answered.settings.app.theme = "dark";
    b.pending[0].resolve(answered);
    assert.equal(await change, true);
    assert.equal(settings().app.theme, "dark");
  });
});

describe("toasts", () => {
  test("ids count up; dismissing one twice changes nothing", async () => {
    store.toasts.value = [];
    const a = store.toast.ok("one");
    const b = store.toast.error("two");
    assert.equal(b, a + 1);
    store.dismiss(a);
    store.dismiss(a);
    assert.deepEqual(store.toasts.value.map((t) => t.id), [b]);
    await flush();
  });
});
