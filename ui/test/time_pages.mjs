// Measures, in headless Chromium against kelp-headless on temporary folders, how long the heavy
// pages take to draw: the Rules page with 10,000 terms (drawn, and one keystroke of search), the
// Activity page with 500 rows, and the playground's highlighting of 100 KiB with 1,000 matches.
// Times are taken inside the page (performance.now), from the moment the data is there (a click
// on a page already loaded, or the answer's arrival) to the next frame after the DOM shows it.
// Beside each time, the page's main thread's CPU time in the same span (from a Chromium trace of
// the tasks it ran): on a busy machine the time is mostly waiting for a core, the CPU time is what
// the page itself cost. A figure, not a test: run by hand.
//
//   KELP_HEADLESS=build/release/app/kelp-headless node test/time_pages.mjs [runs]
import { launchChromium } from "./chromium.mjs";
import { fakeProvider, startKelp } from "./kelp_server.mjs";
import { rulesWithTerms } from "./fixtures.mjs";

const runs = Number(process.argv[2] ?? 5);
const provider = await fakeProvider();
const kelp = await startKelp({
  settings: { app: { advanced_settings: true }, providers: { anthropic: { upstream: provider.url } } },
  rules: rulesWithTerms(10_000),
});
// 500 requests through the gateway, each a row of the activity log.
for (let i = 0; i < 500; i++) {
  const res = await fetch(`http://127.0.0.1:${kelp.port}/anthropic/v1/messages`, {
    method: "POST",
    headers: { "content-type": "application/json", "x-api-key": "k", "anthropic-version": "2023-06-01" },
    body: JSON.stringify({ model: "m", max_tokens: 8, messages: [{ role: "user", content: `Mail user${i}@example.com` }] }),
  });
  await res.arrayBuffer();
}
await new Promise((r) => setTimeout(r, 1500)); // the activity log writes behind the requests

const browser = await launchChromium();
const nextFrame = "new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))";

// Runs `measure` (which answers the span's length in ms, ending as it answers, after marking its
// end with console.timeStamp("kelp-end")) with the page traced, and answers the span and the CPU
// time the page's main thread spent in tasks inside it.
async function traced(p, measure) {
  await browser.startTracing(p, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline"] });
  const ms = await measure();
  const { traceEvents } = JSON.parse((await browser.stopTracing()).toString());
  const end = traceEvents.find((e) => e.name === "TimeStamp" && e.args?.data?.message === "kelp-end");
  const start = end.ts - ms * 1000;
  let cpu = 0;
  let layouts = 0;
  let layoutCpu = 0;
  for (const e of traceEvents) {
    if (e.name === "Layout" && e.pid === end.pid && e.tid === end.tid && e.ts >= start && e.ts <= end.ts) {
      layouts++;
      layoutCpu += (e.tdur ?? 0) / 1000;
    }
    if (e.name !== "RunTask" || e.pid !== end.pid || e.tid !== end.tid || !e.tdur) continue;
    const overlap = Math.min(e.ts + e.dur, end.ts) - Math.max(e.ts, start);
    if (overlap > 0) cpu += (e.tdur * overlap) / e.dur;
  }
  return { ms, cpu: cpu / 1000, layouts: `${layouts} (${layoutCpu.toFixed(1)} ms)` };
}

async function page(path) {
  // The measuring code is passed in as text, which the page's policy would refuse to run.
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 }, bypassCSP: true });
  const p = await context.newPage();
  await p.goto(`${kelp.origin}${path}?token=${kelp.token}`);
  await p.locator("main h1").waitFor();
  return p;
}

// Waits in the page until `ready()` holds after `act()`, and answers the time to the frame after.
const inPage = (p, act, ready) =>
  traced(p, () =>
    p.evaluate(
      async ([act, ready, frame]) => {
        const actFn = new Function(`return (${act})`)();
        const readyFn = new Function(`return (${ready})`)();
        const t0 = performance.now();
        await actFn();
        while (!readyFn()) await new Promise((r) => setTimeout(r, 0));
        await eval(frame);
        console.timeStamp("kelp-end");
        return performance.now() - t0;
      },
      [act.toString(), ready.toString(), nextFrame],
    ),
  );

