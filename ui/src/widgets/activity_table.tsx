import type { ActivityRecord } from "../api/views";
import { errorText, formatEventTime, formatLatency, outcomeWords, redactedCell, via } from "../format";
import { ChannelIcon } from "./icons";

const outcomeTone: Record<string, string> = {
  sent: "green",
  warned: "yellow",
  blocked: "red",
  audited: "yellow",
  passed: "grey",
  error: "red",
  rate_limited: "amber",
};

export function ActivityTable({ rows, empty }: { rows: ActivityRecord[]; empty: string }) {
  const now = Date.now();
  return (
    <table class="activity">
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
      <tbody>
        {rows.length === 0 ? (
          <tr>
            <td colSpan={6} class="empty">
              {empty}
            </td>
          </tr>
        ) : (
          rows.map((r, i) => (
            <tr key={`${r.at_ms}-${i}`} title={r.error ? errorText(r.error) : undefined}>
              <td>{formatEventTime(r.at_ms, now)}</td>
              <td class="via">
                <ChannelIcon channel={r.channel} size={15} />
                <span>{via(r)}</span>
              </td>
              <td>{r.model ?? ""}</td>
              <td>{redactedCell(r)}</td>
              <td>
                <span class={`pill tone-${outcomeTone[r.outcome] ?? "grey"}`}>{outcomeWords[r.outcome] ?? r.outcome}</span>
              </td>
              <td class="num">+{formatLatency(r.added_ms)}</td>
            </tr>
          ))
        )}
      </tbody>
    </table>
  );
}
