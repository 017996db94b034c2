import { ApiError, httpErrorMessage, ipcErrorMessage } from "./error";
import { operations, type Operation, type OperationName } from "./operations";
import { filterQuery } from "./query";
import { SseReader } from "./sse";
import { captureTokenFromAddress, readToken } from "./token";
import type { CertStatus, ConfigView, RulesView, StatusView } from "./views";

// The bridge the desktop shell's webview injects before any script runs.
export interface IpcBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  // eslint-disable-next-line no-var
  var __KELP_IPC__: IpcBridge | undefined;
}

export type Mode = "ipc" | "http";

export function bridge(): IpcBridge | undefined {
  return typeof globalThis === "undefined" ? undefined : globalThis.__KELP_IPC__;
}

export function mode(): Mode {
  return bridge() ? "ipc" : "http";
}

export interface Capabilities {
  nameDetection: boolean;
  pdf: boolean;
  desktopApps: boolean;
  apiEndpoints: boolean;
  diagnostics: boolean;
  appSettings: boolean;
  // Starting at login and the tray or menu-bar icon: the desktop app's; kelp-headless has neither.
  appStartup: boolean;
  vaultStorage: boolean;
  customRules: boolean;
}

export type Unsubscribe = () => void;
type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any

export interface Backend {
  readonly mode: Mode;
  readonly capabilities: Capabilities;
  status(): Promise<StatusView>;
  config(): Promise<ConfigView>;
  patchConfig(patch: Record<string, unknown>): Promise<ConfigView>;
  rules(): Promise<RulesView>;
  putRules(rules: Record<string, unknown>): Promise<RulesView>;
  importRules(text: string, replace: boolean): Promise<RulesView>;
  importDictionary(req: Any): Promise<Any>;
  exportRules(): Promise<string>;
  testRules(req: Any): Promise<Any>;
  activity(filter: Record<string, unknown>): Promise<Any[]>;
  activityCsv(filter: Record<string, unknown>): Promise<string>;
  recentMatches(): Promise<Any[]>;
  clearVault(): Promise<void>;
  setRunning(running: boolean): Promise<StatusView>;
  verify(req: Any): Promise<Any>;
  diagnostics(): Promise<Any>;
  ner(): Promise<Any>;
  nerDownload(): Promise<Any>;
  nerRemove(): Promise<Any>;
  docs(): Promise<Any>;
  docsDownload(): Promise<Any>;
  docsRemove(): Promise<Any>;
  docsRead(req: Any): Promise<Any>;
  interception(): Promise<CertStatus>;
  interceptionSetup(): Promise<CertStatus>;
  interceptionOpen(): Promise<CertStatus>;
  interceptionNormal(): Promise<CertStatus>;
  interceptionOpenChatgpt(): Promise<CertStatus>;
  interceptionNormalChatgpt(): Promise<CertStatus>;
  interceptionUninstall(): Promise<CertStatus>;
  revealCaptures(): Promise<void>;
  onStatus(onStatus: (s: StatusView) => void, onError: (e: ApiError) => void): Unsubscribe;
  onConfigChanged(callback: () => void): Unsubscribe;
  copyText(text: string): Promise<void>;
  saveText(name: string, contents: string, type?: string): Promise<unknown>;
  openExternal(url: string): boolean;
  link(page: string): string;
}

const allCapabilities: Capabilities = {
  nameDetection: true,
  pdf: true,
  desktopApps: true,
  apiEndpoints: true,
  diagnostics: true,
  appSettings: true,
  appStartup: true,
  vaultStorage: true,
  customRules: true,
};

export const POLL_MS = 2000;

// ---- transports -------------------------------------------------------------------------------

type Call = (op: Operation, args: unknown[]) => Promise<unknown>;

async function httpRequest(
  method: string,
  path: string,
  body: unknown,
  bodyKind: "none" | "json" | "text",
  answer: "json" | "text" | "none",
  signal?: AbortSignal,
): Promise<unknown> {
  const headers: Record<string, string> = { authorization: `Bearer ${readToken()}` };
  // Never from or into the HTTP cache: answers are live state, and a cached URL's lock would hold a
  // second change to the settings until the first is answered.
  const init: RequestInit = { method, headers, signal, cache: "no-store" };
  if (bodyKind === "text") {
    headers["content-type"] = "text/plain";
    init.body = String(body ?? "");
  } else if (bodyKind === "json") {
    headers["content-type"] = "application/json";
    init.body = JSON.stringify(body ?? null);
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError(e instanceof Error ? e.message : String(e));
  }
  if (!res.ok) {
    const text = await res.text().catch(() => "");
    throw new ApiError(httpErrorMessage(res.status, res.statusText, text), res.status);
  }
  if (res.status === 204 || answer === "none") return undefined;
  if (answer === "text") return res.text();
  const text = await res.text();
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(`${res.status} ${res.statusText}: the answer is not JSON`.trim(), res.status);
  }
}

const httpCall: Call = (op, args) => {
  let path = op.path;
  let body: unknown = undefined;
  if (op.command === "import_rules") {
    body = args[0];
    if (args[1] === true) path += "?replace=true";
  } else if (op.args[0] === "filter") {
    path += filterQuery(args[0] as Record<string, unknown>);
  } else if (op.command === "set_running") {
    body = { running: args[0] };
  } else if (op.body !== "none") {
    body = args[0];
  }
  return httpRequest(op.method, path, body, op.body, op.answer);
};

