import { useEffect, useState } from "preact/hooks";
import type { CertStatus } from "../api/views";
import { platform } from "../format";
import { DEFAULT_ENDPOINTS, defaultCaptureDir, envCommands, type Shell } from "../page_logic";
import { links } from "../samples";
import { advanced, api, config, isLocked, patchSettings, status, toast } from "../store";
import { CopyButton, Segmented, Switch, errorMessage, onExternalLink } from "../widgets/controls";

type Action = "setup" | "remove" | "open" | "openChatgpt";

const running: Record<Action, string> = {
  setup: "Setting up…",
  remove: "Removing…",
  open: "Opening…",
  openChatgpt: "Opening…",
};

const shells = [
  { value: "unix", label: "macOS and Linux" },
  { value: "windows", label: "Windows PowerShell" },
] as const;

export default function SetupPage() {
  const caps = api().capabilities;
  const endpoints = { ...DEFAULT_ENDPOINTS, ...(status.value?.endpoints ?? {}) };
  const showAdvanced = advanced();
  return (
    <section class="page">
      <header class="page-head">
        <h1>Client setup</h1>
      </header>
      <p class="subtitle">
        Set these before starting Claude Code, an SDK script or an editor. Your API keys stay in your client; the proxy
        never stores them.
      </p>
      {caps.desktopApps && <DesktopApps />}
      {caps.apiEndpoints && <Endpoints anthropic={endpoints.anthropic} openai={endpoints.openai} />}
      {caps.apiEndpoints && <Environment anthropic={endpoints.anthropic} openai={endpoints.openai} />}
      <Websites />
      {showAdvanced && caps.apiEndpoints && <PerClient anthropic={endpoints.anthropic} openai={endpoints.openai} />}
      <Verify />
    </section>
  );
}

