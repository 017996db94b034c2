import { useEffect, useState } from "preact/hooks";
import { formatBytes } from "../format";
import { extensionsText, formatPreview, formatValid, noteReceived, noteToSave, parseLimit } from "../page_logic";
import { api, config, isLocked, patchSettings, toast } from "../store";
import { LockIcon, Segmented, SettingRow, Switch } from "../widgets/controls";
import { EarlyStatus, needsEarly, useDownloadable, type Job } from "../widgets/download_status";
import { NotSaved, useDraft } from "../widgets/fields";

type Section = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

const unsupported = [
  { value: "warn", label: "Warn", text: "Send the request and flag it in Activity." },
  { value: "block", label: "Block", text: "Refuse the request with a clear error to the client." },
  { value: "pass", label: "Pass", text: "Send the request without a note." },
] as const;

export const limits = [
  { setting: "max_mb", label: "Largest file", unit: "MB", min: 1, max: 1024 },
  { setting: "max_pages", label: "Most pages", unit: "pages", min: 1, max: 10000 },
  { setting: "timeout_secs", label: "Longest reading time", unit: "seconds", min: 1, max: 600 },
];

const groups = [
  ["documents", "Documents"],
  ["spreadsheets", "Spreadsheets"],
  ["text_and_data", "Text and data"],
  ["code", "Code"],
];

export const NOTE_MAX = 4000;

export default function BehaviorPage() {
  const settings = config.value?.settings ?? {};
  const behavior = (settings.behavior ?? {}) as Section;
  const caps = api().capabilities;
  const choice = unsupported.find((u) => u.value === behavior.unsupported_content);
  const set = (patch: Section, ok?: string) => patchSettings({ behavior: patch }, ok);
  const switchRow = (key: string, label: string, description: string) => {
    const locked = isLocked(`behavior.${key}`);
    return (
      <SettingRow label={label} controlId={`behavior-${key}`} description={description} locked={locked}>
        <Switch
          id={`behavior-${key}`}
          label={label}
          checked={behavior[key] === true}
          disabled={locked}
          onChange={(v) => void set({ [key]: v })}
        />
      </SettingRow>
    );
  };

  return (
    <section class="page">
      <header class="page-head">
        <h1>Behavior</h1>
      </header>
      <p class="subtitle">
        How redaction and restoration act on live traffic. The mode is on the <a href="/">Dashboard</a>.
      </p>

      <div class="card">
        <div class="card-title">
          <h2>Images, files and unrecognised requests</h2>
          {isLocked("behavior.unsupported_content") && <LockIcon />}
        </div>
        <Segmented
          label="Images, files and unrecognised requests"
          options={unsupported}
          value={behavior.unsupported_content}
          disabled={isLocked("behavior.unsupported_content")}
          onChange={(v) => void set({ unsupported_content: v })}
        />
        <p class="hint">
          {choice ? `${choice.text} ` : ""}The proxy can't look inside images, audio, files other than PDFs (and PDFs it
          can't read), or API routes it doesn't know.
        </p>
      </div>

      {caps.pdf && <Documents />}

      <div class="card">
        {switchRow(
          "fail_closed",
          "Fail closed on error",
          "If redaction fails, block the request instead of sending it unredacted.",
        )}
        {switchRow(
          "restore_tool_arguments",
          "Restore inside tool calls",
          "Tools run on this machine and usually need the real values.",
        )}
        {switchRow(
          "fuzzy_restore",
          "Fuzzy restore",
          "Also restore placeholders the model wrote slightly differently, such as [email_1], [ EMAIL 1 ], [EMAIL\\_1] or EMAIL_1 without brackets.",
        )}
        <FormatRow saved={String(behavior.placeholder_format ?? "[{TYPE}_{N}]")} />
      </div>

      <Explanation />
    </section>
  );
}

function FormatRow({ saved }: { saved: string }) {
  const draft = useDraft(saved);
  const text = draft.text;
  const locked = isLocked("behavior.placeholder_format");
  const valid = formatValid(text);
  return (
    <SettingRow
      label="Placeholder format"
      controlId="placeholder-format"
      description="Must contain {TYPE} and {N}, and start and end with symbols."
      locked={locked}
      last
    >
      <div class="format-field">
        <input
          id="placeholder-format"
          class="input mono short"
          value={text}
          disabled={locked}
          aria-invalid={valid ? undefined : "true"}
          onInput={(e) => draft.edit(e.currentTarget.value)}
          onChange={(e) => {
            if (e.currentTarget.value === saved) return;
            void draft.save((next) =>
              patchSettings({ behavior: { placeholder_format: next } }, "Placeholder format saved"),
            );
          }}
        />
        <span class="hint">
          Preview: <span class="mono">{formatPreview(text)}</span>
          {draft.refused && <NotSaved />}
        </span>
      </div>
    </SettingRow>
  );
}

