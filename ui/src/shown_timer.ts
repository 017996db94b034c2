// A clock for what only matters on screen: a hidden window (the desktop app in its tray, a
// background tab) keeps no timer of its own, so an idle Kelp does not wake its web view.

// The part of a document the clock needs.
export interface Shown {
  readonly hidden: boolean;
  addEventListener(type: "visibilitychange", fn: () => void): void;
  removeEventListener(type: "visibilitychange", fn: () => void): void;
}

// Calls tick() every `ms` while the document is shown, and once at once whenever it is shown
// again after being hidden (what it shows may have aged meanwhile). The answer stops it.
export function everyWhileShown(ms: number, tick: () => void, doc: Shown = document): () => void {
  let timer: ReturnType<typeof setInterval> | undefined;
  const stopTimer = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };
  const follow = () => {
    if (doc.hidden) {
      stopTimer();
    } else if (timer === undefined) {
      tick();
      timer = setInterval(tick, ms);
    }
  };
  if (!doc.hidden) timer = setInterval(tick, ms);
  doc.addEventListener("visibilitychange", follow);
  return () => {
    stopTimer();
    doc.removeEventListener("visibilitychange", follow);
  };
}
