import { platform } from "../format";
import { api, config, isLocked, patchSettings } from "../store";
import { Segmented, SettingRow, Switch } from "../widgets/controls";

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
        {caps.appSettings ? "How the app starts, where it lives and how this page looks." : "How this page looks."}
      </p>
      <div class="card">
        {caps.appSettings && (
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
        <SettingRow label="Theme" locked={isLocked("app.theme")} last={!caps.appSettings}>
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
              true,
            )}
          </>
        )}
      </div>
    </section>
  );
}
