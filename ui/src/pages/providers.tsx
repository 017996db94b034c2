import { useState } from "preact/hooks";
import { bridge } from "../api/backend";
import { ipcErrorMessage } from "../api/error";
import { parseTimeout } from "../page_logic";
import { samples } from "../samples";
import { config, isLocked, patchSettings, toast } from "../store";
import { LockIcon, SettingRow, Switch } from "../widgets/controls";
import { CommitField } from "../widgets/fields";

type Section = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

const providers = [
  { key: "anthropic", heading: "Anthropic", line: "Messages API, at /anthropic" },
  { key: "openai", heading: "OpenAI", line: "Chat Completions and Responses, at /openai/v1" },
];

const outbound = [
  { value: "system", label: "Use system proxy" },
  { value: "none", label: "No proxy" },
  { value: "custom", label: "Custom" },
];

const text = (v: unknown): string => (v === undefined || v === null ? "" : String(v));

export default function ProvidersPage() {
  const settings = config.value?.settings ?? {};
  const network = (settings.network ?? {}) as Section;
  const proxyLocked = isLocked("network.outbound_proxy");
  const caLocked = isLocked("network.extra_ca_file");
  const ipc = bridge() !== undefined;
  // "Custom" needs an address, and the server refuses the one without the other: chosen while
  // none is saved, it only opens the address row, and the address is sent together with it.
  const [pendingCustom, setPendingCustom] = useState(false);
  const showUrl = pendingCustom || network.outbound_proxy === "custom";
  const chooseOutbound = (value: string) => {
    if (value === "custom" && !network.proxy_url) {
      setPendingCustom(true);
      return;
    }
    setPendingCustom(false);
    void patchSettings({ network: { outbound_proxy: value } });
  };
  const saveProxyUrl = async (url: string | null) => {
    const patch: Section = pendingCustom && url ? { outbound_proxy: "custom", proxy_url: url } : { proxy_url: url };
    if (await patchSettings({ network: patch }, "Saved")) setPendingCustom(false);
  };

  const chooseCa = async () => {
    const b = bridge();
    if (!b) return;
    try {
      const path = await b.invoke("pick_file", { title: "Choose a CA certificate (PEM)" });
      if (typeof path === "string" && path)
        await patchSettings({ network: { extra_ca_file: path } }, "CA certificate saved");
    } catch (e) {
      toast.error(ipcErrorMessage(e));
    }
  };

  return (
    <section class="page">
      <header class="page-head">
        <h1>Providers</h1>
      </header>
      <p class="subtitle">Turn providers on and choose where their traffic goes.</p>

      {providers.map((p) => (
        <ProviderCard
          key={p.key}
          name={p.key}
          heading={p.heading}
          line={p.line}
          values={((settings.providers ?? {}) as Section)[p.key] ?? {}}
        />
      ))}

      <GatewayPort port={settings.proxy?.port} />

      <div class="card">
        <h2>Network</h2>
        <SettingRow label="Outbound proxy" controlId="outbound-proxy" description="How the proxy reaches the providers." locked={proxyLocked}>
          <select
            id="outbound-proxy"
            class="input select"
            value={pendingCustom ? "custom" : text(network.outbound_proxy)}
            disabled={proxyLocked}
            onChange={(e) => chooseOutbound(e.currentTarget.value)}
          >
            {outbound.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </SettingRow>
        {showUrl && (
          <SettingRow label="Proxy URL" controlId="proxy-url" description={samples.proxyUrl} locked={isLocked("network.proxy_url")}>
            {/* Never disabled by a lock: the server refuses such a change and says why. */}
            <CommitField
              id="proxy-url"
              class="input wide-280"
              value={text(network.proxy_url)}
              commit={(t) => void saveProxyUrl(t.trim() || null)}
            />
          </SettingRow>
        )}
        <SettingRow
          label="Extra CA certificate"
          controlId="extra-ca"
          description="A PEM file to trust for upstream TLS, e.g. for a company TLS-inspecting proxy."
          locked={caLocked}
          last
        >
          <div class="row-line">
            <CommitField
              id="extra-ca"
              class="input wide-280"
              placeholder="None"
              value={text(network.extra_ca_file)}
              disabled={caLocked}
              commit={(t) => void patchSettings({ network: { extra_ca_file: t.trim() || null } }, "Saved")}
            />
            {ipc && (
              <button type="button" class="button" onClick={chooseCa}>
                Choose file
              </button>
            )}
          </div>
        </SettingRow>
      </div>
    </section>
  );
}

function ProviderCard({ name, heading, line, values }: { name: string; heading: string; line: string; values: Section }) {
  const locked = isLocked(`providers.${name}`);
  const save = (field: string, value: unknown) => void patchSettings({ providers: { [name]: { [field]: value } } }, "Saved");
  return (
    <div class="card">
      <div class="card-title">
        <h2>{heading}</h2>
        {locked && <LockIcon />}
        <Switch label={`${heading} enabled`} checked={values.enabled !== false} disabled={locked} onChange={(v) => save("enabled", v)} />
      </div>
      <p class="hint">{line}</p>
      <div class="fields">
        <label>
          Upstream base URL
          <CommitField value={text(values.upstream)} disabled={locked} commit={(t) => save("upstream", t.trim())} />
        </label>
        <SecondsField
          label="Connect timeout (seconds)"
          value={values.connect_timeout_secs}
          disabled={locked}
          save={(n) => save("connect_timeout_secs", n)}
        />
        <SecondsField
          label="Idle timeout while streaming (seconds)"
          value={values.idle_timeout_secs}
          disabled={locked}
          save={(n) => save("idle_timeout_secs", n)}
        />
      </div>
      <p class="hint">
        Use a gateway URL here if your company routes API traffic through one. Plain http is only allowed for localhost.
      </p>
    </div>
  );
}

// A timeout in whole seconds (rounded); what is not a positive number is not sent, and the field
// shows the value in force again.
function SecondsField(props: { label: string; value: unknown; disabled: boolean; save: (seconds: number) => void }) {
  return (
    <label>
      {props.label}
      <CommitField
        type="number"
        min={1}
        value={text(props.value)}
        disabled={props.disabled}
        commit={(t) => {
          const n = parseTimeout(t);
          if (n === null) return false;
          props.save(n);
        }}
      />
    </label>
  );
}

// The port the gateway listens on, which the listen-error banner sends people to. The server
// checks the number (0, a port above 65535 or the admin port are refused with its own message).
function GatewayPort({ port }: { port: number | undefined }) {
  const locked = isLocked("proxy.port");
  return (
    <div class="card" id="gateway">
      <SettingRow
        label="Gateway port"
        controlId="gateway-port"
        description="Where API clients, the browser extension and the desktop apps reach Kelp on 127.0.0.1. Takes effect after a restart."
        locked={locked}
        last
      >
        <CommitField
          id="gateway-port"
          type="number"
          class="input number"
          min={1}
          max={65535}
          value={text(port)}
          disabled={locked}
          commit={(t) => {
            const n = t.trim() === "" ? NaN : Math.round(Number(t));
            if (!Number.isFinite(n)) return false;
            void patchSettings({ proxy: { port: n } }, "Saved");
          }}
        />
      </SettingRow>
    </div>
  );
}
