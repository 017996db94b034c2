import type { JSX } from "preact";

type Svg = JSX.SVGAttributes<SVGSVGElement>;

const frame = (size: number, extra: Svg = {}): Svg => ({
  width: size,
  height: size,
  viewBox: "0 0 24 24",
  fill: "none",
  stroke: "currentColor",
  "stroke-width": 1.8,
  "stroke-linecap": "round",
  "stroke-linejoin": "round",
  "aria-hidden": "true",
  focusable: "false",
  ...extra,
});

export function ShieldLogo({ size = 28 }: { size?: number }) {
  return (
    <svg {...frame(size, { class: "shield-logo" })}>
      <path d="M12 2.8 4.5 5.6v5.6c0 4.6 3.1 8.4 7.5 9.9 4.4-1.5 7.5-5.3 7.5-9.9V5.6z" />
      <path d="M8.8 11.6h6.4" />
    </svg>
  );
}

export function LockGlyph({ size = 14 }: { size?: number }) {
  return (
    <svg {...frame(size)}>
      <rect x="5" y="10.5" width="14" height="10" rx="2" />
      <path d="M8.5 10.5V7.5a3.5 3.5 0 0 1 7 0v3" />
    </svg>
  );
}

// The class that gives a channel's icon its shape (`.channel-icon` in the style sheet).
export const channelClass = (channel: string): string =>
  `channel-${channel === "extension" || channel === "desktop" ? channel : "api"}`;

export function ChannelIcon({ channel }: { channel: string }) {
  return <span class={`channel-icon ${channelClass(channel)}`} />;
}