function DesktopApps() {
  const [cert, setCert] = useState<CertStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Action | null>(null);
  const showAdvanced = advanced();
  const interception = (config.value?.settings?.interception ?? {}) as { capture?: boolean };
  const ipc = api().mode === "ipc";

  // Read again whenever the configuration in force moves (the certificate set up or removed from
  // the command line or another window changes it too).
  const revision = status.value?.config_revision;
  useEffect(() => {
    let live = true;
    api()
      .interception()
      .then((c) => live && setCert(c), (e) => live && setError(errorMessage(e)));
    return () => {
      live = false;
    };
  }, [revision]);

  const run = async (action: Action) => {
    setError(null);
    setBusy(action);
    const b = api();
    const call = {
      setup: () => b.interceptionSetup(),
      remove: () => b.interceptionUninstall(),
      open: () => b.interceptionOpen(),
      openChatgpt: () => b.interceptionOpenChatgpt(),
    }[action];
    try {
      setCert(await call());
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };
  const disabled = busy !== null || !cert || !cert.supported;
  const button = (action: Action, label: string) => (
    <button type="button" class="button" disabled={disabled} onClick={() => void run(action)}>
      {busy === action ? running[action] : label}
    </button>
  );
  const capture = typeof interception.capture === "boolean" ? interception.capture : (cert?.capture ?? false);
  const captureLocked = isLocked("interception.capture");

  return (
    <div class="card" id="desktop-apps">
      <h2>Desktop apps</h2>
      <p>
        One local certificate covers both Claude and ChatGPT. With it, Claude's chat, code and sidebar titles are
        redacted on your Claude plan, and ChatGPT's Codex turns on your ChatGPT plan. The gateway setup below is separate
        and stays available.
      </p>
      {showAdvanced && (
        <p class="hint">
          The ChatGPT app sends its model calls through a Codex helper inside the app that ignores the Chromium proxy
          flag. "Open ChatGPT through Kelp" therefore also sets HTTPS_PROXY and the certificate for that helper, so those
          calls are intercepted and redacted too.
        </p>
      )}
      {cert && (
        <p>
          {cert.message}
          {cert.enabled ? " Listener on at " : " Listener off at "}
          <code>127.0.0.1:{cert.port}</code>.
        </p>
      )}
      {showAdvanced && (
        <div class="capture">
          <div class="setting-row last">
            <div class="setting-text">
              <div class="setting-label">Capture traffic</div>
              <div class="setting-description">
                Writes each decrypted request, and what the browser extension sees on chat websites, to{" "}
                <code>{cert?.capture_dir ?? defaultCaptureDir(platform())}</code>
                {ipc && (
                  <>
                    {" "}
                    <button
                      type="button"
                      class="button small"
                      onClick={() => api().revealCaptures().catch((e) => toast.error(errorMessage(e)))}
                    >
                      Open
                    </button>
                  </>
                )}
                . The files contain chat content. Leave this off except when diagnosing a problem or adding a new route.
              </div>
            </div>
            <Switch
              label="Capture traffic"
              checked={capture}
              disabled={captureLocked}
              onChange={(v) => void patchSettings({ interception: { capture: v } })}
            />
          </div>
        </div>
      )}
      <div class="button-rows">
        <div class="row-line">
          {button("setup", "Set up certificate")}
          {button("remove", "Remove certificate")}
        </div>
        <div class="row-line">
          {button("open", "Open Claude through Kelp")}
          {button("openChatgpt", "Open ChatGPT through Kelp")}
        </div>
      </div>
      {error && (
        <p class="error-line" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

function Endpoints({ anthropic, openai }: { anthropic: string; openai: string }) {
  const row = (label: string, address: string) => (
    <div class="address-row">
      <span class="address-label">{label}</span>
      <code>{address}</code>
      <CopyButton text={address} name={`Copy the ${label} endpoint`} />
    </div>
  );
  return (
    <div class="card" id="endpoints">
      <h2>Endpoints</h2>
      <p class="hint">For SDKs, Claude Code, editors and other API clients. Desktop apps and the browser extension don't need these.</p>
      {row("Anthropic Messages", anthropic)}
      {row("OpenAI Chat and Responses", openai)}
    </div>
  );
}

function Environment({ anthropic, openai }: { anthropic: string; openai: string }) {
  const system = platform();
  const [shell, setShell] = useState<Shell>(system === "windows" ? "windows" : "unix");
  const c = envCommands(shell, anthropic, openai, system);
  return (
    <div class="card" id="env">
      <h2>Environment variables</h2>
      <Segmented label="Shell" options={shells} value={shell} onChange={setShell} />
      <p>{c.sessionTitle}</p>
      <div class="code-block">
        <pre>{c.session.join("\n")}</pre>
        <CopyButton text={c.session.join("\n")} name="Copy the commands for this session" />
      </div>
      <p>{c.permanentTitle}</p>
      <div class="code-block">
        <pre>{c.permanent.join("\n")}</pre>
        <CopyButton text={c.permanent.join("\n")} name="Copy the permanent setup commands" />
      </div>
    </div>
  );
}

const sites = [
  { key: "claude_ai", site: "claude.ai" },
  { key: "chatgpt_com", site: "chatgpt.com" },
] as const;

function Websites() {
  const web = (config.value?.settings?.web ?? {}) as Record<string, boolean | undefined>;
  return (
    <div class="card" id="websites">
      <h2>Chat websites</h2>
      <p>
        The Kelp extension for Chrome, Edge and Brave redacts what you send on the Claude and ChatGPT websites and shows
        the real values in the replies. It needs no certificate: Kelp registers itself with the browsers when it starts,
        and the extension talks to it directly. While Kelp is not running, messages on these sites are blocked rather
        than sent unprotected.
      </p>
      {sites.map(({ key, site }) => {
        const locked = isLocked(`web.${key}`);
        return (
          <div class="setting-row" key={key}>
            <div class="setting-text">
              <div class="setting-label">{site}</div>
              <div class="setting-description">Redact messages sent from {site} in the browser.</div>
            </div>
            <Switch
              label={`Protect ${site}`}
              checked={web[key] !== false}
              disabled={locked}
              onChange={(v) => void patchSettings({ web: { [key]: v } })}
            />
          </div>
        );
      })}
      <p class="hint">
        Add the extension from its{" "}
        <a href={links.extensionStore} target="_blank" rel="noreferrer" onClick={onExternalLink}>
          store listing
        </a>{" "}
        (it works in Chrome, Edge and Brave), then reload any open tabs of the two sites.
      </p>
      {advanced() && (
        <p class="hint">
          With Capture traffic on (under Desktop apps), the extension also records what these sites do: each request it
          handled, before and after redaction, and the other requests, WebSocket messages and page data it sees. Reload
          the tab after turning it on. The files contain chat content; turn it off when you are done.
        </p>
      )}
    </div>
  );
}

function PerClient({ anthropic, openai }: { anthropic: string; openai: string }) {
  return (
    <div class="card" id="clients">
      <h2>Per client</h2>
      <dl class="clients">
        <dt>Claude Code</dt>
        <dd>Reads ANTHROPIC_BASE_URL. Start it from a terminal where the variable is set.</dd>
        <dt>Claude desktop app</dt>
        <dd>
          <p>
            Choose Help → Troubleshooting → Enable Developer Mode, then Developer → Configure Third-Party Inference…. In
            Connection, set Inference provider to Gateway and fill in:
          </p>
          <ul>
            <li>
              Gateway base URL: <code>{anthropic}</code>{" "}
              <CopyButton text={anthropic} name="Copy the base URL for the Claude desktop app" />
            </li>
            <li>Gateway API key: your Anthropic API key</li>
            <li>
              Gateway auth scheme: <code>x-api-key</code>
            </li>
          </ul>
          <p>
            Then choose Apply Changes. In this mode the app is billed per token to that API key rather than to your Claude
            plan, and conversations are stored on this computer rather than on the Claude website.
          </p>
        </dd>
        <dt>Anthropic SDKs</dt>
        <dd>
          Read ANTHROPIC_BASE_URL, or pass <code>base_url="{anthropic}"</code> to the client.
        </dd>
        <dt>OpenAI SDKs</dt>
        <dd>
          Read OPENAI_BASE_URL, or pass <code>base_url="{openai}"</code>.
        </dd>
        <dt>Editors and other apps</dt>
        <dd>Use the endpoint as the "base URL" or "API host" in the app's model settings.</dd>
      </dl>
    </div>
  );
}

interface VerifyResult {
  ok: boolean;
  message: string;
  latency_ms: number;
}

function Verify() {
  const [provider, setProvider] = useState("anthropic");
  const [key, setKey] = useState("");
  const [model, setModel] = useState("");
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<VerifyResult | null>(null);
  const [error, setError] = useState<string | null>(null);

  const submit = async (e: Event) => {
    e.preventDefault();
    setResult(null);
    setError(null);
    setTesting(true);
    try {
      setResult((await api().verify({ provider, api_key: key, model: model.trim() || null })) as VerifyResult);
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      // The key is for this one test: it leaves the page whatever the outcome.
      setKey("");
      setTesting(false);
    }
  };

  return (
    <div class="card" id="verify">
      <h2>Verify connection</h2>
      <p class="hint">
        Sends one short request with a made-up email address through the proxy and checks the reply comes back restored.
        Uses a few tokens. The key is used for this test only and is not stored.
      </p>
      <form class="fields verify-form" onSubmit={submit}>
        <label>
          Provider
          <select class="input select" value={provider} onChange={(e) => setProvider(e.currentTarget.value)}>
            <option value="anthropic">Anthropic</option>
            <option value="openai">OpenAI</option>
          </select>
        </label>
        <label>
          API key
          <input
            class="input mono"
            type="password"
            autoComplete="off"
            required
            value={key}
            onInput={(e) => setKey(e.currentTarget.value)}
          />
        </label>
        <label>
          <span>
            Model <span class="hint">(optional)</span>
          </span>
          <input
            class="input mono"
            placeholder={provider === "openai" ? "gpt-4o-mini" : "claude-haiku-5-5"}
            value={model}
            onInput={(e) => setModel(e.currentTarget.value)}
          />
        </label>
        <button type="submit" class="button primary" disabled={testing}>
          {testing ? "Testing…" : "Run test"}
        </button>
      </form>
      <p class={result && !result.ok ? "verify-result bad" : "verify-result"} role="status">
        {result && `${result.ok ? "Working." : "Not working."} ${result.message} (${result.latency_ms} ms)`}
      </p>
      {error && (
        <p class="error-line" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