function Explanation() {
  const view = config.value;
  const behavior = (view?.settings?.behavior ?? {}) as Section;
  const fallback = view?.placeholder_explanation_default ?? "";
  const saved: string = typeof behavior.placeholder_explanation === "string" ? behavior.placeholder_explanation : fallback;
  const draft = useDraft(saved);
  const field = draft.text;
  const on = behavior.explain_placeholders === true;
  const lockedSwitch = isLocked("behavior.explain_placeholders");
  const locked = isLocked("behavior.placeholder_explanation");
  const format = String(behavior.placeholder_format ?? "[{TYPE}_{N}]");

  // On success the field shows the saved note again (the default when none); a refusal keeps
  // what was typed.
  const saveNote = () =>
    draft.save((text) =>
      patchSettings({ behavior: { placeholder_explanation: noteToSave(text, fallback) } }, "Explanation saved"),
    );
  const reset = () => {
    draft.edit(fallback);
    void draft.save(
      () => patchSettings({ behavior: { placeholder_explanation: null } }, "Explanation reset to the default"),
      fallback,
    );
  };

  return (
    <div class="card">
      <div class="card-title">
        <h2>Explain placeholders to the model</h2>
        {lockedSwitch && <LockIcon />}
        <Switch
          label="Explain placeholders to the model"
          checked={on}
          disabled={lockedSwitch}
          onChange={(v) => void patchSettings({ behavior: { explain_placeholders: v } })}
        />
      </div>
      <p class="hint">
        Added at the start of the system prompt whenever a request has replaced values, so the model treats [EMAIL_1]
        as a real value rather than a blank to fill in. The text is the same on every request, so prompt caching keeps
        working.
      </p>
      {on && (
        <div class="note-editor">
          <label for="explanation" class="setting-label">
            Explanation {locked && <LockIcon />}
          </label>
          <textarea
            id="explanation"
            class="input area"
            rows={6}
            maxLength={NOTE_MAX}
            value={field}
            disabled={locked}
            onInput={(e) => draft.edit(e.currentTarget.value)}
          />
          <p class="hint">
            {"{example}"} becomes a placeholder in your format. {field.length} / {NOTE_MAX}
            {draft.refused && <NotSaved />}
          </p>
          <div class="row-line">
            <button type="button" class="button" disabled={locked || (saved === fallback && field === fallback)} onClick={reset}>
              Reset to default
            </button>
            <button type="button" class="button primary" disabled={locked || field === saved} onClick={saveNote}>
              Save
            </button>
          </div>
          <details>
            <summary>What the model receives</summary>
            <pre class="received">{noteReceived(field, fallback, format)}</pre>
          </details>
        </div>
      )}
    </div>
  );
}

interface DocsView {
  install: { supported: boolean; installed: boolean; download_bytes: number; version: string };
  job: Job;
  enabled: boolean;
  types: {
    id: string;
    name: string;
    extensions: string[];
    group: string;
    default_enabled: boolean;
    status: { state: string; reason?: string };
  }[];
}

