import { cloneElement } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ActivityRecord } from "../api/views";
import { errorText, formatEventTime, formatLatency, outcomeWords, redactedCell, via } from "../format";
import { cancelIdle, nearFirst, whenIdle } from "../idle";
import { channelClass } from "./icons";
import { ROWS_PER_GROUP, rowGroups } from "./row_groups";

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

// Up to 500 rows, made once per list: the page redraws on every status change, and the same
// row elements then let the framework skip them. Making thousands of cells is most of what a
// long list costs, so the groups of rows in and near the view are drawn with the list, and the
// others stay empty (as high as their rows, and out of view) until idle time fills them, nearest
// first, one group a turn. A new list starts over from its own groups, so no row of an older list
// is ever shown with it.
export function ActivityTable({ rows, empty }: { rows: ActivityRecord[]; empty: string }) {
  const host = useRef<HTMLTableElement | null>(null);
  const groups = useMemo(() => {
    const now = Date.now();
    const full = rowGroups(rows.map((r, i) => row(r, i, now)));
    return { full, empty: full.map((g) => cloneElement(g, {}, [])) };
  }, [rows]);
  // Where the groups fall is read before this draw changes the page, while its layout is the one
  // on screen; before the table is on the page, all are near.
  const order = useMemo(() => groupsByDistance(host.current, rows.length), [groups]);
  const [filled, setFilled] = useState({ of: groups, count: 0 });
  const count = filled.of === groups ? filled.count : 0;
  useEffect(() => {
    if (count >= order.later.length) return;
    const pending = whenIdle(() => setFilled({ of: groups, count: count + 1 }));
    return () => cancelIdle(pending);
  }, [groups, count]);
  const body = useMemo(() => {
    const shown = new Set([...order.near, ...order.later.slice(0, count)]);
    return groups.full.map((g, i) => (shown.has(i) ? g : groups.empty[i]));
  }, [groups, count]);
  return (
    <table
      class="activity rows"
      ref={(el) => {
        host.current = el;
      }}
    >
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

// The groups of `rows` rows as those near the view and the others, nearest first, each group as
// high as its rows (`--row` in the style sheet) below the table's head.
function groupsByDistance(table: HTMLTableElement | null, rows: number): { near: number[]; later: number[] } {
  const groups = Math.ceil(rows / ROWS_PER_GROUP);
  if (!table) return { near: Array.from({ length: groups }, (_, i) => i), later: [] };
  const row = parseFloat(getComputedStyle(table).getPropertyValue("--row")) || 39;
  const heights = Array.from({ length: groups }, (_, i) => Math.min(ROWS_PER_GROUP, rows - i * ROWS_PER_GROUP) * row);
  return nearFirst((table.tHead ?? table).getBoundingClientRect().bottom, heights, window.innerHeight);
}
