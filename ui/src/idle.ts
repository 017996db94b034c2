// Idle time after the frames; where the browser has no idle callbacks, turns of a few ms.
const idleCallbacks = "requestIdleCallback" in window;

export const whenIdle = (f: IdleRequestCallback): number => {
  if (idleCallbacks) return requestIdleCallback(f, { timeout: 100 });
  return window.setTimeout(() => {
    const until = performance.now() + 6;
    f({ didTimeout: false, timeRemaining: () => Math.max(0, until - performance.now()) });
  }, 16);
};

export const cancelIdle = (id: number) => (idleCallbacks ? cancelIdleCallback(id) : clearTimeout(id));

// Parts of a page laid one under the other from `top` (in the view's coordinates), `heights`
// high, as those near the view (within half a view above or below it), to be drawn at once, and
// the others, nearest first, to be drawn in idle time.
export function nearFirst(top: number, heights: number[], view: number): { near: number[]; later: number[] } {
  const near: number[] = [];
  const away: [number, number][] = [];
  heights.forEach((h, i) => {
    const bottom = top + h;
    const distance = bottom < 0 ? -bottom : top > view ? top - view : 0;
    if (distance > view / 2) away.push([distance, i]);
    else near.push(i);
    top = bottom;
  });
  return { near, later: away.sort((a, b) => a[0] - b[0]).map(([, i]) => i) };
}
