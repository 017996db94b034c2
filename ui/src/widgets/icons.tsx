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

export function ChannelIcon({ channel, size = 18 }: { channel: string; size?: number }) {
  if (channel === "extension") {
    return (
      <svg {...frame(size)}>
        <path d="M9 4.5a2 2 0 1 1 4 0V6h4a1 1 0 0 1 1 1v4h-1.5a2 2 0 1 0 0 4H18v4a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1v-4h1.5a2 2 0 1 0 0-4H5V7a1 1 0 0 1 1-1h3z" />
      </svg>
    );
  }
  if (channel === "desktop") {
    return (
      <svg {...frame(size)}>
        <rect x="3" y="4.5" width="18" height="12" rx="1.5" />
        <path d="M9 20h6M12 16.5V20" />
      </svg>
    );
  }
  return (
    <svg {...frame(size)}>
      <path d="M9 3v5M15 3v5M7 8h10v3.5a5 5 0 0 1-10 0zM12 16.5V21" />
    </svg>
  );
}
