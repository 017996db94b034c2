import { signal } from "@preact/signals";
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { ErrorPage } from "./shell/error_page";

type Loader = () => Promise<{ default: ComponentType }>;

// Path to page. Page code is fetched on the first visit only.
export const routes: Record<string, Loader> = {
  "/": () => import("./pages/dashboard"),
  "/activity": () => import("./pages/activity"),
  "/behavior": () => import("./pages/behavior"),
  "/general": () => import("./pages/general"),
  "/playground": () => import("./pages/playground"),
  "/providers": () => import("./pages/providers"),
  "/rules": () => import("./pages/rules"),
  "/setup": () => import("./pages/setup"),
  "/vault": () => import("./pages/vault"),
};

// The address path as a route: the shell may load the page as ".../index.html".
export function routePath(pathname: string): string {
  const p = pathname.replace(/\/index\.html$/, "/");
  return p === "" ? "/" : p;
}

export const currentPath = signal(typeof location === "undefined" ? "/" : routePath(location.pathname));

export function navigate(to: string, replace = false): void {
  const url = new URL(to, location.href);
  if (replace) history.replaceState(null, "", url.pathname + url.search + url.hash);
  else history.pushState(null, "", url.pathname + url.search + url.hash);
  currentPath.value = routePath(url.pathname);
  if (url.hash) reveal(decodeURIComponent(url.hash.slice(1)));
  else {
    stopRevealing();
    scrollTo(0, 0); // the document scrolls, not the content column
  }
}

// A section named in the address exists only once its page's code has arrived and the page has
// drawn it (some after their own reads), so it is brought into view when it appears. Another
// navigation, or the person scrolling first, ends the wait.
const REVEAL_WAIT_MS = 10_000;
let stopRevealing: () => void = () => {};

export function reveal(id: string): void {
  stopRevealing();
  const show = (): boolean => {
    const target = document.getElementById(id);
    if (!target) return false;
    target.scrollIntoView({ block: "start" });
    return true;
  };
  if (show()) return;
  const observer = new MutationObserver(() => show() && stopRevealing());
  const giveUp = setTimeout(() => stopRevealing(), REVEAL_WAIT_MS);
  const personScrolled = () => stopRevealing();
  stopRevealing = () => {
    observer.disconnect();
    clearTimeout(giveUp);
    removeEventListener("wheel", personScrolled);
    removeEventListener("keydown", personScrolled);
    removeEventListener("touchmove", personScrolled);
    stopRevealing = () => {};
  };
  observer.observe(document.body, { childList: true, subtree: true });
  addEventListener("wheel", personScrolled, { passive: true });
  addEventListener("keydown", personScrolled);
  addEventListener("touchmove", personScrolled, { passive: true });
}

// Same-origin links move through history instead of reloading the page; links to other origins,
// downloads, new tabs and modified clicks keep the browser's own behaviour.
export function installRouter(): void {
  addEventListener("popstate", () => (currentPath.value = routePath(location.pathname)));
  // Opened on an address with a section: the browser looked for it before the page was drawn.
  if (location.hash) reveal(decodeURIComponent(location.hash.slice(1)));
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    const a = (e.target as Element | null)?.closest?.("a");
    if (!a || a.target || a.hasAttribute("download")) return;
    const url = new URL(a.href, location.href);
    // Files of the same origin (the API, assets, licences) open as files, not as pages.
    if (url.origin !== location.origin || url.pathname.startsWith("/api/") || /\.[^/]*$/.test(url.pathname)) return;
    e.preventDefault();
    if (url.pathname === location.pathname && url.search === location.search && url.hash === location.hash) return;
    navigate(url.href);
  });
}

const loaded = new Map<string, ComponentType>();
const loading = new Map<string, Promise<ComponentType>>();

// Fetches a page's code once. Called for the first page at start, so that its code arrives while
// the settings are still being asked for instead of after them.
export function preload(path: string): Promise<ComponentType> | undefined {
  const loader = routes[path];
  if (!loader) return undefined;
  let p = loading.get(path);
  if (!p) {
    p = loader().then((m) => {
      loaded.set(path, m.default);
      return m.default;
    });
    p.catch(() => loading.delete(path)); // a later visit tries again
    loading.set(path, p);
  }
  return p;
}

interface Failure {
  status: number;
  message: string;
}

export function RoutedPage() {
  const path = currentPath.value;
  const [, redraw] = useState(0);
  const [failure, setFailure] = useState<Failure | null>(null);
  const loader = routes[path];
  const Page = loaded.get(path);

  useEffect(() => {
    setFailure(null);
    // Drawn without the page: its code may have arrived between that draw and now, so ask the
    // (possibly settled) load again rather than the map, or the hint would stay.
    if (!loader || Page) return;
    let live = true;
    preload(path)?.then(
      () => live && redraw((n) => n + 1),
      (e) => {
        console.error("kelp-ui: loading the page", e);
        if (live) setFailure({ status: 500, message: `This page could not be loaded: ${e?.message ?? e}` });
      },
    );
    return () => {
      live = false;
    };
  }, [path]);

  if (!loader) return <ErrorPage status={404} message={`There is no page at ${path}.`} />;
  if (failure) return <ErrorPage status={failure.status} message={failure.message} />;
  if (!Page) return <p class="hint">Loading…</p>;
  return <Page />;
}
