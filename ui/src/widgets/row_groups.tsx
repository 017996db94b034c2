import type { VNode } from "preact";

export const ROWS_PER_GROUP = 25;

// The rows of a long table as groups of `ROWS_PER_GROUP`, each its own <tbody>. The style sheet
// (`table.rows`) skips the styling, layout and painting of a group while it is out of view, taking
// it as `--n` rows high meanwhile: hundreds of rows then cost what a screenful does, and a group
// is laid out when it scrolls near. Rows stay in the page, so finding text and reading them
// aloud work as before. Groups are keyed by position, so that rows kept from the last draw stay
// where they were.
export function rowGroups(rows: VNode[]): VNode[] {
  const groups: VNode[] = [];
  for (let at = 0; at < rows.length; at += ROWS_PER_GROUP) {
    const part = rows.slice(at, at + ROWS_PER_GROUP);
    groups.push(
      <tbody key={at} style={`--n: ${part.length}`}>
        {part}
      </tbody>,
    );
  }
  return groups;
}

// The same groups made by hand, for rows made by hand: `row(i)` makes the i-th of `count` rows.
export function rowGroupElements(count: number, row: (i: number) => HTMLTableRowElement): HTMLTableSectionElement[] {
  const groups: HTMLTableSectionElement[] = [];
  for (let at = 0; at < count; at += ROWS_PER_GROUP) {
    const group = document.createElement("tbody");
    const end = Math.min(count, at + ROWS_PER_GROUP);
    group.style.setProperty("--n", String(end - at));
    for (let i = at; i < end; i++) group.append(row(i));
    groups.push(group);
  }
  return groups;
}
