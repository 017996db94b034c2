// What the pages compute from what the user typed or the server answered, kept apart from the
// drawing so it can be checked on its own.
import { formatNumber, type Platform } from "./format";

// ---- words and counts -------------------------------------------------------------------------

// "1 entry", "0 entries", "1,234 entries": the singular for exactly one, the number grouped.
export function countOf(n: number, one: string, many: string): string {
  return `${formatNumber(n)} ${n === 1 ? one : many}`;
}

export const requestsToday = (n: number): string => `${n}${n === 1 ? " request today" : " requests today"}`;
export const dayLabel = (n: number): string => `${n}${n === 1 ? " day" : " days"}`;

// ---- kinds of values --------------------------------------------------------------------------

export const KIND_MAX = 32;

// A kind as the user types it: upper case, anything but A-Z, 0-9 and "_" turned into "_", what
// comes before the first letter dropped, at most 32 characters.
export function normaliseKind(text: string): string {
  const upper = text.trim().toUpperCase().replace(/[^A-Z0-9_]/g, "_");
  const first = upper.search(/[A-Z]/);
  return first < 0 ? "" : upper.slice(first, first + KIND_MAX);
}

export const isValidKind = (kind: string): boolean => /^[A-Z][A-Z0-9_]{0,31}$/.test(kind);

// Phone regions typed as "us, gb ca": one upper-case code per entry.
export const splitRegions = (text: string): string[] =>
  text
    .split(/[\s,]+/)
    .map((p) => p.trim().toUpperCase())
    .filter((p) => p !== "");

// The format of a dictionary list, from the file's name.
export function listFormat(fileName: string): "csv" | "yaml" | "text" {
  const n = fileName.toLowerCase();
  if (n.endsWith(".csv") || n.endsWith(".tsv")) return "csv";
  if (n.endsWith(".yaml") || n.endsWith(".yml")) return "yaml";
  return "text";
}

export interface Term {
  term: string;
  type: string;
  match_case?: boolean;
}

// Dictionary rows that match a search (term or type, ignoring case), each with its position in the
// user's list, which removal needs.
export function searchTerms(terms: readonly Term[], query: string): { term: Term; index: number }[] {
  const q = query.trim().toLowerCase();
  const out: { term: Term; index: number }[] = [];
  terms.forEach((term, index) => {
    if (!q || term.term.toLowerCase().includes(q) || term.type.toLowerCase().includes(q)) out.push({ term, index });
  });
  return out;
}

// The rules document the live regex test runs on: the user's rules with one regex rule and
// nothing else that could match, so what the line shows is the pattern's own doing.
export function regexTestRules(user: Record<string, unknown>, type: string, pattern: string): Record<string, unknown> {
  const copy = JSON.parse(JSON.stringify(user ?? {})) as Record<string, unknown>;
  const detectors = (copy.detectors ?? {}) as Record<string, Record<string, unknown>>;
  for (const key of ["email", "phone", "card", "iban", "secret", "ip", "url", "natid", "ner"]) {
    detectors[key] = { ...(detectors[key] ?? {}), enabled: false };
  }
  return { ...copy, detectors, dictionary: [], allowlist: [], regex: [{ name: "test", type, pattern }] };
}

export const stripRegexPrefix = (message: string): string => message.replace(/^regex rule "test": /, "");

// ---- numbers typed into fields ----------------------------------------------------------------

// A document limit: rounded, and inside its range, or the message to show.
export function parseLimit(text: string, min: number, max: number): { value: number } | { error: string } {
  const t = text.trim();
  const n = t === "" ? NaN : Math.round(Number(t));
  if (!Number.isFinite(n) || n < min || n > max) return { error: `Enter a number from ${min} to ${max}.` };
  return { value: n };
}

// A provider timeout: a finite number above 0, rounded; anything else is ignored (null).
export function parseTimeout(text: string): number | null {
  const t = text.trim();
  const n = t === "" ? NaN : Number(t);
  return Number.isFinite(n) && n > 0 ? Math.round(n) : null;
}

// ---- documents --------------------------------------------------------------------------------

export function extensionsText(extensions: readonly string[]): string {
  const shown = extensions.slice(0, 8).map((e) => `.${e}`).join(" ");
  const more = extensions.length - 8;
  return more > 0 ? `${shown} and ${more} more` : shown;
}

export interface Converted {
  pages: number;
  scanned_pages: number;
  images_dropped: number;
}

// The note under the playground's text after a PDF was read.
export function pdfNote(fileName: string, c: Converted): string {
  let note = `${fileName}: ${c.pages}${c.pages === 1 ? " page" : " pages"} read as text`;
  const left: string[] = [];
  if (c.scanned_pages) left.push(`${c.scanned_pages}${c.scanned_pages === 1 ? " scanned page" : " scanned pages"}`);
  if (c.images_dropped) left.push(`${c.images_dropped}${c.images_dropped === 1 ? " image" : " images"}`);
  if (left.length) note += `; ${left.join(" and ")} left out`;
  return `${note}. This is what the model gets in place of the file, before redaction.`;
}