function ipcCall(b: IpcBridge): Call {
  return async (op, args) => {
    const named: Record<string, unknown> = {};
    op.args.forEach((name, i) => (named[name] = args[i]));
    try {
      const answer = await b.invoke(op.command, named);
      return op.answer === "none" ? undefined : answer;
    } catch (reason) {
      throw new ApiError(ipcErrorMessage(reason));
    }
  };
}

// ---- status subscriptions ---------------------------------------------------------------------

function ipcStatus(
  b: IpcBridge,
  status: () => Promise<StatusView>,
  onStatus: (s: StatusView) => void,
  onError: (e: ApiError) => void,
): Unsubscribe {
  let active = true;
  let stop: (() => void) | null = null;
  b.listen("status", (payload) => {
    if (active) onStatus(payload as StatusView);
  }).then(
    (unlisten) => {
      if (active) stop = unlisten;
      else unlisten(); // unsubscribed while the registration was on its way
    },
    (e) => active && onError(new ApiError(ipcErrorMessage(e))),
  );
  status().then(
    (s) => active && onStatus(s),
    (e) => active && onError(e instanceof ApiError ? e : new ApiError(String(e))),
  );
  return () => {
    active = false;
    stop?.();
    stop = null;
  };
}

function httpStatus(
  status: () => Promise<StatusView>,
  onStatus: (s: StatusView) => void,
  onError: (e: ApiError) => void,
): Unsubscribe {
  let active = true;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const abort = new AbortController();

  const poll = () => {
    if (!active) return;
    status().then(
      (s) => active && onStatus(s),
      (e) => active && onError(e instanceof ApiError ? e : new ApiError(String(e))),
    ).finally(() => {
      if (active) timer = setTimeout(poll, POLL_MS);
    });
  };

  const stream = async () => {
    const res = await fetch("/api/status/stream", {
      headers: { authorization: `Bearer ${readToken()}` },
      signal: abort.signal,
      cache: "no-store",
    });
    if (!res.ok || !res.body) throw new ApiError(String(res.status), res.status);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    const sse = new SseReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      for (const data of sse.push(decoder.decode(value, { stream: true }))) {
        let view: StatusView;
        try {
          view = JSON.parse(data) as StatusView;
        } catch (e) {
          console.error("kelp-ui: unreadable status event", e);
          continue;
        }
        if (active) onStatus(view);
      }
    }
  };

  stream().then(
    () => active && poll(),
    (e) => {
      if (!active) return;
      if (e instanceof ApiError && e.status === 401) onError(e);
      else poll(); // the stream is gone (server restart, network): keep the page current by polling
    },
  );

  return () => {
    active = false;
    abort.abort();
    if (timer !== undefined) clearTimeout(timer);
  };
}

// ---- the backend object -----------------------------------------------------------------------

export interface BackendOptions {
  // Shows a failure the backend reports by itself (a link that could not be opened).
  onError?: (message: string) => void;
}

export function createBackend(options: BackendOptions = {}): Backend {
  const b = bridge();
  const call: Call = b ? ipcCall(b) : httpCall;
  const run = (name: OperationName) => (...args: unknown[]) => call(operations[name], args);
  const ops = Object.fromEntries(
    (Object.keys(operations) as OperationName[]).map((name) => [name, run(name)]),
  ) as unknown as Omit<Backend, "mode" | "capabilities" | "revealCaptures" | "onStatus" | "onConfigChanged" | "copyText" | "saveText" | "openExternal" | "link">;

  const backend: Backend = {
    ...ops,
    mode: b ? "ipc" : "http",
    // A browser reaches kelp-headless, which neither starts at login nor shows an icon.
    capabilities: { ...allCapabilities, appStartup: b !== undefined },
    async revealCaptures() {
      // Only the desktop window can show a folder; an ordinary browser has no bridge to ask.
      const current = bridge();
      if (!current) throw new ApiError("Showing the captures folder needs the desktop app");
      try {
        await current.invoke("reveal_captures", {});
      } catch (e) {
        throw new ApiError(ipcErrorMessage(e));
      }
    },
    onStatus(onStatus, onError) {
      return b ? ipcStatus(b, ops.status, onStatus, onError) : httpStatus(ops.status, onStatus, onError);
    },
    onConfigChanged(callback) {
      if (!b) return () => {};
      let active = true;
      let stop: (() => void) | null = null;
      b.listen("config-changed", () => active && callback()).then(
        (unlisten) => (active ? (stop = unlisten) : unlisten()),
        (e) => console.error("kelp-ui: config-changed listener", e),
      );
      return () => {
        active = false;
        stop?.();
      };
    },
    copyText,
    async saveText(name, contents, type = "text/plain") {
      if (b) {
        try {
          return await b.invoke("save_text_file", { name, contents });
        } catch (e) {
          throw new ApiError(ipcErrorMessage(e));
        }
      }
      const url = URL.createObjectURL(new Blob([contents], { type }));
      const a = document.createElement("a");
      a.href = url;
      a.download = name;
      a.style.display = "none";
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
      return true;
    },
    openExternal(url) {
      if (!b) return false;
      b.invoke("open_link", { url }).catch((e) =>
        options.onError?.(`Couldn't open ${url}: ${ipcErrorMessage(e)}`),
      );
      return true;
    },
    link,
  };
  return backend;
}

export function link(page: string): string {
  return page === "dashboard" ? "/" : `/${page}`;
}

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // clipboard refused (no permission, not focused): fall back to the copy command
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.top = "0";
  area.style.left = "0";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch {
    // refused as well: reported below
  } finally {
    area.remove();
  }
  if (!copied) throw new ApiError("Couldn't copy: this browser did not allow access to the clipboard.");
}

export { captureTokenFromAddress };
