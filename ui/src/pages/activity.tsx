import { useEffect, useState } from "preact/hooks";
import type { ActivityRecord } from "../api/views";
import { api, config, status, toast } from "../store";
import { ActivityTable } from "../widgets/activity_table";
import { errorMessage, save } from "../widgets/controls";

const providers = [
  { value: "", label: "All providers" },
  { value: "anthropic", label: "Anthropic" },
  { value: "openai", label: "OpenAI" },
];

const outcomes = [
  { value: "", label: "All results" },
  { value: "sent", label: "Sent" },
  { value: "warned", label: "Warned" },
  { value: "blocked", label: "Blocked" },
  { value: "audited", label: "Audited" },
  { value: "passed", label: "Passed" },
  { value: "error", label: "Error" },
  { value: "rate_limited", label: "Rate limited" },
];

export const LIST_LIMIT = 500;
export const EXPORT_LIMIT = 10_000;

export default function ActivityPage() {
  const [provider, setProvider] = useState("");
  const [outcome, setOutcome] = useState("");
  const [rows, setRows] = useState<ActivityRecord[]>([]);
  const today = status.value?.requests_today;
  const days = config.value?.settings?.logging as { activity_retention_days?: number } | undefined;
  const filter = { provider: provider || null, outcome: outcome || null };

  useEffect(() => {
    let live = true;
    api()
      .activity({ ...filter, limit: LIST_LIMIT })
      .then((r) => live && setRows(r as ActivityRecord[]))
      .catch((e) => live && toast.error(errorMessage(e)));
    return () => {
      live = false;
    };
  }, [provider, outcome, today]);

  const exportCsv = async () => {
    try {
      const csv = await api().activityCsv({ ...filter, limit: EXPORT_LIMIT });
      await save("kelp-activity.csv", csv, "text/csv");
    } catch (e) {
      toast.error(errorMessage(e));
    }
  };

  return (
    <section class="page">
      <header class="page-head">
        <h1>Activity</h1>
      </header>
      <p class="subtitle">
        An audit trail of counts and outcomes. Prompts, replies and original values are never stored. Kept for{" "}
        {days?.activity_retention_days ?? 30} days.
      </p>
      <div class="toolbar">
        <Choice label="Provider" options={providers} value={provider} onChange={setProvider} />
        <Choice label="Result" options={outcomes} value={outcome} onChange={setOutcome} />
        <button type="button" class="button" onClick={exportCsv}>
          Export CSV
        </button>
      </div>
      <div class="card flush">
        <ActivityTable rows={rows} empty="No requests match." />
      </div>
    </section>
  );
}

function Choice(props: {
  label: string;
  options: { value: string; label: string }[];
  value: string;
  onChange: (v: string) => void;
}) {
  return (
    <select
      class="input select"
      aria-label={props.label}
      value={props.value}
      onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
    >
      {props.options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}