export const percent = (done: number, total: number): number => (total > 0 ? Math.round((done / total) * 100) : 0);

// ---- placeholders -----------------------------------------------------------------------------

export const formatValid = (format: string): boolean => format.includes("{TYPE}") && format.includes("{N}");

// The placeholder an e-mail address gets in the given format, or "—" while the format lacks a part.
export const formatPreview = (format: string): string =>
  formatValid(format) ? format.replace("{TYPE}", "EMAIL").replace("{N}", "1") : "—";

// What the model receives as the privacy note.
export function noteReceived(field: string, fallback: string, format: string): string {
  const text = field.trim() || fallback;
  return text.replaceAll("{example}", formatValid(format) ? formatPreview(format) : "[EMAIL_1]");
}

// The value saved for the note: none when it says what the default says.
export function noteToSave(field: string, fallback: string): string | null {
  const t = field.trim();
  return t === "" || t === fallback ? null : t;
}

// ---- highlighting -----------------------------------------------------------------------------

export interface Match {
  start: number;
  end: number;
  kind: string;
}

// A match as a range of the text's UTF-16 code units, as strings index it.
export interface Mark {
  start: number;
  end: number;
  kind: string;
}

export interface Piece {
  text: string;
  kind?: string;
}

// The matches' byte offsets (UTF-8, as the engine counts) as ranges of the text. One walk over
// the text counts each character's UTF-8 length, stepping over runs of ASCII (a byte a code unit)
// found by a regular expression, and a lone surrogate counting as the three bytes of the U+FFFD it
// is encoded as. Encoding the text and decoding the bytes between the offsets costs the page
// several times more: a thousand small decodings each make a string and a view of the bytes.
// Offsets that run backwards, past the end or into the middle of a character are skipped rather
// than drawn in the wrong place.
export function textMarks(text: string, matches: readonly Match[] | null | undefined): Mark[] {
  const marks: Mark[] = [];
  if (!matches?.length) return marks;
  const n = text.length;
  const wide = /[^\x00-\x7f]/g;
  let i = 0; // the code unit at byte `byte`
  let byte = 0;
  let ascii = 0; // the code units from `i` to this one are ASCII
  const walk = (target: number): number => {
    while (byte < target && i < n) {
      if (i < ascii) {
        const step = Math.min(target - byte, ascii - i);
        i += step;
        byte += step;
        continue;
      }
      const c = text.charCodeAt(i);
      if (c < 0x80) {
        wide.lastIndex = i;
        ascii = wide.test(text) ? wide.lastIndex - 1 : n;
        continue;
      }
      if (c < 0x800) byte += 2;
      else if (c >= 0xd800 && c < 0xdc00 && i + 1 < n && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
        byte += 4;
        i++;
      } else byte += 3;
      i++;
    }
    return byte === target ? i : -1;
  };
  let at = 0; // the byte after the last mark
  for (const m of matches) {
    if (!(m.start >= at && m.end > m.start)) continue;
    const i0 = i;
    const byte0 = byte;
    const ascii0 = ascii;
    const start = walk(m.start);
    const end = start < 0 ? -1 : walk(m.end);
    if (end < 0) {
      // Back to where the walk was, for the matches after this one.
      i = i0;
      byte = byte0;
      ascii = ascii0;
      continue;
    }
    marks.push({ start, end, kind: m.kind });
    at = m.end;
  }
  return marks;
}

// A long text as blocks of about `size` characters, for the page to draw as separate blocks that
// are laid out only when in view. A block ends at a line break outside any mark, and that break
// is left out: the end of the block breaks the line, so the text reads and copies as before. A
// break is kept where cutting would leave nothing after it. A block is the text from `start` to
// `end` with the marks `from` to `to` (indices into the marks) inside it; its pieces are made only
// when it is drawn. `lines` guesses the block's height until it is drawn: its lines, long ones
// counted as one line per `lineChars` characters.
export interface Block {
  start: number;
  end: number;
  from: number;
  to: number;
  lines: number;
}

export const BLOCK_CHARS = 2000;

export function textBlocks(text: string, marks: readonly Mark[], size = BLOCK_CHARS, lineChars = 100): Block[] {
  const blocks: Block[] = [];
  let start = 0;
  let mark = 0; // the first mark not before the block
  let inside = 0; // the first mark that may hold a break being looked at
  while (start < text.length) {
    let look = start + size;
    let cut = -1;
    for (;;) {
      cut = text.indexOf("\n", look);
      if (cut < 0 || cut + 1 === text.length) {
        cut = -1;
        break;
      }
      while (inside < marks.length && marks[inside].end <= cut) inside++;
      if (inside < marks.length && marks[inside].start <= cut) look = marks[inside].end;
      else break;
    }
    const end = cut < 0 ? text.length : cut;
    const from = mark;
    while (mark < marks.length && marks[mark].end <= end) mark++;
    blocks.push({ start, end, from, to: mark, lines: lineCount(text, start, end, lineChars) });
    if (cut < 0) break;
    start = cut + 1;
  }
  return blocks;
}