const figures = { rulesDrawn: [], rulesAgain: [], search: [], activity: [], allRows: [], highlight: [], wholeText: [], matchList: [] };
for (let run = 0; run < runs; run++) {
  // Rules: the page's code and the rules are loaded (Dashboard first); the click draws it.
  const rules = await page("/");
  await rules.locator('a[href="/rules"]').waitFor();
  await rules.evaluate(() => import(document.querySelector('link[rel=modulepreload][href*="/app-"]').href));
  figures.rulesDrawn.push(
    await inPage(
      rules,
      () => document.querySelector('nav a[href="/rules"]').click(),
      () => document.querySelectorAll("table.list tbody tr").length === 100 && /Showing 100 of 10,000/.test(document.body.textContent),
    ),
  );
  // Again, with the page's code already fetched: the drawing alone.
  await rules.locator('nav a[href="/"]').click();
  await rules.locator("main h1", { hasText: "Dashboard" }).waitFor();
  figures.rulesAgain.push(
    await inPage(
      rules,
      () => document.querySelector('nav a[href="/rules"]').click(),
      () => document.querySelectorAll("table.list tbody tr").length === 100 && /Showing 100 of 10,000/.test(document.body.textContent),
    ),
  );
  figures.search.push(
    await inPage(
      rules,
      () => {
        const input = document.querySelector('input[aria-label="Search terms"]');
        input.value = "Client 0999";
        input.dispatchEvent(new Event("input", { bubbles: true }));
      },
      () => document.querySelectorAll("table.list tbody tr").length === 10,
    ),
  );
  await rules.context().close();

  // Activity: from the answer of 500 rows to the rows in the view drawn. The table makes the
  // groups of rows near the view with the list and the others in idle time after the frame that
  // shows it: "rows in view drawn" is the first frame where every group in the view holds its rows
  // (checked at the start of each frame); all 500 rows in the page follow, timed on their own.
  const activity = await page("/");
  figures.activity.push(
    await traced(activity, () => activity.evaluate(async () => {
      let answered = 0;
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) if (e.name.includes("/api/activity?limit=500")) answered = e.responseEnd;
      }).observe({ type: "resource", buffered: true });
      document.querySelector('nav a[href="/activity"]').click();
      const inView = (g) => {
        const r = g.getBoundingClientRect();
        return r.bottom > 0 && r.top < innerHeight;
      };
      const shown = () => {
        if (document.querySelector("main h1")?.textContent !== "Activity") return false;
        const groups = [...document.querySelectorAll("table.activity tbody")];
        return groups.some((g) => g.querySelector("td.via")) && groups.every((g) => g.firstElementChild || !inView(g));
      };
      await new Promise((r) => {
        const check = () => (shown() ? setTimeout(r, 0) : requestAnimationFrame(check));
        requestAnimationFrame(check);
      });
      console.timeStamp("kelp-end");
      window.kelpAnswered = answered;
      return performance.now() - answered;
    })),
  );
  figures.allRows.push({
    ms: await activity.evaluate(async (frame) => {
      while (document.querySelectorAll("table.activity tbody tr").length !== 500) await new Promise((r) => setTimeout(r, 0));
      await eval(frame);
      return performance.now() - window.kelpAnswered;
    }, nextFrame),
  });
  await activity.context().close();

  // Playground: 100 KiB with 1,000 addresses; from the test's answer to the marks drawn. The page
  // fills the blocks of the text near the view first and the others after the frame that shows
  // them: "highlighted" is the frame after every block in the view holds its text and marks (the
  // first of them the first address); the whole text follows, timed on its own.
  const play = await page("/playground");
  await play.locator(".found mark").first().waitFor();
  const text = Array.from({ length: 1000 }, (_, i) => `Zoé ${"lorem ipsum ".repeat(5)}writes to person${i}@example.com 🙂`).join("\n");
  figures.highlight.push(
    await traced(play, () => play.evaluate(
      async ([text, frame]) => {
        let answered = 0;
        const seen = new PerformanceObserver((l) => {
          for (const e of l.getEntries()) if (e.name.endsWith("/api/rules/test")) answered = e.responseEnd;
        });
        seen.observe({ type: "resource" });
        const area = document.querySelector('textarea[aria-label="Your text"]');
        area.value = text;
        area.dispatchEvent(new Event("input", { bubbles: true }));
        const inView = (b) => {
          const r = b.getBoundingClientRect();
          return r.bottom > 0 && r.top < innerHeight;
        };
        const shown = () =>
          document.querySelector(".found mark")?.textContent === "person0@example.com" &&
          [...document.querySelectorAll(".found .block")].every((b) => b.firstChild || !inView(b));
        // Checked at the start of each frame: the first frame where it holds draws it.
        await new Promise((r) => {
          const check = () => (shown() ? setTimeout(r, 0) : requestAnimationFrame(check));
          requestAnimationFrame(check);
        });
        console.timeStamp("kelp-end");
        const end = performance.now();
        seen.takeRecords().forEach((e) => e.name.endsWith("/api/rules/test") && (answered = e.responseEnd));
        window.kelpAnswered = answered;
        return end - answered;
      },
      [text, nextFrame],
    )),
  );
  // The whole text's marks, and the list of the matches below it, follow.
  const after = (ready) =>
    play.evaluate(
      async ([ready, frame]) => {
        const readyFn = new Function(`return (${ready})`)();
        while (!readyFn()) await new Promise((r) => setTimeout(r, 0));
        await eval(frame);
        return performance.now() - window.kelpAnswered;
      },
      [ready.toString(), nextFrame],
    );
  figures.wholeText.push({ ms: await after(() => document.querySelectorAll(".found mark").length === 1000) });
  figures.matchList.push({ ms: await after(() => document.querySelectorAll("table.hits tbody tr").length === 1000) });
  await play.context().close();
}
await browser.close();
await kelp.close();
await provider.close();

const show = (name, list) => {
  const range = (values) => {
    const s = [...values].sort((a, b) => a - b);
    return `min ${s[0].toFixed(1)}, median ${s[Math.floor(s.length / 2)].toFixed(1)}, max ${s.at(-1).toFixed(1)} ms`;
  };
  const cpu =
    list[0].cpu === undefined
      ? ""
      : `; main-thread CPU ${range(list.map((f) => f.cpu))}; layouts ${list.map((f) => f.layouts).join(" ")}`;
  console.log(`${name} (${list.length} runs): ${range(list.map((f) => f.ms))}${cpu}`);
};
show("Rules with 10,000 terms, drawn", figures.rulesDrawn);
show("Rules with 10,000 terms, drawn again (code already fetched)", figures.rulesAgain);
show("Rules, one search keystroke", figures.search);
show("Activity, 500 rows: the rows in view drawn after the answer", figures.activity);
show("Activity, all 500 rows in the page after the answer", figures.allRows);
show("Playground, 100 KiB with 1,000 matches highlighted in the view after the answer", figures.highlight);
show("Playground, the whole text's 1,000 marks in the page after the answer", figures.wholeText);
show("Playground, the list of the 1,000 matches drawn after the answer", figures.matchList);
