import type { ActivityRecord, CertStatus, ChannelName, Settings, StatusView } from "./api/views";

export type Tone = "grey" | "red" | "yellow" | "green";

// Label and tone of the status badge: errors first, then the mode, then the pause.
export function statusSummary(s: StatusView | null | undefined): { label: string; tone: Tone } {
  if (!s) return { label: "Connecting…", tone: "grey" };
  if (s.listen_error) return { label: "Not listening", tone: "red" };
  if (s.ner_error) return { label: "Refusing requests", tone: "red" };
  if (s.config_error) return { label: "Configuration error", tone: "red" };
  if (!s.running) return { label: "Paused", tone: "grey" };
  if (s.mode === "audit") return { label: "Audit only", tone: "yellow" };
  if (s.mode === "off") return { label: "Off: not redacting", tone: "red" };
  return { label: "Redacting", tone: "green" };
}

// Formatters are built once per locale: the first one costs the browser tens of milliseconds (its
// locale data loads), and toLocaleString builds a new one on every call.
const formatters = new Map<string, Intl.NumberFormat | Intl.DateTimeFormat>();
function formatter<T extends Intl.NumberFormat | Intl.DateTimeFormat>(key: string, make: () => T): T {
  let f = formatters.get(key);
  if (!f) formatters.set(key, (f = make()));
  return f as T;
}

export function formatNumber(n: number | null | undefined, locale?: string): string {
  return formatter(`n ${locale ?? ""}`, () => new Intl.NumberFormat(locale)).format(n ?? 0);
}

// Below 10 ms one decimal, else whole milliseconds; the switch looks at the value itself, so 9.96
// reads "10.0 ms" and 10.4 reads "10 ms".
export function formatLatency(ms: number | null | undefined): string {
  const v = ms ?? 0;
  return v < 10 ? `${v.toFixed(1)} ms` : `${Math.round(v)} ms`;
}

export function formatBytes(n: number): string {
  if (n >= 1_000_000) return `${Math.round(n / 1_000_000)} MB`;
  if (n >= 1_000) return `${Math.round(n / 1_000)} kB`;
  return `${n} bytes`;
}

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function formatEventTime(ms: number, now: number = Date.now(), locale?: string): string {
  const at = new Date(ms);
  if (sameLocalDay(at, new Date(now))) {
    return formatter(`t ${locale ?? ""}`, () =>
      new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", second: "2-digit" }),
    ).format(at);
  }
  return formatter(`d ${locale ?? ""}`, () =>
    new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }),
  ).format(at);
}

// Age of a vault entry from its creation time in seconds since the epoch.
export function formatAge(createdAtSecs: number | null | undefined, nowMs: number = Date.now()): string {
  if (createdAtSecs == null) return "";
  const days = Math.floor((nowMs / 1000 - createdAtSecs) / 86_400);
  if (days <= 0) return "today";
  return days === 1 ? "1 day ago" : `${days} days ago`;
}

export function countsByKind(counts: Record<string, number> | null | undefined): string {
  const parts = Object.entries(counts ?? {})
    .filter(([, n]) => n > 0)
    .sort((a, b) => b[1] - a[1])
    .map(([kind, n]) => `${n} ${kind}`);
  return parts.length ? parts.join(", ") : "None";
}

const errorWords: Record<string, string> = {
  upstream_unreachable: "Could not reach the provider",
  upstream_cut: "The provider stream was cut off",
  client_closed: "The client closed the connection",
  blocked_unsupported: "Blocked: images, files or an unknown route",
  provider_disabled: "Provider turned off",
  proxy_paused: "Proxy paused",
  too_large: "Request too large",
  not_json: "Request was not JSON",
  invalid_json: "Request was not valid JSON",
  redaction_failed: "Redaction failed; request blocked",
  redaction_failed_forwarded: "Redaction failed; sent unredacted",
  document_unreadable: "An attached file could not be read",
};

export const errorText = (code: string): string => (Object.hasOwn(errorWords, code) ? errorWords[code] : code);

