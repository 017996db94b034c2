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
