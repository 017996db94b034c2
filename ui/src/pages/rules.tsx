import type { VNode } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { formatBytes, formatNumber } from "../format";
import {
  isValidKind,
  listFormat,
  normaliseKind,
  policyAdds,
  regexTestRules,
  searchTerms,
  splitRegions,
  stripRegexPrefix,
  type Term,
} from "../page_logic";
import { samples } from "../samples";
import { advanced, api, editableRules, isRuleLocked, rules, saveRules, toast } from "../store";
import {
  FilePicker,
  LockIcon,
  Switch,
  errorMessage,
  readFileAs,
  save,
  useDebounce,
} from "../widgets/controls";
import { EarlyStatus, needsEarly, useDownloadable, type Job } from "../widgets/download_status";
import { NotSaved, useDraft } from "../widgets/fields";
import { rowGroups } from "../widgets/row_groups";

type Doc = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

const detectors = [
  { key: "email", label: "Email addresses", description: samples.emailExample, example: "[EMAIL_1]" },
  { key: "phone", label: "Phone numbers", description: "International numbers, and national formats for the regions below", example: "[PHONE_1]" },
  { key: "card", label: "Card numbers", description: "Checked with the Luhn checksum and issuer prefixes", example: "[CARD_1]" },
  { key: "iban", label: "IBANs", description: "Checked with the IBAN checksum and country length", example: "[IBAN_1]" },
  { key: "secret", label: "API keys and tokens", description: "Provider keys, GitHub tokens, AWS keys, JWTs, private keys, key = value secrets", example: "[SECRET_1]" },
  { key: "ip", label: "IP addresses", description: "IPv4 and IPv6; loopback addresses are never redacted", example: "[IP_1]" },
  { key: "url", label: "URLs", description: "Off by default: the model often needs links to help", example: "[URL_1]" },
  { key: "natid", label: "National ID numbers", description: "Checked with each country’s checksum; choose the countries below", example: "[NATID_1]" },
];

const countries = [
  ["US", "United States"],
  ["GB", "United Kingdom"],
  ["DE", "Germany"],
  ["FR", "France"],
  ["ES", "Spain"],
  ["IT", "Italy"],
  ["NL", "Netherlands"],
  ["PL", "Poland"],
  ["RO", "Romania"],
];

const nameKinds = [
  ["PERSON", "People"],
  ["ORG", "Organisations"],
  ["LOCATION", "Places"],
];

export const FIRST_ROWS = 100;
export const MORE_ROWS = 500;

// Applies one edit to a copy of the user's rules and saves the whole document.
function edit(change: (doc: Doc) => void, ok?: string): Promise<boolean> {
  const doc = editableRules() as Doc;
  change(doc);
  return saveRules(doc, ok);
}

// Deletes the entry at `index` of one of the user's lists.
function removeAt(list: "dictionary" | "regex" | "allowlist", index: number): void {
  void edit((doc) => {
    const copy = Array.isArray(doc[list]) ? [...doc[list]] : [];
    copy.splice(index, 1);
    doc[list] = copy;
  });
}

// A detector as it acts: the policy's values where it locks the detector, else the user's own,
// which is also what a change just made shows before the server answers.
function detectorInForce(key: string): Doc {
  const from = isRuleLocked(`detectors.${key}`) ? rules.value?.effective : rules.value?.rules;
  return ((from as Doc)?.detectors?.[key] ?? {}) as Doc;
}

function detectorOf(doc: Doc, key: string): Doc {
  doc.detectors ??= {};
  doc.detectors[key] ??= {};
  return doc.detectors[key];
}

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export default function RulesPage() {
  const caps = api().capabilities;
  const showAdvanced = advanced();
  return (
    <section class="page">
      <header class="page-head">
        <h1>Rules</h1>
        {showAdvanced && caps.customRules && <ImportExport />}
      </header>
      <p class="subtitle">
        {caps.customRules
          ? "Choose what gets replaced. Dictionary terms win over patterns; the allowlist is applied last."
          : "Choose what gets replaced. Your own terms and patterns are in the Kelp app."}
      </p>
      <BuiltIn />
      {caps.nameDetection && <Names />}
      {caps.customRules && <Dictionary />}
      {showAdvanced && caps.customRules && <CustomRegex />}
      <Allowlist />
    </section>
  );
}

