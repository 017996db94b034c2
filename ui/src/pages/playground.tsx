import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { BLOCK_CHARS, blockPieces, pdfNote, textBlocks, textMarks, type Block, type Converted, type Mark, type Match } from "../page_logic";
import { cancelIdle, nearFirst, whenIdle } from "../idle";
import { samples } from "../samples";
import { api } from "../store";
import { FilePicker, errorMessage, readFileAs, useDebounce } from "../widgets/controls";
import { rowGroupElements } from "../widgets/row_groups";

interface Result {
  matches: (Match & { text: string; source: string })[];
  redacted: string;
  restored: string;
  for: string; // the text it was made for
}

export const TEST_DELAY_MS = 250;

// The answers' two boxes sit side by side in the usual window, so their lines hold fewer characters.
const OUTPUT_LINE_CHARS = 60;

const NO_MARKS: Mark[] = [];

// A text of any length in blocks that are laid out only when in view (`.block` in the style
// sheet), so 100 KiB cost what a screenful does until scrolled through. The blocks, and each
// block's text and marks, are put in by hand, a thousand marks being more than the framework
// draws quickly: the blocks in and near the view at once, before the frame that shows them, and
// the others in the idle time after it, nearest first, so that a long text shows as soon as its
// first screenful does and is whole (for finding and copying) a few frames later. A block's pieces
// are cut from the text only when it is filled. The blocks are made once per text; the page's
// other redraws leave them alone, the framework knowing nothing inside the text's element.
function LongText({ tag: Tag, class: cls, text, marks, lineChars }: { tag: "div" | "pre"; class: string; text: string; marks: Mark[]; lineChars?: number }) {
  const host = useRef<HTMLElement | null>(null);
  const blocks = useMemo(() => textBlocks(text, marks, BLOCK_CHARS, lineChars), [text, marks, lineChars]);
  // Which blocks are near the view is read before this draw changes the page, while its layout
  // is still the one on screen: reading it afterwards would lay the page out twice.
  const order = useMemo(() => blocksByDistance(host.current, blocks), [blocks]);
  useLayoutEffect(() => {
    const els = blockElements(host.current!, blocks);
    const fill = (i: number) => fillBlock(els[i], text, marks, blocks[i]);
    const later = [...order.later];
    order.near.forEach(fill);
    // Elements kept from the last text still hold its pieces until filled.
    for (const i of later) els[i].replaceChildren();
    let pending = 0;
    const step = (idle: IdleDeadline) => {
      // At least one block a turn, so that a page never idle still gets whole.
      do fill(later.shift()!);
      while (later.length && idle.timeRemaining() > 1);
      if (later.length) pending = whenIdle(step);
    };
    if (later.length) pending = whenIdle(step);
    return () => cancelIdle(pending);
  }, [blocks]);
  return (
    <Tag
      class={cls}
      ref={(el: HTMLElement | null) => {
        host.current = el;
      }}
    />
  );
}

// One `.block` element per block in `host`, those already there kept, each as many lines high
// as its block is guessed to take until it is drawn.
function blockElements(host: HTMLElement, blocks: Block[]): HTMLElement[] {
  while (host.children.length > blocks.length) host.lastElementChild!.remove();
  while (host.children.length < blocks.length) {
    const el = document.createElement("span");
    el.className = "block";
    host.append(el);
  }
  const els = [...host.children] as HTMLElement[];
  blocks.forEach((b, i) => els[i].style.setProperty("--lines", String(b.lines)));
  return els;
}

// The blocks as those near the view and the others, nearest first. Where a block falls is
// estimated from its lines and the line height of `host`, the element that holds them; before it
// is on the page, all are near.
function blocksByDistance(host: HTMLElement | null, blocks: { lines: number }[]): { near: number[]; later: number[] } {
  if (!host) return { near: blocks.map((_, i) => i), later: [] };
  const style = getComputedStyle(host);
  const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.45;
  return nearFirst(host.getBoundingClientRect().top, blocks.map((b) => b.lines * line), window.innerHeight);
}

function fillBlock(el: HTMLElement, text: string, marks: Mark[], block: Block): void {
  el.replaceChildren(
    ...blockPieces(text, marks, block).map((p) => {
      if (!p.kind) return p.text;
      const mark = document.createElement("mark");
      mark.title = p.kind;
      mark.textContent = p.text;
      return mark;
    }),
  );
}