const routeNames: Record<string, string> = {
  anthropic_messages: "Anthropic",
  openai_chat: "OpenAI Chat",
  openai_responses: "OpenAI Responses",
  generic: "Other route",
};

export const routeWords = (route: string | null | undefined): string | undefined =>
  route && Object.hasOwn(routeNames, route) ? routeNames[route] : undefined;

export function via(r: Pick<ActivityRecord, "channel" | "provider" | "route">): string {
  if (r.channel === "extension") return `Extension · ${r.provider}`;
  if (r.channel === "desktop") return r.provider === "openai" ? "ChatGPT app" : "Claude app";
  return `API · ${routeWords(r.route) ?? r.provider}`;
}

export const appName = (app: string | undefined): string => (app === "chatgpt" ? "ChatGPT" : "Claude");

export const outcomeWords: Record<string, string> = {
  sent: "Sent",
  warned: "Warned",
  blocked: "Blocked",
  audited: "Audited",
  passed: "Passed",
  error: "Error",
  rate_limited: "Rate limited",
};

export const ACTIVE_MS = 120_000;

export function relativeTime(atMs: number, now: number): string {
  const age = now - atMs;
  if (age < 60_000) return "just now";
  if (age < 3_600_000) return `${Math.floor(age / 60_000)} min ago`;
  return `at ${formatEventTime(atMs, now)}`;
}

export type ChannelTone = "setup" | "idle" | "error" | "active";

export function channelState(
  channel: ChannelName,
  status: StatusView | null | undefined,
  settings: Settings | null | undefined,
  cert: CertStatus | null | undefined,
  now: number,
): { tone: ChannelTone; label: string } {
  const seen = status?.channels?.[channel]?.last_seen_ms ?? null;
  if (channel === "extension") {
    if (settings?.web?.claude_ai === false && settings?.web?.chatgpt_com === false)
      return { tone: "setup", label: "Turned off for both sites" };
    if (seen == null) return { tone: "idle", label: "No traffic since Kelp started" };
  } else if (channel === "desktop") {
    if (!settings?.interception?.enabled) return { tone: "setup", label: "Not set up" };
    if (cert?.supported && !cert.trusted) return { tone: "error", label: "Certificate not trusted" };
    const unprotected = status?.desktop_unprotected ?? [];
    if (unprotected.length) return { tone: "error", label: `${appName(unprotected[0])} is open without Kelp` };
    if (seen == null)
      return { tone: "idle", label: `Listening on :${settings?.interception?.port ?? 8789}, no traffic yet` };
  } else {
    if (status?.listen_error) return { tone: "error", label: "Not listening" };
    const p = settings?.providers;
    if (p?.anthropic?.enabled === false && p?.openai?.enabled === false)
      return { tone: "setup", label: "Both providers turned off" };
    if (seen == null) return { tone: "idle", label: `Listening on :${settings?.proxy?.port ?? 8787}` };
  }
  if (seen == null) return { tone: "idle", label: "No traffic since Kelp started" };
  return now - seen < ACTIVE_MS
    ? { tone: "active", label: `Active, last used ${relativeTime(seen, now)}` }
    : { tone: "idle", label: `Idle, last used ${relativeTime(seen, now)}` };
}

// The "Redacted" cell of an activity row: counts by kind, then documents read and parts skipped.
export function redactedCell(r: ActivityRecord): string {
  let text = countsByKind(r.redacted);
  const docs = r.documents ?? 0;
  if (docs > 0) {
    const pages = r.document_pages ?? 0;
    text += `, ${docs === 1 ? "1 document" : `${docs} documents`} (${pages} ${pages === 1 ? "page" : "pages"}) read`;
  }
  if ((r.unsupported_parts ?? 0) > 0) text += `, ${r.unsupported_parts} not scanned`;
  return text;
}

export type Platform = "mac" | "windows" | "linux";

export function platform(userAgent: string = typeof navigator === "undefined" ? "" : navigator.userAgent): Platform {
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac")) return "mac";
  if (ua.includes("win")) return "windows";
  return "linux";
}
