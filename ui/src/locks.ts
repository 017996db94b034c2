// Policy locks are dotted paths. A path is locked when a lock names it, lies above it (the whole
// section is locked), or lies below it (a section counts as locked when anything inside it is).
// Segments compare whole: a lock on "behavior.mode" says nothing about "behavior.modest".
export function isLockedIn(locked: readonly string[] | null | undefined, path: string): boolean {
  if (!locked) return false;
  return locked.some((l) => l === path || path.startsWith(l + ".") || l.startsWith(path + "."));
}

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

// Merges a settings patch into a copy of the settings, the way the page shows a change before the
// server answers: objects merge key by key, everything else (arrays included) is replaced whole.
export function mergePatch<T>(target: T, patch: Record<string, unknown>): T {
  const out: Record<string, unknown> = isPlainObject(target) ? { ...target } : {};
  for (const [key, value] of Object.entries(patch)) {
    const current = out[key];
    out[key] = isPlainObject(value) && isPlainObject(current) ? mergePatch(current, value) : value;
  }
  return out as T;
}

// Undoes one refused patch: the paths it set get back their values from the copy taken just
// before it, and nothing else moves. Putting back the whole copy would also undo (or bring back)
// other changes still on their way, so that after two refusals arriving in the order they were
// sent, the page would show the first refused value although the server never took it.
export function revertPatch<T>(current: T, before: T, patch: Record<string, unknown>): T {
  const out: Record<string, unknown> = isPlainObject(current) ? { ...current } : {};
  const old: Record<string, unknown> = isPlainObject(before) ? before : {};
  for (const [key, value] of Object.entries(patch)) {
    if (isPlainObject(value) && isPlainObject(out[key]) && isPlainObject(old[key])) {
      out[key] = revertPatch(out[key], old[key], value);
    } else if (Object.hasOwn(old, key)) {
      out[key] = deepCopy(old[key]);
    } else {
      delete out[key];
    }
  }
  return out as T;
}

export function deepCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}
