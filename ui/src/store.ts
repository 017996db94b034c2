import { batch, signal } from "@preact/signals";
import type { ApiError } from "./api/error";
import type { Backend, Unsubscribe } from "./api/backend";
import type { ConfigView, RulesView, StatusView } from "./api/views";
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
export const toasts = signal<Toast[]>([]);

let backend: Backend | null = null;
let statusSub: Unsubscribe | null = null;
let configSub: Unsubscribe | null = null;
let nextToastId = 1;

export function api(): Backend {
  if (!backend) throw new Error("kelp-ui: call start(backend) first");
  return backend;
}

function loadFailed(e: unknown): void {
  const err = e as ApiError;
  if (err?.status === 401) needsToken.value = true;
  else loadError.value = err?.message ?? String(e);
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
    loadError.value = null;
  });
  statusSub?.();
  statusSub = b.onStatus((s) => (status.value = s), loadFailed);
  configSub?.();
  configSub = b.onConfigChanged(() => {
    b.config().then(
      (c) => (config.value = c),
      (e) => console.error("kelp-ui: reloading the settings", e),
    );
  });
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
  try {
    config.value = await b.patchConfig(patch);
    if (okMessage) toast.ok(okMessage);
    return true;
  } catch (e) {
    const now = config.value;
    if (now) config.value = { ...now, settings: revertPatch(now.settings, before, patch) };
    toast.error((e as Error).message);
    return false;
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
  try {
    const answered = await b.putRules(document);
    if (mine === rulesSaves) rules.value = answered;
    if (okMessage) toast.ok(okMessage);
    return true;
  } catch (e) {
    if (mine === rulesSaves) rules.value = before;
    toast.error((e as Error).message);
    return false;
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