function Documents() {
  const settings = config.value?.settings ?? {};
  const documents = (settings.documents ?? {}) as Section;
  const reading = documents.enabled === true;
  const lockedReading = isLocked("documents.enabled");
  const { view, failure, call } = useDownloadable<DocsView>(() => api().docs(), "Document reading installed");

  const typeOn = (t: DocsView["types"][number]) => {
    const chosen = (documents.types ?? {})[t.id];
    return typeof chosen === "boolean" ? chosen : t.default_enabled;
  };

  let status;
  if (!view || needsEarly(view, failure)) {
    status = (
      <EarlyStatus
        view={view}
        failure={failure}
        unsupported="Not available on this system: no PDFium build exists for it."
        progress="Downloading the PDF reader"
      />
    );
  } else if (view.install.installed) {
    status = (
      <>
        {reading && (
          <div class="limits">
            {limits.map((l) => (
              <Limit key={l.setting} {...l} value={documents[l.setting]} />
            ))}
          </div>
        )}
        <div class="row-line">
          <span>PDF reader installed ({view.install.version}).</span>
          <button
            type="button"
            class="button small"
            onClick={() => {
              if (confirm("Delete the downloaded PDF reader? You can download it again later."))
                void call(() => api().docsRemove(), "PDF reader removed");
            }}
          >
            Remove
          </button>
        </div>
      </>
    );
  } else {
    status = (
      <>
        <div class="row-line">
          <button type="button" class="button primary" onClick={() => void call(() => api().docsDownload())}>
            Download PDF reader ({formatBytes(view.install.download_bytes)})
          </button>
          <span class="hint">PDFium, the PDF library in Chrome, from GitHub, checked against a pinned hash. Nothing else is sent.</span>
        </div>
        {view.job.error && <p class="error-line">The last download failed: {view.job.error}</p>}
        {reading && <p class="hint">Until the reader is downloaded, attached PDFs are handled by the setting above.</p>}
      </>
    );
  }

  return (
    <div class="card">
      <div class="card-title">
        <h2>Attached documents</h2>
        {lockedReading && <LockIcon />}
        <Switch
          label="Read attached documents"
          checked={reading}
          disabled={lockedReading}
          onChange={(v) =>
            void patchSettings({ documents: { enabled: v } }, v ? "Document reading on" : "Document reading off")
          }
        />
      </div>
      <p class="hint">
        Attached PDF, Word, PowerPoint and Excel files are read on this computer and sent as text (Markdown; a
        spreadsheet as CSV, or Markdown for several sheets), so their contents are redacted like the message; the file
        itself is not sent. Images are left out, and scanned pages cannot be read yet. Text files attached on the two
        chat websites (notes, Markdown, CSV, JSON, code, .env files) are redacted the same way. Only PDFs need a
        download. A file that cannot be read, or whose type is switched off, is handled by the setting above.
      </p>
      {view && view.types.length > 0 && (
        <div class={reading ? "types" : "types dimmed"}>
          {groups.map(([group, title]) => {
            const members = view.types.filter((t) => t.group === group);
            if (!members.length) return null;
            return (
              <div key={group} class="type-group">
                <h3>{title}</h3>
                {members.map((t) => {
                  const lockedType = lockedReading || isLocked(`documents.types.${t.id}`);
                  const on = reading && typeOn(t);
                  const note =
                    t.status.state === "needs_install"
                      ? "Needs the PDF reader, below"
                      : t.status.state === "unavailable"
                        ? t.status.reason
                        : undefined;
                  return (
                    <div key={t.id} class="type-row">
                      <div class="setting-text">
                        <div class="setting-label">
                          <span>{t.name}</span>
                          {lockedType && <LockIcon />}
                        </div>
                        <div class="setting-description mono">{extensionsText(t.extensions)}</div>
                        {on && note && <div class="setting-description">{note}</div>}
                      </div>
                      <Switch
                        label={`Read ${t.name} files`}
                        checked={on}
                        disabled={!reading || lockedType}
                        onChange={(v) =>
                          void patchSettings({ documents: { types: { [t.id]: v } } }, `${t.name} ${v ? "on" : "off"}`)
                        }
                      />
                    </div>
                  );
                })}
              </div>
            );
          })}
        </div>
      )}
      {status}
    </div>
  );
}

function Limit(props: { setting: string; label: string; unit: string; min: number; max: number; value: unknown }) {
  const locked = isLocked(`documents.${props.setting}`);
  const id = `limit-${props.setting}`;
  const [text, setText] = useState(String(props.value ?? ""));
  // The field follows the saved value, so a refused or rounded save shows what is in force.
  useEffect(() => setText(String(props.value ?? "")), [props.value]);
  return (
    <div class="limit">
      <label for={id} class="setting-label">
        {props.label} {locked && <LockIcon />}
      </label>
      <input
        id={id}
        class="input number"
        type="number"
        min={props.min}
        max={props.max}
        value={text}
        disabled={locked}
        onInput={(e) => setText(e.currentTarget.value)}
        onChange={(e) => {
          const parsed = parseLimit(e.currentTarget.value, props.min, props.max);
          if ("error" in parsed) {
            toast.error(parsed.error);
            setText(String(props.value ?? ""));
            return;
          }
          setText(String(parsed.value));
          void patchSettings({ documents: { [props.setting]: parsed.value } }, "Limit saved");
        }}
      />
      <span class="hint">{props.unit}</span>
    </div>
  );
}
