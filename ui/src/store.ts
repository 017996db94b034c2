import { batch, signal } from "@preact/signals";
import type { ApiError } from "./api/error";
import type { Backend, Unsubscribe } from "./api/backend";
import type { ConfigView, RulesView, StatusView } from "./api/views";
import { readToken } from "./api/token";
import { deepCopy, isLockedIn, mergePatch, revertPatch } from "./locks";

export interface Toast {
  id: number;
  kind: "ok" | "error";
  message: string;
}

export const OK_TOAST_MS = 2500;
export const ERROR_TOAST_MS = 6000;

// The window's one store: every page and the shell redraw when one of these changes.
export const status = signal<StatusView | null>(null);
export const config = signal<ConfigView | null>(null);
export const rules = signal<RulesView | null>(null);
export const needsToken = signal(false);
export const loadError = signal<string | null>(null);
// Why the last status read failed after the settings had loaded (the proxy stopped or restarts);
// null once it answers again. The page stays as it is meanwhile.
export const unreachable = signal<string | null>(null);
// The admin token was sent and refused (not merely missing).
export const tokenRefused = signal(false);
export const toasts = signal<Toast[]>([]);

let backend: Backend | null = null;
let statusSub: Unsubscribe | null = null;
let configSub: Unsubscribe | null = null;
let nextToastId = 1;

export function api(): Backend {
  if (!backend) throw new Error("kelp-ui: call start(backend) first");
  return backend;
}

const message = (e: unknown): string => (e as ApiError)?.message ?? String(e);

function tokenFailed(): void {
  batch(() => {
    needsToken.value = true;
    tokenRefused.value = readToken() !== "";
  });
}

function loadFailed(e: unknown): void {
  if ((e as ApiError)?.status === 401) tokenFailed();
  else loadError.value = message(e);
}

// A status read that failed once the window runs: the proxy may be restarting. Polling goes on,
// and the next answer clears the notice, so nothing the person is editing is lost.
function statusFailed(e: unknown): void {
  if ((e as ApiError)?.status === 401) tokenFailed();
  else unreachable.value = message(e);
}

// The configuration revision of the last status seen; undefined until the first one arrives.
let seenRevision: number | undefined;

function statusArrived(s: StatusView): void {
  const revision = s.config_revision;
  const moved = unreachable.value !== null || (seenRevision !== undefined && revision !== seenRevision);
  seenRevision = revision;
  batch(() => {
    status.value = s;
    unreachable.value = null;
  });
  // The settings changed elsewhere (a hand edit, the command line, another window), or may have
  // while the proxy was out of reach: read them again.
  if (moved) reloadSettings();
}

export async function start(b: Backend): Promise<void> {
  backend = b;
  let loaded: [ConfigView, RulesView];
  try {
    loaded = await Promise.all([b.config(), b.rules()]);
  } catch (e) {
    loadFailed(e);
    return;
  }
  batch(() => {
    config.value = loaded[0];
    rules.value = loaded[1];
    needsToken.value = false;
    tokenRefused.value = false;
    loadError.value = null;
    unreachable.value = null;
  });
  seenRevision = undefined;
  statusSub?.();
  statusSub = b.onStatus(statusArrived, statusFailed);
  configSub?.();
  configSub = b.onConfigChanged(reloadSettings);
}

// Changes of this window under way: a reload answer that left before one of them began, or
// arrives while one is on its way, would show an older state on screen for a moment; the
// change's own answer carries the whole settings or rules anyway.
let patchesStarted = 0;
let patchesPending = 0;
let rulesPending = 0;

function reloadSettings(): void {
  const b = api();
  const patchesBefore = patchesStarted;
  const rulesBefore = rulesSaves;
  b.config().then(
    (c) => {
      if (patchesPending === 0 && patchesStarted === patchesBefore) config.value = c;
    },
    (e) => console.error("kelp-ui: reloading the settings", e),
  );
  b.rules().then(
    (r) => {
      if (rulesPending === 0 && rulesSaves === rulesBefore) rules.value = r;
    },
    (e) => console.error("kelp-ui: reloading the rules", e),
  );
}

// Stops the subscriptions (a new start replaces them anyway); used when the window goes away.
export function stop(): void {
  statusSub?.();
  configSub?.();
  statusSub = configSub = null;
}

export const isLocked = (path: string): boolean => isLockedIn(config.value?.locked, path);
export const isRuleLocked = (name: string): boolean => isLocked(`rules.${name}`);
export const advanced = (): boolean => config.value?.settings?.app?.advanced_settings === true;

// Shows a settings change at once and sends it. A refusal puts back what this change touched as it
// was just before it (a second change made meanwhile keeps its own copy and its own value) and
// shows why.
export async function patchSettings(patch: Record<string, unknown>, okMessage?: string): Promise<boolean> {
  const b = api();
  const current = config.value;
  if (!current) return false;
  const before = deepCopy(current.settings);
  config.value = { ...current, settings: mergePatch(deepCopy(current.settings), patch) };
  patchesStarted++;
  patchesPending++;
  try {
    config.value = await b.patchConfig(patch);
    if (okMessage) toast.ok(okMessage);
    return true;
  } catch (e) {
    const now = config.value;
    if (now) config.value = { ...now, settings: revertPatch(now.settings, before, patch) };
    toast.error((e as Error).message);
    return false;
  } finally {
    patchesPending--;
  }
}

// Rules go as a whole document, each built on the one shown. While a later document is on its way,
// an earlier one's answer is out of date: showing it would take back the later change on screen (a
// box just cleared checked again) until the later answer came. So only the latest document's
// answer, or its refusal, changes what is shown; the later document carries the earlier change.
let rulesSaves = 0;

export async function saveRules(document: Record<string, unknown>, okMessage?: string): Promise<boolean> {
  const b = api();
  const current = rules.value;
  if (!current) return false;
  const mine = ++rulesSaves;
  const before = deepCopy(current);
  rules.value = { ...current, rules: document };
  rulesPending++;
  try {
    const answered = await b.putRules(document);
    if (mine === rulesSaves) rules.value = answered;
    if (okMessage) toast.ok(okMessage);
    return true;
  } catch (e) {
    if (mine === rulesSaves) rules.value = before;
    toast.error((e as Error).message);
    return false;
  } finally {
    rulesPending--;
  }
}

export const editableRules = (): Record<string, unknown> => deepCopy(rules.value?.rules ?? {});

function push(kind: Toast["kind"], message: string): number {
  const id = nextToastId++;
  toasts.value = [...toasts.value, { id, kind, message }];
  setTimeout(() => dismiss(id), kind === "ok" ? OK_TOAST_MS : ERROR_TOAST_MS);
  return id;
}

export const toast = {
  ok: (message: string) => push("ok", message),
  error: (message: string) => push("error", message),
};

export function dismiss(id: number): void {
  if (toasts.value.some((t) => t.id === id)) toasts.value = toasts.value.filter((t) => t.id !== id);
}