// The list of the matches below the text. Its rows are made by hand, once per result: a thousand
// of them cost the framework several times more, and the page redraws on every keystroke.
function MatchList({ matches }: { matches: Result["matches"] }) {
  const table = useRef<HTMLTableElement | null>(null);
  useLayoutEffect(() => {
    const el = table.current!;
    const cell = (text: string, cls?: string) => {
      const td = document.createElement("td");
      if (cls) td.className = cls;
      td.textContent = text;
      return td;
    };
    const rows = rowGroupElements(matches.length, (i) => {
      const m = matches[i];
      const tr = document.createElement("tr");
      tr.append(cell(m.text), cell(m.kind, "mono"), cell(m.source));
      return tr;
    });
    el.replaceChildren(el.tHead!, ...rows);
  }, [matches]);
  return (
    <table
      class="list rows hits"
      ref={(el) => {
        table.current = el;
      }}
    >
      <thead>
        <tr>
          <th scope="col">Text</th>
          <th scope="col">Type</th>
          <th scope="col">Found by</th>
        </tr>
      </thead>
    </table>
  );
}

// `value` one frame later: what depends on it is drawn after the frame that shows the rest.
function useAfterFrame<T>(value: T): T {
  const [later, setLater] = useState(value);
  useEffect(() => {
    let timer = 0;
    const frame = requestAnimationFrame(() => (timer = window.setTimeout(() => setLater(value))));
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [value]);
  return later;
}

export default function PlaygroundPage() {
  const pdf = api().capabilities.pdf;
  const [text, setText] = useState(samples.playgroundText);
  const [result, setResult] = useState<Result | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [reading, setReading] = useState(false);
  const [readOnce, setReadOnce] = useState(false);
  const debounce = useDebounce(TEST_DELAY_MS);
  const seq = useRef(0);

  // Each change cancels the pending test; only the answer to the latest text is shown.
  useEffect(() => {
    const mine = ++seq.current;
    debounce.schedule(() => {
      api()
        .testRules({ text, rules: null })
        .then(
          (r) => {
            if (mine !== seq.current) return;
            setResult({ ...(r as Result), for: text });
            setError(null);
          },
          (e) => mine === seq.current && setError(errorMessage(e)),
        );
    });
  }, [text]);

  const openPdf = async (file: File) => {
    setReading(true);
    try {
      const data = await readFileAs(file, "dataURL");
      const answer = (await api().docsRead({ data })) as Converted & { markdown: string };
      setText(answer.markdown);
      setReadOnce(true);
      setError(null);
      setNote(pdfNote(file.name, answer));
    } catch (e) {
      setNote(null);
      setError(errorMessage(e));
    } finally {
      setReading(false);
    }
  };

  // Marks on the text the result was made for; a newer text waits for its own result.
  const marks = useMemo(() => (result?.for === text ? textMarks(text, result.matches) : NO_MARKS), [text, result]);
  const count = result?.matches.length ?? 0;
  // The list of matches sits below the text and, with a thousand of them, costs more to draw than
  // the highlighting: it follows a frame later.
  const listed = useAfterFrame(result);

  return (
    <section class="page">
      <header class="page-head">
        <h1>Test playground</h1>
      </header>
      <p class="subtitle">
        {pdf
          ? "Paste text, or open a PDF, to see what your current rules catch. Nothing here is sent anywhere or stored in the vault."
          : "Paste text to see what your current rules catch. Nothing here is sent anywhere or stored in the vault."}
      </p>
      <div class="card">
        <div class="card-title">
          <h2>Your text</h2>
          {pdf && (
            <FilePicker
              label={reading ? "Reading…" : "Open a PDF…"}
              accept=".pdf,application/pdf"
              disabled={reading}
              onFile={openPdf}
            />
          )}
        </div>
        <textarea
          class="input area"
          aria-label="Your text"
          rows={readOnce ? 12 : 5}
          value={text}
          onInput={(e) => setText(e.currentTarget.value)}
        />
        {note && <p class="hint">{note}</p>}
        {error && (
          <p class="error-line" role="alert">
            {error}
          </p>
        )}
      </div>
      <div class="card">
        <h2>What was found</h2>
        <LongText tag="div" class="found" text={text} marks={marks} />
        {result && <p class="hint">{count === 1 ? "1 match" : `${count} matches`}</p>}
        {listed && listed.matches.length > 0 && (
          <MatchList matches={listed.matches} />
        )}
      </div>
      <div class="grid">
        <div class="card">
          <h2>What the AI sees</h2>
          <LongText tag="pre" class="mono output" text={result?.redacted ?? ""} marks={NO_MARKS} lineChars={OUTPUT_LINE_CHARS} />
        </div>
        <div class="card">
          <h2>What your client gets back</h2>
          <p class="hint">If the model repeats the placeholders, the proxy restores them like this:</p>
          <LongText tag="pre" class="output" text={result?.restored ?? ""} marks={NO_MARKS} lineChars={OUTPUT_LINE_CHARS} />
        </div>
      </div>
    </section>
  );
}
