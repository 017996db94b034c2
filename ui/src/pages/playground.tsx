import { useEffect, useRef, useState } from "preact/hooks";
import { highlightPieces, pdfNote, type Converted, type Match } from "../page_logic";
import { samples } from "../samples";
import { api } from "../store";
import { FilePicker, errorMessage, readFileAs, useDebounce } from "../widgets/controls";

interface Result {
  matches: (Match & { text: string; source: string })[];
  redacted: string;
  restored: string;
  for: string; // the text it was made for
}

export const TEST_DELAY_MS = 250;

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

  // Pieces of the text the result was made for; a newer text waits for its own result.
  const pieces = highlightPieces(text, result?.for === text ? result.matches : null);
  const count = result?.matches.length ?? 0;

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
        <p class="found">
          {pieces.map((p, i) =>
            p.kind ? (
              <mark key={i} title={p.kind}>
                {p.text}
              </mark>
            ) : (
              <span key={i}>{p.text}</span>
            ),
          )}
        </p>
        {result && <p class="hint">{count === 1 ? "1 match" : `${count} matches`}</p>}
        {count > 0 && (
          <table class="list">
            <thead>
              <tr>
                <th scope="col">Text</th>
                <th scope="col">Type</th>
                <th scope="col">Found by</th>
              </tr>
            </thead>
            <tbody>
              {result!.matches.map((m, i) => (
                <tr key={i}>
                  <td>{m.text}</td>
                  <td class="mono">{m.kind}</td>
                  <td>{m.source}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
      <div class="grid">
        <div class="card">
          <h2>What the AI sees</h2>
          <pre class="mono output">{result?.redacted ?? ""}</pre>
        </div>
        <div class="card">
          <h2>What your client gets back</h2>
          <p class="hint">If the model repeats the placeholders, the proxy restores them like this:</p>
          <pre class="output">{result?.restored ?? ""}</pre>
        </div>
      </div>
    </section>
  );
}
