import type { StatusView } from "../api/views";
import { statusSummary, type Tone } from "../format";

// `unreachable`: the last status read failed, so the status shown is no longer known to hold.
export function StatusBadge(props: { status: StatusView | null; compact?: boolean; unreachable?: boolean }) {
  const { status, compact } = props;
  const { label, tone }: { label: string; tone: Tone } = props.unreachable
    ? { label: "Can't reach the proxy", tone: "red" }
    : statusSummary(status);
  return (
    <span class={`badge tone-${tone}${compact ? " compact" : ""}`} data-testid="status-badge">
      <span class="dot" aria-hidden="true" />
      {label}
    </span>
  );
}
