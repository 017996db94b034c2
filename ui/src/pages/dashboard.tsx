import { useEffect, useState } from "preact/hooks";
import type { ActivityRecord, CertStatus, ChannelName, Mode } from "../api/views";
import { advanced, api, config, isLocked, patchSettings, status, toast } from "../store";
import { LockIcon, Segmented, Switch } from "../widgets/controls";
import { StatusBadge } from "../widgets/status_badge";
import { ActivityTable } from "../widgets/activity_table";
import { ChannelIcon } from "../widgets/icons";
import { channelState, errorText, formatAge, formatEventTime, formatLatency, formatNumber } from "../format";
import { apiPort, kindBars, requestsToday, sitesDetail } from "../page_logic";
import { everyWhileShown } from "../shown_timer";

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
  const raw = settings?.behavior?.mode;
  const mode: Mode = raw && Object.hasOwn(modeText, raw) ? raw : "redact";
  const locked = isLocked("behavior.mode");
  const running = s?.running ?? true;
  const audit = mode === "audit";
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
      <ChannelCards />
      <div class="tiles">
        <Tile label="Requests today" value={formatNumber(s?.requests_today)} />
        <Tile label={audit ? "Values found" : "Values redacted"} value={formatNumber(s?.redacted_today)} />
        <Tile label="Blocked requests" value={formatNumber(s?.blocked_today)} />
        <Tile label="Added latency, median" value={formatLatency(s?.added_latency_median_ms)} />
      </div>
      <ByKind counts={s?.redacted_by_kind_today} audit={audit} />
      {advanced() && <Health />}
      {settings?.app?.show_recent_values === true && <RecentMatches />}
      <RecentRequests />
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

const channels: { key: ChannelName; title: string; anchor: string }[] = [
  { key: "extension", title: "Browser extension", anchor: "websites" },
  { key: "desktop", title: "Desktop apps", anchor: "desktop-apps" },
  { key: "api", title: "API endpoints", anchor: "endpoints" },
];

function ChannelCards() {
  const [cert, setCert] = useState<CertStatus | null>(null);
  const [now, setNow] = useState(Date.now());
  // Read again whenever the configuration in force moves: setting up the certificate elsewhere
  // (the command line, another window) turns interception on with it.
  const revision = status.value?.config_revision;
  useEffect(() => {
    let live = true;
    api()
      .interception()
      .then((c) => live && setCert(c))
      .catch(() => {}); // the cards read without the certificate state
    return () => {
      live = false;
    };
  }, [revision]);
  useEffect(() => everyWhileShown(15_000, () => setNow(Date.now())), []);
  const s = status.value;
  const settings = config.value?.settings;
  const detail: Record<ChannelName, string> = {
    extension: sitesDetail(settings?.web),
    desktop: "Claude · ChatGPT",
    api: `Anthropic · OpenAI on :${apiPort(s?.endpoints?.anthropic, settings?.proxy?.port)}`,
  };
  return (
    <div class="channels">
      {channels.map(({ key, title, anchor }) => {
        const state = channelState(key, s, settings, cert, now);
        const count = s?.channels?.[key]?.requests_today ?? 0;
        return (
          <a
            key={key}
            href={`/setup#${anchor}`}
            class={`card channel tone-${state.tone}`}
            aria-label={`${title}: ${state.label}. Open in Client setup`}
          >
            <div class="channel-title">
              <ChannelIcon channel={key} />
              <span>{title}</span>
            </div>
            <div class="channel-state">
              <span class="dot" aria-hidden="true" />
              {state.label}
            </div>
            <div class="channel-detail">{detail[key]}</div>
            <div class="channel-foot">{state.tone === "setup" ? "Set up →" : requestsToday(count)}</div>
          </a>
        );
      })}
    </div>
  );
}

