// The activity filter as a query string: entries that are absent or "" are left out, the rest
// keep the object's key order. An empty query adds nothing, not a lone "?".
export function filterQuery(filter: Record<string, unknown> | null | undefined): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(filter ?? {})) {
    if (value === undefined || value === null || value === "") continue;
    params.append(key, String(value));
  }
  const q = params.toString();
  return q ? `?${q}` : "";
}
