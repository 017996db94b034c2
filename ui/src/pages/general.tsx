import { Fragment, type ComponentChildren } from "preact";
import type { Component } from "../api/views";
import { platform } from "../format";
import { links } from "../samples";
import { api, config, isLocked, patchSettings, status, toast } from "../store";
import { CopyButton, Segmented, SettingRow, Switch, errorMessage, onExternalLink, save } from "../widgets/controls";

const themes = [
  { value: "system", label: "Match system" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
] as const;

const counts = [5, 10, 20, 50].map((n) => ({ value: n, label: String(n) }));

type AppKey =
  | "start_at_login"
  | "start_hidden"
  | "show_tray_icon"
  | "hide_dock_icon"
  | "show_recent_values"
  | "advanced_settings";

export default function General() {
  const app = (config.value?.settings?.app ?? {}) as Record<string, unknown>;
  const caps = api().capabilities;
  const mac = platform() === "mac";
  const bar = mac ? "menu bar" : "tray";
  const set = (field: string, value: unknown) => void patchSettings({ app: { [field]: value } });
  const iconShown = app.show_tray_icon !== false;
  const components = status.value?.components ?? [];
  const diagnostics = caps.diagnostics;

  const switchRow = (field: AppKey, label: string, description: string, extraDisabled = false, last = false) => {
    const locked = isLocked(`app.${field}`);
    const id = `app-${field}`;
    return (
      <SettingRow label={label} controlId={id} description={description} locked={locked} last={last}>
        <Switch
          id={id}
          label={label}
          checked={app[field] === true}
          disabled={locked || extraDisabled}
          onChange={(v) => set(field, v)}
        />
      </SettingRow>
    );
  };

  return (
    <section class="page">
      <header class="page-head">
        <h1>General</h1>
      </header>
      <p class="subtitle">
        {caps.appSettings && caps.appStartup
          ? "How the app starts, where it lives and how this page looks."
          : caps.appSettings
            ? "What the pages show and how they look."
            : "How this page looks."}
      </p>
      {caps.appSettings && components.length > 0 && <OpenSource components={components} />}
      <div class="card">
        {caps.appSettings && caps.appStartup && (
          <>
            {switchRow("start_at_login", "Start at login", "The proxy is ready before you open a client.")}
            {switchRow("start_hidden", "Start hidden", `At login, show only the ${bar} icon.`, !iconShown)}
            {switchRow(
              "show_tray_icon",
              mac ? "Show menu bar icon" : "Show tray icon",
              "If off, closing this window quits the app.",
            )}
            {mac &&
              switchRow("hide_dock_icon", "Hide Dock icon", "Live only in the menu bar while the window is closed.", !iconShown)}
          </>
        )}
        <SettingRow label="Theme" locked={isLocked("app.theme")} last={!caps.appSettings && !diagnostics}>
          <Segmented
            label="Theme"
            options={themes}
            value={(app.theme as string) ?? "system"}
            disabled={isLocked("app.theme")}
            onChange={(t) => set("theme", t)}
          />
        </SettingRow>
        {caps.appSettings && (
          <>
            {switchRow(
              "show_recent_values",
              "Show recent matches",
              "A Dashboard list of the last values your rules matched: replaced ones with their placeholders, and in Audit only mode the ones sent unchanged. Kept in memory only and forgotten when turned off. Turn off if you share your screen.",
            )}
            {app.show_recent_values === true && (
              <SettingRow label="How many to show" locked={isLocked("app.recent_values_count")}>
                <Segmented
                  compact
                  label="How many recent matches to show"
                  options={counts}
                  value={app.recent_values_count as number}
                  disabled={isLocked("app.recent_values_count")}
                  onChange={(n) => set("recent_values_count", n)}
                />
              </SettingRow>
            )}
            {switchRow(
              "advanced_settings",
              "Advanced settings",
              "Show providers, activity, the vault, behavior details, custom regex, per-client setup notes and traffic capture. Hidden settings still apply.",
              false,
              !diagnostics,
            )}
          </>
        )}
        {diagnostics && (
          <SettingRow
            label="Diagnostics"
            description="Settings, versions and counts for support. Contains no prompts, values or dictionary terms."
            last
          >
            <button type="button" class="button" onClick={exportDiagnostics}>
              Export diagnostics
            </button>
          </SettingRow>
        )}
      </div>
    </section>
  );
}

async function exportDiagnostics() {
  try {
    const report = await api().diagnostics();
    await save("kelp-diagnostics.json", JSON.stringify(report, null, 2), "application/json");
  } catch (e) {
    toast.error(errorMessage(e));
  }
}

function OpenSource({ components }: { components: Component[] }) {
  const extension = status.value?.extension_version;
  // Addresses are known once the project is published; until then nothing links anywhere, and
  // nothing points to packages to compare with.
  const published = components.some((c) => c.url);
  const sources = [
    { label: "engine", url: links.engineSource },
    { label: "extension", url: links.extensionSource },
  ].filter((l) => l.url);
  return (
    <div class="card">
      <h2>Open source</h2>
      <dl class="facts">
        {components.map((c) => (
          <Fragment key={c.name}>
            <dt>{c.name}</dt>
            <dd>
              <External url={c.url}>{c.version}</External>{" "}
              {c.checksum ? (
                <>
                  <span class="mono hint" title={`SHA-256 of the published package: ${c.checksum}`}>
                    sha256 {c.checksum.slice(0, 12)}…
                  </span>{" "}
                  <CopyButton text={c.checksum} name={`Copy the ${c.name} checksum`} />
                </>
              ) : (
                <span class="hint">local build</span>
              )}
            </dd>
          </Fragment>
        ))}
        <dt>kelp-chrome</dt>
        <dd>
          {extension ? (
            <>
              <External url={links.extensionSource && `${links.extensionSource}/releases/tag/v${extension}`}>
                {extension}
              </External>{" "}
              <span class="hint">browser extension, as it last connected</span>
            </>
          ) : (
            <span class="hint">browser extension, not connected yet</span>
          )}
        </dd>
      </dl>
      <p class="hint">
        These open-source packages find and replace the sensitive values, and the browser extension passes what you
        type on the two chat websites only to this app.
        {sources.length > 0 && (
          <>
            {" "}
            Anyone can read their code{published && " and compare the checksums with the published packages"}. Source:{" "}
            {sources.map((l, i) => (
              <Fragment key={l.label}>
                {i > 0 && ", "}
                <External url={l.url}>{l.label}</External>
              </Fragment>
            ))}
            .
          </>
        )}
        {sources.length === 0 && published && " Anyone can compare the checksums with the published packages."}
      </p>
    </div>
  );
}

// A link opened outside the window, or the plain text while there is no address.
function External({ url, children }: { url: string; children: ComponentChildren }) {
  if (!url) return <span>{children}</span>;
  return (
    <a href={url} target="_blank" rel="noreferrer" onClick={onExternalLink}>
      {children}
    </a>
  );
}