function lineCount(text: string, start: number, end: number, lineChars: number): number {
  let lines = 0;
  for (let at = start; ; ) {
    const next = text.indexOf("\n", at);
    const stop = next < 0 || next >= end ? end : next;
    lines += Math.max(1, Math.ceil((stop - at) / lineChars));
    if (stop === end) return lines;
    at = stop + 1;
  }
}

// The pieces of one block: its text cut at its marks.
export function blockPieces(text: string, marks: readonly Mark[], block: Block): Piece[] {
  const pieces: Piece[] = [];
  let at = block.start;
  for (let i = block.from; i < block.to; i++) {
    const m = marks[i];
    if (m.start > at) pieces.push({ text: text.slice(at, m.start) });
    pieces.push({ text: text.slice(m.start, m.end), kind: m.kind });
    at = m.end;
  }
  if (at < block.end) pieces.push({ text: text.slice(at, block.end) });
  return pieces;
}

// ---- addresses --------------------------------------------------------------------------------

export const DEFAULT_ENDPOINTS = {
  anthropic: "http://127.0.0.1:8787/anthropic",
  openai: "http://127.0.0.1:8787/openai/v1",
};

// The port of the API card: from the Anthropic address, else the settings, else 8787.
export function apiPort(anthropic: string | undefined, settingsPort: number | undefined): number {
  const m = anthropic?.match(/:(\d+)\//);
  if (m) return Number(m[1]);
  return settingsPort ?? 8787;
}

// The chat sites the extension protects, ChatGPT's first, as the card's detail.
export function sitesDetail(web: { claude_ai?: boolean; chatgpt_com?: boolean } | undefined): string {
  const on: string[] = [];
  if (web?.chatgpt_com !== false) on.push("chatgpt.com");
  if (web?.claude_ai !== false) on.push("claude.ai");
  return on.length ? on.join(" · ") : "No sites turned on";
}

export type Shell = "unix" | "windows";

// The lines that point API clients at Kelp, for this session and for good. The permanent lines go
// to the login shell's file of this system: zsh's on a Mac, bash's elsewhere.
export function envCommands(
  shell: Shell,
  anthropic: string,
  openai: string,
  system: Platform,
): { sessionTitle: string; session: string[]; permanentTitle: string; permanent: string[] } {
  if (shell === "windows") {
    return {
      sessionTitle: "For the current PowerShell window only:",
      session: [`$env:ANTHROPIC_BASE_URL = "${anthropic}"`, `$env:OPENAI_BASE_URL = "${openai}"`],
      permanentTitle: "To keep them for your user account:",
      permanent: [`setx ANTHROPIC_BASE_URL "${anthropic}"`, `setx OPENAI_BASE_URL "${openai}"`],
    };
  }
  const [file, other, otherShell] = system === "mac" ? ["~/.zshrc", "~/.bashrc", "bash"] : ["~/.bashrc", "~/.zshrc", "zsh"];
  return {
    sessionTitle: "For the current terminal only:",
    session: [`export ANTHROPIC_BASE_URL=${anthropic}`, `export OPENAI_BASE_URL=${openai}`],
    permanentTitle: `To keep them for your user account (use ${other} for ${otherShell}):`,
    permanent: [
      `echo 'export ANTHROPIC_BASE_URL=${anthropic}' >> ${file}`,
      `echo 'export OPENAI_BASE_URL=${openai}' >> ${file}`,
    ],
  };
}

// Where captures go before the first status says it: this system's data directory.
export const defaultCaptureDir = (system: Platform): string =>
  system === "mac" ? "~/Library/Application Support/Kelp/captures" : "~/.local/share/kelp/captures";

// ---- lists of days ----------------------------------------------------------------------------

// The entry lifetimes offered: the fixed ones, and the saved value when it is none of them.
export function ttlChoices(saved: number | undefined): number[] {
  const fixed = [1, 7, 30, 90];
  return saved !== undefined && Number.isFinite(saved) && !fixed.includes(saved)
    ? [...fixed, saved].sort((a, b) => a - b)
    : fixed;
}

// Bars of the by-kind card: counts above 0, largest first, each with its share of the largest.
export function kindBars(counts: Record<string, number> | null | undefined): { kind: string; count: number; share: number }[] {
  const rows = Object.entries(counts ?? {})
    .filter(([, n]) => n > 0)
    .sort((a, b) => b[1] - a[1]);
  const largest = Math.max(1, rows[0]?.[1] ?? 1);
  return rows.map(([kind, count]) => ({ kind, count, share: count / largest }));
}

// "Plus 2 terms from your organisation": what the rules in force add to the user's own.
export function policyAdds(effective: number, own: number, one: string, many: string): string | null {
  const n = effective - own;
  return n > 0 ? `Plus ${n} ${n === 1 ? one : many} from your organisation` : null;
}
