import { effect } from "@preact/signals";
import { render } from "preact";
import { captureTokenFromAddress, createBackend, type Backend } from "./api/backend";
import { currentPath, installRouter, preload } from "./router";
import { AppShell } from "./shell/app_shell";
import { formatNumber } from "./format";
import { config, start as startStore, toast } from "./store";
import "./styles/main.css";

// "system" leaves the palette to the system's colour-scheme preference.
function applyTheme(): void {
  const theme = config.value?.settings?.app?.theme ?? "system";
  const root = document.documentElement;
  if (theme === "light" || theme === "dark") root.setAttribute("data-theme", theme);
  else root.removeAttribute("data-theme");
}

// Starts the settings window in the given element. The backend is the window's own unless a test
// hands one in.
export function start(element: Element, backend?: Backend): void {
  const b = backend ?? createBackend({ onError: (m) => toast.error(m) });
  if (b.mode === "http") captureTokenFromAddress();
  installRouter();
  preload(currentPath.value)?.catch(() => {}); // the page shows the failure when it mounts
  effect(applyTheme);
  addEventListener("unhandledrejection", (e) => console.error("kelp-ui:", e.reason));
  void startStore(b);
  // The settings are on their way: load the number formats' locale data meanwhile, so the first
  // page's figures do not wait for it.
  formatNumber(0);
  render(<AppShell />, element);
}

// What several pages share travels with the start-up scripts (a few KiB): a page's first visit
// then waits for its own small chunk only, not for a second one behind it.
export * as widgets from "./widgets/controls";
export * as activityTable from "./widgets/activity_table";
export * as downloadStatus from "./widgets/download_status";
export * as pageLogic from "./page_logic";
export * as samples from "./samples";