function ByKind({ counts, audit }: { counts: Record<string, number> | undefined; audit: boolean }) {
  const bars = kindBars(counts);
  return (
    <div class="card">
      <h2>{audit ? "Matches by type, today" : "Redactions by type, today"}</h2>
      {bars.length === 0 ? (
        <p class="hint">{audit ? "Nothing found yet today." : "Nothing redacted yet today."}</p>
      ) : (
        <ul class="bars">
          {bars.map((b) => (
            <li key={b.kind}>
              <span class="mono bar-kind">{b.kind}</span>
              <span class="bar-track">
                <span style={{ width: `${(b.share * 100).toFixed(1)}%` }} />
              </span>
              <span class="bar-count">{formatNumber(b.count)}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function Health() {
  const s = status.value;
  const last = s?.last_error;
  const vault = s?.vault;
  const oldest = vault?.oldest_created_at;
  return (
    <div class="card">
      <h2>Health</h2>
      <dl class="facts">
        <dt>Last error</dt>
        <dd>{last ? `${errorText(last.code)}, ${formatEventTime(last.at_ms)}` : "None since start"}</dd>
        <dt>Unknown placeholders in replies</dt>
        <dd>{formatNumber(s?.unknown_placeholders)}</dd>
        <dt>Unrecognised stream events</dt>
        <dd>{formatNumber(s?.unknown_events)}</dd>
        <dt>Vault entries</dt>
        <dd>
          {formatNumber(vault?.entries)}
          {oldest != null && `, oldest ${formatAge(oldest)}`}
        </dd>
      </dl>
    </div>
  );
}

interface RecentMatch {
  at_ms: number;
  kind: string;
  value: string;
  placeholder: string | null;
  times: number;
}

function RecentMatches() {
  const [list, setList] = useState<RecentMatch[]>([]);
  const today = status.value?.requests_today;
  const count = config.value?.settings?.app?.recent_values_count;
  useEffect(() => {
    let live = true;
    api()
      .recentMatches()
      .then((m) => live && setList(m as RecentMatch[]))
      .catch(() => {}); // the last list stays
    return () => {
      live = false;
    };
  }, [today, count]);
  const unchanged = list.filter((m) => m.placeholder === null).length;
  return (
    <div class="card flush">
      <div class="card-head">
        <h2>Recent matches</h2>
        <p class="hint">
          {unchanged > 0 && <strong>{unchanged} sent unchanged. </strong>}
          In memory only. Forgotten on restart, when the vault is cleared or when this is turned off in{" "}
          <a href="/general">General</a>.
        </p>
      </div>
      <table class="activity matches">
        <thead>
          <tr>
            <th scope="col">Time</th>
            <th scope="col">Type</th>
            <th scope="col">Value</th>
            <th scope="col">Sent as</th>
            <th scope="col" class="num">
              Times
            </th>
          </tr>
        </thead>
        <tbody>
          {list.length === 0 ? (
            <tr>
              <td colSpan={5} class="empty">
                Nothing matched since this was turned on.
              </td>
            </tr>
          ) : (
            list.map((m, i) => (
              <tr key={i}>
                <td>{formatEventTime(m.at_ms)}</td>
                <td class="mono">{m.kind}</td>
                <td class="value">{m.value}</td>
                <td>
                  {m.placeholder === null ? (
                    <span class="pill tone-yellow" title="Audit only: this value left your machine as it is">
                      Sent unchanged
                    </span>
                  ) : (
                    <span class="mono">{m.placeholder}</span>
                  )}
                </td>
                <td class="num">{formatNumber(m.times)}</td>
              </tr>
            ))
          )}
        </tbody>
      </table>
    </div>
  );
}

function RecentRequests() {
  const [rows, setRows] = useState<ActivityRecord[]>([]);
  const today = status.value?.requests_today;
  useEffect(() => {
    let live = true;
    api()
      .activity({ limit: 5 })
      .then((r) => live && setRows(r as ActivityRecord[]))
      .catch(() => {}); // the last list stays
    return () => {
      live = false;
    };
  }, [today]);
  return (
    <div class="card flush">
      <div class="card-head">
        <h2>Recent requests</h2>
        <p class="hint">Counts only. Content is never logged.</p>
      </div>
      <ActivityTable
        rows={rows}
        empty="No requests yet. Set up the extension, a desktop app or an API client in Client setup."
      />
    </div>
  );
}
