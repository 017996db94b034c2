// Every failure of the API layer reaches the pages as an ApiError: the text to show, and the HTTP
// status when the failure came from the admin HTTP API (IPC failures carry none).
export class ApiError extends Error {
  readonly status?: number;
  constructor(message: string, status?: number) {
    super(message);
    this.name = "ApiError";
    if (status !== undefined) this.status = status;
  }
}

// The text of a failed HTTP answer: the server's `error` member when the body is JSON that has one,
// else "{status} {status text}" (proxies and the framework's own rejections answer plain text).
export function httpErrorMessage(status: number, statusText: string, body: string): string {
  const fallback = `${status} ${statusText}`.trim();
  try {
    const parsed: unknown = JSON.parse(body);
    if (parsed && typeof parsed === "object" && "error" in parsed) {
      const e = (parsed as { error: unknown }).error;
      if (typeof e === "string") return e;
      if (e !== undefined && e !== null) return String(e);
    }
  } catch {
    // not JSON: the status line says it
  }
  return fallback;
}

// What the shell's bridge rejects with: the command's error text as a string, or an object with a
// message (a failure of the bridge itself). Anything else still becomes readable text.
export function ipcErrorMessage(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason && typeof reason === "object" && "message" in reason) {
    const m = (reason as { message: unknown }).message;
    if (typeof m === "string") return m;
  }
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}
