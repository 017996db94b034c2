import { useMemo } from "preact/hooks";
import type { ActivityRecord } from "../api/views";
import { errorText, formatEventTime, formatLatency, outcomeWords, redactedCell, via } from "../format";
import { channelClass } from "./icons";
import { rowGroups } from "./row_groups";

const outcomeTone: Record<string, string> = {
  sent: "green",
  warned: "yellow",
  blocked: "red",
  audited: "yellow",
  passed: "grey",
  error: "red",
  rate_limited: "amber",
};

const row = (r: ActivityRecord, i: number, now: number) => (
  <tr key={`${r.at_ms}-${i}`} title={r.error ? errorText(r.error) : undefined}>
    <td>{formatEventTime(r.at_ms, now)}</td>
    <td class={`via ${channelClass(r.channel)}`}>{via(r)}</td>
    <td>{r.model ?? ""}</td>
    <td>{redactedCell(r)}</td>
    <td>
      <span class={`pill tone-${outcomeTone[r.outcome] ?? "grey"}`}>{outcomeWords[r.outcome] ?? r.outcome}</span>
    </td>
    <td class="num">{`+${formatLatency(r.added_ms)}`}</td>
  </tr>
);

// Up to 500 rows, drawn once per list: the page redraws on every status change, and the same
// row elements then let the framework skip them.
export function ActivityTable({ rows, empty }: { rows: ActivityRecord[]; empty: string }) {
  const body = useMemo(() => {
    const now = Date.now();
    return rowGroups(rows.map((r, i) => row(r, i, now)));
  }, [rows]);
  return (
    <table class="activity rows">
      <thead>
        <tr>
          <th scope="col">Time</th>
          <th scope="col">Via</th>
          <th scope="col">Model</th>
          <th scope="col">Redacted</th>
          <th scope="col">Result</th>
          <th scope="col" class="num">
            Added
          </th>
        </tr>
      </thead>
      {rows.length === 0 ? (
        <tbody>
          <tr>
            <td colSpan={6} class="empty">
              {empty}
            </td>
          </tr>
        </tbody>
      ) : (
        body
      )}
    </table>
  );
}
