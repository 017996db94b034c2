import type { Mode } from "../api/views";
import { api, config, isLocked, patchSettings, status, toast } from "../store";
import { LockIcon, Segmented, Switch } from "../widgets/controls";
import { StatusBadge } from "../widgets/status_badge";
import { formatLatency, formatNumber } from "../format";

const modes = [
  { value: "redact", label: "Redact" },
  { value: "audit", label: "Audit only" },
  { value: "off", label: "Off" },
] as const;

const modeText: Record<Mode, string> = {
  redact: "Matches are replaced before sending and restored in replies.",
  audit:
    "Traffic is sent unchanged. Matches are only counted, and listed under Recent matches if that is on in General, so you can trial rules on real work.",
  off: "Traffic passes through untouched and nothing is counted.",
};

export default function Dashboard() {
  const s = status.value;
  const settings = config.value?.settings;
  const mode: Mode = settings?.behavior?.mode ?? "redact";
  const locked = isLocked("behavior.mode");
  const running = s?.running ?? true;
  return (
    <section class="page">
      <header class="page-head">
        <h1>Dashboard</h1>
        <StatusBadge status={s} />
        <div class="head-controls">
          <Segmented
            compact
            label="Mode"
            title={modeText[mode]}
            options={modes}
            value={mode}
            disabled={!settings || locked}
            onChange={(m) => void patchSettings({ behavior: { mode: m } })}
          />
          {locked && <LockIcon />}
          <span class="switch-label">Proxy</span>
          <Switch
            checked={running}
            label="Proxy running"
            onChange={async (next) => {
              try {
                status.value = await api().setRunning(next);
              } catch (e) {
                toast.error((e as Error).message);
              }
            }}
          />
        </div>
      </header>
      {mode !== "redact" && <p class="note">{modeText[mode]}</p>}
      <div class="tiles">
        <Tile label="Requests today" value={formatNumber(s?.requests_today)} />
        <Tile label={mode === "audit" ? "Values found" : "Values redacted"} value={formatNumber(s?.redacted_today)} />
        <Tile label="Blocked requests" value={formatNumber(s?.blocked_today)} />
        <Tile label="Added latency, median" value={formatLatency(s?.added_latency_median_ms)} />
      </div>
    </section>
  );
}

function Tile({ label, value }: { label: string; value: string }) {
  return (
    <div class="card tile">
      <div class="tile-label">{label}</div>
      <div class="tile-value">{value}</div>
    </div>
  );
}
