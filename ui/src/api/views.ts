// The administration side's answers as the window reads them. Only the members the front-end
// uses are typed closely; the rest pass through untouched.

export type Mode = "redact" | "audit" | "off";
export type ChannelName = "extension" | "desktop" | "api";

export interface ChannelStatus {
  requests_today: number;
  last_seen_ms: number | null;
}

export interface Component {
  name: string;
  version: string;
  checksum: string | null;
  url: string;
}

export interface VaultView {
  entries: number;
  oldest_created_at: number | null;
  persistent: boolean;
}

export interface StatusView {
  version: string;
  components: Component[];
  running: boolean;
  mode: Mode;
  day: number;
  requests_today: number;
  channels: Record<ChannelName, ChannelStatus>;
  redacted_today: number;
  redacted_by_kind_today: Record<string, number>;
  blocked_today: number;
  warned_today: number;
  errors_today: number;
  added_latency_median_ms: number | null;
  added_latency_p95_ms: number | null;
  unknown_placeholders: number;
  unknown_events: number;
  last_error: { at_ms: number; code: string } | null;
  config_error: string | null;
  listen_error: string | null;
  ner_error: string | null;
  restart_required: boolean;
  desktop_unprotected: string[];
  extension_version: string | null;
  // Moves whenever a configuration is put into force (absent from servers that do not count).
  config_revision?: number;
  endpoints: Record<string, string>;
  vault: VaultView;
}

// The settings record as the configuration serialises it; sections are open-ended objects.
export interface Settings {
  proxy?: { port?: number; [k: string]: unknown };
  behavior?: { mode?: Mode; [k: string]: unknown };
  providers?: Record<string, { enabled?: boolean; [k: string]: unknown }>;
  app?: {
    theme?: "system" | "light" | "dark";
    advanced_settings?: boolean;
    [k: string]: unknown;
  };
  interception?: { enabled?: boolean; port?: number; apps?: string[]; [k: string]: unknown };
  web?: { claude_ai?: boolean; chatgpt_com?: boolean };
  [section: string]: unknown;
}

export interface ConfigView {
  settings: Settings;
  locked: string[];
  placeholder_explanation_default: string;
}

export interface RulesView {
  rules: Record<string, unknown>;
  effective: Record<string, unknown>;
  locked: string[];
}

export interface CertStatus {
  supported: boolean;
  installed: boolean;
  trusted: boolean;
  enabled: boolean;
  port: number;
  common_name: string | null;
  message: string;
  capture: boolean;
  capture_dir: string;
}

export interface ActivityRecord {
  at_ms: number;
  channel: ChannelName | string;
  provider: string;
  route?: string | null;
  model?: string | null;
  redacted?: Record<string, number>;
  unsupported_parts?: number;
  documents?: number;
  document_pages?: number;
  outcome: string;
  added_ms?: number | null;
  error?: string | null;
  [k: string]: unknown;
}

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
