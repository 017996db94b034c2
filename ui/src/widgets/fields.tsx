import { useEffect, useState } from "preact/hooks";

// A one-line field that shows the value in force and follows every new one (a refused change
// shows the previous value again), while keeping what the person types until they commit it
// (Enter or leaving the field). `commit` answers false when it ignored the text, which then goes
// back to the value in force.
export function CommitField(props: {
  id?: string;
  label?: string;
  value: string;
  type?: "text" | "number";
  class?: string;
  placeholder?: string;
  disabled?: boolean;
  min?: number;
  max?: number;
  commit: (text: string) => boolean | void;
}) {
  const [text, setText] = useState(props.value);
  useEffect(() => setText(props.value), [props.value]);
  return (
    <input
      id={props.id}
      aria-label={props.label}
      class={props.class ?? "input"}
      type={props.type ?? "text"}
      min={props.min}
      max={props.max}
      placeholder={props.placeholder}
      disabled={props.disabled}
      value={text}
      onInput={(e) => setText(e.currentTarget.value)}
      onChange={(e) => {
        if (props.commit(e.currentTarget.value) === false) setText(props.value);
      }}
    />
  );
}

// What a field the person edits shows: the saved value, following every new one (a change made
// elsewhere appears), until the person types; then their own text, which a refused save keeps,
// marked as not saved, instead of putting the saved value back over it.
export interface Draft {
  text: string;
  refused: boolean; // the last save of this text was refused
  edit(text: string): void;
  // Sends `send(text)` of the text shown (or of `text`, just put in the field); on success the
  // field follows the saved value again.
  save(send: (text: string) => Promise<boolean>, text?: string): Promise<boolean>;
}

export function useDraft(saved: string): Draft {
  const [draft, setDraft] = useState<string | null>(null);
  const [refused, setRefused] = useState(false);
  const text = draft ?? saved;
  return {
    text,
    refused: refused && draft !== null,
    edit(next) {
      setDraft(next === saved ? null : next);
      if (next === saved) setRefused(false);
    },
    async save(send, shown) {
      const sent = shown ?? text;
      const ok = await send(sent);
      if (ok) {
        // Typed on while the save was on its way: that text is the person's still.
        setDraft((d) => (d === null || d === sent ? null : d));
        setRefused(false);
      } else {
        setDraft((d) => d ?? sent);
        setRefused(true);
      }
      return ok;
    },
  };
}

export function NotSaved() {
  return (
    <span class="not-saved" role="status">
      Not saved
    </span>
  );
}