function ImportExport() {
  const importFile = async (file: File) => {
    try {
      const text = await readFileAs(file, "text");
      const replace = confirm(
        `Replace your rules with ${file.name}?\nOK replaces them. Cancel adds its terms, regex rules and allowlist to yours.`,
      );
      rules.value = await api().importRules(text, replace);
      toast.ok(replace ? "Rules replaced" : "Rules added");
    } catch (e) {
      toast.error(errorMessage(e));
    }
  };
  const exportFile = async () => {
    try {
      await save("rules.yaml", await api().exportRules(), "application/yaml");
    } catch (e) {
      toast.error(errorMessage(e));
    }
  };
  return (
    <div class="head-controls">
      <FilePicker label="Import rules file" accept=".yaml,.yml,.json" onFile={importFile} />
      <button type="button" class="button" onClick={exportFile}>
        Export
      </button>
    </div>
  );
}

function BuiltIn() {
  const user = (rules.value?.rules ?? {}) as Doc;
  const inForce = detectorInForce;
  // The user's own list, until the person types in it; a refused change keeps what they typed.
  const regions = useDraft(list<string>(user.detectors?.phone?.regions).join(", "));
  return (
    <div class="card">
      <h2>Built-in detectors</h2>
      {detectors.map((d) => {
        const locked = isRuleLocked(`detectors.${d.key}`);
        const on = inForce(d.key).enabled === true;
        return (
          <div class="detector" key={d.key}>
            <div class="setting-row">
              <div class="setting-text">
                <div class="setting-label">
                  <span>{d.label}</span>
                  {locked && <LockIcon />}
                </div>
                <div class="setting-description">{d.description}</div>
              </div>
              <span class="chip mono">{d.example}</span>
              <Switch
                label={d.label}
                checked={on}
                disabled={locked}
                onChange={(v) => void edit((doc) => (detectorOf(doc, d.key).enabled = v))}
              />
            </div>
            {on && d.key === "phone" && (
              <div class="detector-options">
                <label for="phone-regions">National formats for</label>
                <input
                  id="phone-regions"
                  class="input short"
                  placeholder="ISO codes, e.g. US, GB, CA"
                  title="ISO codes, e.g. US, GB, CA"
                  value={regions.text}
                  disabled={locked}
                  onInput={(e) => regions.edit(e.currentTarget.value)}
                  onChange={() =>
                    void regions.save((text) =>
                      edit((doc) => (detectorOf(doc, "phone").regions = splitRegions(text)), "Phone regions saved"),
                    )
                  }
                />
                {regions.refused && <NotSaved />}
              </div>
            )}
            {on && d.key === "ip" && (
              <div class="detector-options">
                <span>Include private addresses (192.168.x.x, 10.x.x.x)</span>
                <Switch
                  label="Include private addresses"
                  checked={inForce("ip").include_private === true}
                  disabled={locked}
                  onChange={(v) => void edit((doc) => (detectorOf(doc, "ip").include_private = v))}
                />
              </div>
            )}
            {on && d.key === "natid" && (
              <div class="detector-options checks" role="group" aria-label="National ID countries">
                {countries.map(([code, label]) => {
                  const forced = list<string>(inForce("natid").locales).map((l) => l.toUpperCase());
                  return (
                    <label key={code} class="check">
                      <input
                        type="checkbox"
                        checked={forced.includes(code)}
                        disabled={locked}
                        onChange={(e) => {
                          const want = e.currentTarget.checked;
                          void edit((doc) => {
                            const natid = detectorOf(doc, "natid");
                            const mine = [...new Set(list<string>(natid.locales).map((l) => l.toUpperCase()))].filter(
                              (l) => l !== code,
                            );
                            natid.locales = want ? [...mine, code] : mine;
                          });
                        }}
                      />
                      {label}
                    </label>
                  );
                })}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}

interface NerView {
  install: { supported: boolean; installed: boolean; download_bytes: number; model: string };
  job: Job;
  enabled: boolean;
  loaded: boolean;
  error: string | null;
}

function Names() {
  const locked = isRuleLocked("detectors.ner");
  const ner = detectorInForce("ner");
  const on = ner.enabled === true;

  const { view, failure, reload, call } = useDownloadable<NerView>(() => api().ner(), "Name detection model installed");

  const change = async (apply: (n: Doc) => void, ok?: string) => {
    await edit((doc) => apply(detectorOf(doc, "ner")), ok);
    await reload();
  };

  let body;
  if (!view || needsEarly(view, failure)) {
    body = (
      <EarlyStatus
        view={view}
        failure={failure}
        unsupported="Not available on this system: no ONNX Runtime build exists for it."
        progress="Downloading the model"
      />
    );
  } else if (view.install.installed) {
    const kinds = list<string>(ner.kinds);
    const threshold = typeof ner.threshold === "number" ? ner.threshold : 0.8;
    body = (
      <>
        {view.error && <p class="error-line" role="alert">{view.error}</p>}
        {on && (
          <>
            <div class="checks" role="group" aria-label="Kinds of names">
              {nameKinds.map(([kind, label]) => (
                <label key={kind} class="check">
                  <input
                    type="checkbox"
                    checked={kinds.includes(kind)}
                    disabled={locked}
                    onChange={(e) => {
                      const want = e.currentTarget.checked;
                      void change((n) => {
                        const mine = list<string>(n.kinds).filter((k) => k !== kind);
                        n.kinds = want ? [...mine, kind] : mine;
                      });
                    }}
                  />
                  {label} <span class="chip mono">[{kind}_1]</span>
                </label>
              ))}
            </div>
            <label class="slider">
              <span>Confidence needed: {Math.round(threshold * 100)}%</span>
              <input
                type="range"
                min={0.5}
                max={0.99}
                step={0.01}
                value={threshold}
                disabled={locked}
                onChange={(e) => {
                  const t = Number(e.currentTarget.value);
                  void change((n) => (n.threshold = t), "Threshold saved");
                }}
              />
            </label>
            <p class="hint">Lower finds more names and makes more mistakes.</p>
          </>
        )}
        <div class="row-line">
          <span>Model installed ({view.install.model}).</span>
          <button
            type="button"
            class="button small"
            disabled={on}
            title={on ? "Turn name detection off first" : undefined}
            onClick={() => {
              if (confirm("Delete the downloaded name-detection model? You can download it again later."))
                void call(() => api().nerRemove(), "Model removed");
            }}
          >
            Remove model
          </button>
        </div>
      </>
    );
  } else {
    body = (
      <>
        <div class="row-line">
          <button type="button" class="button primary" onClick={() => void call(() => api().nerDownload())}>
            Download model ({formatBytes(view.install.download_bytes)})
          </button>
          <span class="hint">From Hugging Face and PyPI, checked against pinned hashes. Nothing else is sent.</span>
        </div>
        {view.job.error && <p class="error-line">The last download failed: {view.job.error}</p>}
        {on && (
          <p class="note">
            Name detection is on but the model isn't installed, so requests are being refused. Download it or turn
            name detection off.
          </p>
        )}
      </>
    );
  }

  return (
    <div class="card">
      <div class="card-title">
        <h2>Names of people, organisations and places</h2>
        {locked && <LockIcon />}
        {view?.install.installed && (
          <Switch
            label="Name detection"
            checked={on}
            disabled={locked}
            onChange={(v) => void change((n) => (n.enabled = v), v ? "Name detection on" : "Name detection off")}
          />
        )}
      </div>
      <p class="hint">
        A language model finds names that patterns can't, in English, German, French, Spanish, Italian, Dutch,
        Portuguese, Latvian, Arabic and Chinese. It runs on this computer. It makes more mistakes than the other
        detectors, so check the Test playground and add common words to the allowlist.
      </p>
      {body}
    </div>
  );
}

function KindField(props: { id: string; value: string; disabled?: boolean; onChange: (v: string) => void }) {
  return (
    <input
      id={props.id}
      class="input mono kind"
      required
      value={props.value}
      disabled={props.disabled}
      aria-invalid={isValidKind(props.value) ? undefined : "true"}
      onInput={(e) => props.onChange(normaliseKind(e.currentTarget.value))}
    />
  );
}

function termRow(t: Term, index: number, locked: boolean): VNode {
  return (
    <tr key={index}>
      <td>{t.term}</td>
      <td class="mono">{t.type}</td>
      <td>{t.match_case ? "Yes" : "No"}</td>
      <td>
        <span class="chip mono">{`[${t.type}_n]`}</span>
      </td>
      <td class="num">
        <button
          type="button"
          class="button small"
          aria-label={`Remove ${t.term}`}
          disabled={locked}
          onClick={() => removeAt("dictionary", index)}
        >
          Remove
        </button>
      </td>
    </tr>
  );
}

// Each term's row is made once and handed back while the term and its place stay the same: a
// search keystroke that keeps most of the shown rows then leaves them alone, as the framework
// skips an element it is given again. A saved list comes back as new terms, drawn anew.
function useTermRows() {
  const made = useRef(new WeakMap<Term, { index: number; locked: boolean; row: VNode }>());
  return {
    row(t: Term, index: number, locked: boolean): VNode {
      const had = made.current.get(t);
      if (had?.index === index && had.locked === locked) return had.row;
      const row = termRow(t, index, locked);
      made.current.set(t, { index, locked, row });
      return row;
    },
  };
}

function Dictionary() {
  const own = list<Term>((rules.value?.rules as Doc)?.dictionary);
  const inForce = list<Term>((rules.value?.effective as Doc)?.dictionary);
  const [query, setQuery] = useState("");
  const [limit, setLimit] = useState(FIRST_ROWS);
  const [term, setTerm] = useState("");
  const [type, setType] = useState("CLIENT");
  const [matchCase, setMatchCase] = useState(false);
  const searching = own.length > 10 && query.trim() !== "";
  const matching = own.length > 10 ? searchTerms(own, query) : searchTerms(own, "");
  const shown = matching.slice(0, limit);
  const drawn = useTermRows();
  const extra = policyAdds(inForce.length, own.length, "term", "terms");
  // The policy may fix the list itself: then it is shown, not offered for changes.
  const locked = isRuleLocked("dictionary");

  const add = async (e: Event) => {
    e.preventDefault();
    const t = term.trim();
    if (!t || !isValidKind(type)) return;
    const ok = await edit((doc) => {
      doc.dictionary = [...list<Term>(doc.dictionary), { term: t, type, match_case: matchCase }];
    }, "Term added");
    if (ok) setTerm("");
  };

  const importList = async (file: File) => {
    if (!isValidKind(type)) {
      toast.error("Set a valid type first; rows without a type get it.");
      return;
    }
    try {
      const text = await readFileAs(file, "text");
      const n = own.length;
      const replace =
        n > 0 &&
        confirm(
          `Replace your ${n} dictionary ${n === 1 ? "term" : "terms"} with ${file.name}?\nOK replaces them. Cancel adds the new terms.`,
        );
      const answer = (await api().importDictionary({
        text,
        format: listFormat(file.name),
        type,
        match_case: matchCase,
        replace,
      })) as { rules: typeof rules.value; added: number; skipped: number };
      rules.value = answer.rules;
      let message = `${formatNumber(answer.added)} ${answer.added === 1 ? "term" : "terms"} added`;
      if (answer.skipped) message += `, ${formatNumber(answer.skipped)} already there`;
      toast.ok(message);
    } catch (e) {
      toast.error(errorMessage(e));
    }
  };

  return (
    <div class="card">
      <div class="card-title">
        <h2>Custom dictionary</h2>
        {locked && <LockIcon />}
        <FilePicker
          label="Import list"
          title="CSV (term, type, match case), YAML or one term per line"
          accept=".csv,.tsv,.txt,.yaml,.yml"
          disabled={locked}
          onFile={importList}
        />
      </div>
      {extra && (
        <p class="hint policy">
          {extra} <LockIcon />
        </p>
      )}
      {own.length > 10 && (
        <input
          class="input search"
          type="search"
          aria-label="Search terms"
          placeholder={`Search ${formatNumber(own.length)} terms`}
          value={query}
          onInput={(e) => {
            setQuery(e.currentTarget.value);
            setLimit(FIRST_ROWS);
          }}
        />
      )}
      <table class="list rows terms">
        <thead>
          <tr>
            <th scope="col">Term</th>
            <th scope="col">Type</th>
            <th scope="col">Match case</th>
            <th scope="col">Becomes</th>
            <th scope="col">
              <span class="visually-hidden">Remove</span>
            </th>
          </tr>
        </thead>
        {shown.length === 0 ? (
          <tbody>
            <tr>
              <td colSpan={5} class="empty">
                {searching
                  ? "No terms match."
                  : "No terms yet. Add client names, people or project codenames that patterns can't recognise, or import a list."}
              </td>
            </tr>
          </tbody>
        ) : (
          rowGroups(shown.map(({ term: t, index }) => drawn.row(t, index, locked)))
        )}
      </table>
      {matching.length > shown.length && (
        <div class="row-line">
          <span class="hint">
            Showing {formatNumber(shown.length)} of {formatNumber(matching.length)}
          </span>
          <button type="button" class="button small" onClick={() => setLimit(limit + MORE_ROWS)}>
            Show more
          </button>
        </div>
      )}
      <form class="add-form" onSubmit={add}>
        <label>
          Term
          <input
            class="input"
            required
            placeholder="e.g. Acme Holdings"
            value={term}
            disabled={locked}
            onInput={(e) => setTerm(e.currentTarget.value)}
          />
        </label>
        <label>
          Type
          <KindField id="dictionary-type" value={type} disabled={locked} onChange={setType} />
        </label>
        <label class="check">
          <input
            type="checkbox"
            checked={matchCase}
            disabled={locked}
            onChange={(e) => setMatchCase(e.currentTarget.checked)}
          />
          Match case
        </label>
        <button type="submit" class="button primary" disabled={locked || !term.trim() || !isValidKind(type)}>
          Add term
        </button>
      </form>
    </div>
  );
}

interface RegexRule {
  name: string;
  type: string;
  pattern: string;
}

interface TestResult {
  matches: { text: string; kind: string; start: number; end: number; source: string }[];
}

function CustomRegex() {
  const own = list<RegexRule>((rules.value?.rules as Doc)?.regex);
  const inForce = list<RegexRule>((rules.value?.effective as Doc)?.regex);
  const extra = policyAdds(inForce.length, own.length, "rule", "rules");
  const locked = isRuleLocked("regex");
  const [name, setName] = useState("");
  const [type, setType] = useState("TICKET");
  const [pattern, setPattern] = useState("");
  const [sample, setSample] = useState("");
  const [result, setResult] = useState<TestResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const debounce = useDebounce(250);
  const seq = useRef(0);

  useEffect(() => {
    const mine = ++seq.current;
    setResult(null);
    setError(null);
    debounce.cancel();
    if (!pattern || !sample || !isValidKind(type)) return;
    debounce.schedule(() => {
      api()
        .testRules({ text: sample, rules: regexTestRules(rules.value?.rules ?? {}, type, pattern) })
        .then(
          (r) => mine === seq.current && setResult(r as TestResult),
          (e) => mine === seq.current && setError(stripRegexPrefix(errorMessage(e))),
        );
    });
  }, [pattern, sample, type]);

  const add = async (e: Event) => {
    e.preventDefault();
    const n = name.trim();
    if (!n || !pattern || !isValidKind(type) || error) return;
    const ok = await edit((doc) => {
      doc.regex = [...list<RegexRule>(doc.regex), { name: n, type, pattern }];
    }, "Rule added");
    if (ok) {
      setName("");
      setPattern("");
      setSample("");
    }
  };

  const count = result?.matches.length ?? 0;
  return (
    <div class="card">
      <div class="card-title">
        <h2>Custom regex</h2>
        {locked && <LockIcon />}
      </div>
      {extra && (
        <p class="hint policy">
          {extra} <LockIcon />
        </p>
      )}
      <ul class="rule-list">
        {own.map((r, index) => (
          <li key={index}>
            <span class="rule-name">{r.name}</span>
            <span class="chip mono">[{r.type}_n]</span>
            <code>{r.pattern}</code>
            <button
              type="button"
              class="button small"
              aria-label={`Remove rule ${r.name}`}
              disabled={locked}
              onClick={() => removeAt("regex", index)}
            >
              Remove
            </button>
          </li>
        ))}
      </ul>
      <form class="add-form regex-form" onSubmit={add}>
        <label>
          Name
          <input
            class="input"
            required
            placeholder="e.g. Internal ticket IDs"
            value={name}
            disabled={locked}
            onInput={(e) => setName(e.currentTarget.value)}
          />
        </label>
        <label>
          Type
          <KindField id="regex-type" value={type} disabled={locked} onChange={setType} />
        </label>
        <label class="wide">
          Pattern
          <input
            class="input mono"
            required
            placeholder="\bTCK-\d{6}\b"
            value={pattern}
            disabled={locked}
            onInput={(e) => setPattern(e.currentTarget.value)}
          />
        </label>
        <label class="wide">
          Test text
          <input
            class="input"
            placeholder="See TCK-004211 for details"
            value={sample}
            disabled={locked}
            onInput={(e) => setSample(e.currentTarget.value)}
          />
        </label>
        <p class={error ? "test-line error-line" : "test-line hint"} role="status">
          {error ??
            (result &&
              `${count === 1 ? "1 match" : `${count} matches`}${count ? `: ${result.matches.map((m) => m.text).join(", ")}` : ""}`)}
        </p>
        <button
          type="submit"
          class="button primary"
          disabled={locked || error !== null || !name.trim() || !pattern || !isValidKind(type)}
        >
          Add rule
        </button>
      </form>
    </div>
  );
}

function Allowlist() {
  const own = list<string>((rules.value?.rules as Doc)?.allowlist);
  const inForce = list<string>((rules.value?.effective as Doc)?.allowlist);
  const extra = policyAdds(inForce.length, own.length, "value", "values");
  const locked = isRuleLocked("allowlist");
  const [value, setValue] = useState("");
  return (
    <div class="card">
      <div class="card-title">
        <h2>Allowlist</h2>
        {locked && <LockIcon />}
      </div>
      <p class="hint">
        Never redacted, even when a detector matches. A domain such as <code>{samples.allowDomain}</code> covers every
        address and link at it.
      </p>
      <ul class="chips">
        {own.map((v, index) => (
          <li key={`${index}-${v}`} class="chip">
            <span>{v}</span>
            <button
              type="button"
              class="chip-remove"
              aria-label={`Remove ${v}`}
              disabled={locked}
              onClick={() => removeAt("allowlist", index)}
            >
              ×
            </button>
          </li>
        ))}
      </ul>
      {extra && (
        <p class="hint policy">
          {extra} <LockIcon />
        </p>
      )}
      <form
        class="add-form"
        onSubmit={async (e) => {
          e.preventDefault();
          const v = value.trim();
          if (!v) return;
          if (await edit((doc) => (doc.allowlist = [...list<string>(doc.allowlist), v]))) setValue("");
        }}
      >
        <input
          class="input"
          aria-label="Add a value"
          placeholder="e.g. your public domain"
          value={value}
          disabled={locked}
          onInput={(e) => setValue(e.currentTarget.value)}
        />
        <button type="submit" class="button" disabled={locked}>
          Add
        </button>
      </form>
    </div>
  );
}
