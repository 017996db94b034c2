import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../store";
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
        await copy(props.text);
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
