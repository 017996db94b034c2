import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { api, toast } from "../store";
import { LockGlyph } from "./icons";

export function Switch(props: {
  checked: boolean;
  label: string;
  disabled?: boolean;
  id?: string;
  onChange: (next: boolean) => void;
}) {
  // The switch never flips by itself: the page decides and redraws it from the store.
  return (
    <button
      type="button"
      role="switch"
      id={props.id}
      class="switch"
      aria-checked={props.checked ? "true" : "false"}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="switch-knob" />
    </button>
  );
}

export interface Option<T extends string | number> {
  value: T;
  label: string;
}

export function Segmented<T extends string | number>(props: {
  options: readonly Option<T>[];
  value: T | undefined;
  label: string;
  title?: string;
  disabled?: boolean;
  compact?: boolean;
  onChange: (value: T) => void;
}) {
  return (
    <div
      role="group"
      class={props.compact ? "segmented compact" : "segmented"}
      aria-label={props.label}
      title={props.title}
    >
      {props.options.map((o) => (
        <button
          type="button"
          key={String(o.value)}
          aria-pressed={o.value === props.value ? "true" : "false"}
          disabled={props.disabled}
          onClick={() => props.onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function LockIcon() {
  return (
    <span class="lock-icon" title="Locked by your organisation's policy" role="img" aria-label="Locked by policy">
      <LockGlyph size={14} />
    </span>
  );
}

export function SettingRow(props: {
  label: string;
  controlId?: string;
  description?: ComponentChildren;
  locked?: boolean;
  last?: boolean;
  children?: ComponentChildren;
}) {
  return (
    <div class={props.last ? "setting-row last" : "setting-row"}>
      <div class="setting-text">
        <div class="setting-label">
          {props.controlId ? <label for={props.controlId}>{props.label}</label> : <span>{props.label}</span>}
          {props.locked && <LockIcon />}
        </div>
        {props.description && <div class="setting-description">{props.description}</div>}
      </div>
      <div class="setting-control">{props.children}</div>
    </div>
  );
}

export const COPIED_MS = 1500;

export function CopyButton(props: { text: string; label?: string; name?: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const label = props.label ?? "Copy";
  return (
    <button
      type="button"
      class="button small"
      aria-label={props.name}
      onClick={async () => {
        try {
          await copy(props.text);
        } catch (e) {
          setCopied(false);
          toast.error(errorMessage(e));
          return;
        }
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      }}
    >
      {copied ? "Copied" : label}
    </button>
  );
}

// Helpers the pages share; they go through the backend so the desktop window uses its own
// clipboard, save dialog and browser.
export const copy = (text: string) => api().copyText(text);
export const save = (name: string, contents: string, type = "text/plain") => api().saveText(name, contents, type);

export function onExternalLink(event: MouseEvent): void {
  const a = (event.currentTarget ?? event.target) as HTMLAnchorElement | null;
  if (a?.href && api().openExternal(a.href)) event.preventDefault();
}

// One cancellable timer: each schedule() drops the one before, and leaving the page drops it too,
// so fast typing sends one request after the last keystroke.
export function useDebounce(ms: number): { schedule: (run: () => void) => void; cancel: () => void } {
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  return useRef({
    schedule(run: () => void) {
      clearTimeout(timer.current);
      timer.current = setTimeout(run, ms);
    },
    cancel() {
      clearTimeout(timer.current);
    },
  }).current;
}

// Calls read() every `ms` while `active` holds, and stops when it no longer does or the page goes.
export function usePoll(active: boolean, ms: number, read: () => void): void {
  const latest = useRef(read);
  latest.current = read;
  useEffect(() => {
    if (!active) return;
    const id = setInterval(() => latest.current(), ms);
    return () => clearInterval(id);
  }, [active, ms]);
}

export function ProgressBar({ label, value }: { label: string; value: number }) {
  return (
    <div class="progress" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={value}>
      <span style={{ width: `${value}%` }} />
    </div>
  );
}

// A file chooser behind a button: the input is emptied after each choice, so choosing the same
// file again still reports it.
export function FilePicker(props: {
  label: string;
  accept: string;
  title?: string;
  disabled?: boolean;
  primary?: boolean;
  onFile: (file: File) => void;
}) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <>
      <button
        type="button"
        class={props.primary ? "button primary" : "button"}
        title={props.title}
        disabled={props.disabled}
        onClick={() => input.current?.click()}
      >
        {props.label}
      </button>
      <input
        ref={input}
        type="file"
        accept={props.accept}
        hidden
        aria-label={props.label}
        onChange={(e) => {
          const el = e.currentTarget as HTMLInputElement;
          const file = el.files?.[0];
          el.value = "";
          if (file) props.onFile(file);
        }}
      />
    </>
  );
}

// Reads a chosen file. Text must be UTF-8: a file in another encoding is refused here rather than
// sent on with its letters replaced, which would save terms that match nothing.
export async function readFileAs(file: File, as: "text" | "dataURL"): Promise<string> {
  if (as === "text") {
    let bytes: ArrayBuffer;
    try {
      bytes = await file.arrayBuffer();
    } catch (e) {
      throw new Error((e as Error)?.message || "The file could not be read.");
    }
    try {
      return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    } catch {
      throw new Error(`${file.name} is not UTF-8 text. Save it as UTF-8 and try again.`);
    }
  }
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(new Error(reader.error?.message || "The file could not be read."));
    reader.readAsDataURL(file);
  });
}

export const errorMessage = (e: unknown): string => (e instanceof Error ? e.message : String(e));
