import type { StatusView } from "../api/views";
import { statusSummary } from "../format";

export function StatusBadge({ status, compact }: { status: StatusView | null; compact?: boolean }) {
  const { label, tone } = statusSummary(status);
  return (
    <span class={`badge tone-${tone}${compact ? " compact" : ""}`} data-testid="status-badge">
      <span class="dot" aria-hidden="true" />
      {label}
    </span>
  );
}
