// The admin token of HTTP mode. It arrives once in the page address ("?token=…"), is kept in
// session storage for the tab's life (in memory when storage is refused) and is taken out of the
// address at once, so it stays in neither history nor bookmarks.

export const TOKEN_KEY = "kelp.adminToken";

let memoryToken: string | null = null;

function storage(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null; // storage disabled for this page
  }
}

export function storeToken(token: string): void {
  const value = token.trim();
  memoryToken = value;
  try {
    storage()?.setItem(TOKEN_KEY, value);
  } catch {
    // quota or privacy mode: the in-memory copy serves
  }
}

export function readToken(): string {
  try {
    const stored = storage()?.getItem(TOKEN_KEY);
    if (stored != null) return stored;
  } catch {
    // fall through to memory
  }
  return memoryToken ?? "";
}

// Moves a token from the address into storage and replaces the current history entry with the
// cleaned address. Answers whether a token was found.
export function captureTokenFromAddress(): boolean {
  if (typeof location === "undefined") return false;
  const url = new URL(location.href);
  if (!url.searchParams.has("token")) return false;
  storeToken(url.searchParams.get("token") ?? "");
  url.searchParams.delete("token");
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);
  return true;
}
