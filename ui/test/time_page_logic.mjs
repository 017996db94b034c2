// The pure parts of the heavy pages under node: highlighting 100 KiB with 1,000 matches, and one
// keystroke of search over 10,000 terms. A figure, not a test: run by hand.
//
//   node test/time_page_logic.mjs
import { load } from "./load.mjs";
const L = await load("page_logic.ts");
const enc = new TextEncoder();
const text = Array.from({ length: 1000 }, (_, i) => `Zoé ${"lorem ipsum ".repeat(5)}writes to person${i}@example.com 🙂`).join("\n");
const matches = []; const re = /person\d+@example\.com/g; let m;
while ((m = re.exec(text))) { const start = enc.encode(text.slice(0, m.index)).length; matches.push({ start, end: start + enc.encode(m[0]).length, kind: "EMAIL" }); }
const terms = Array.from({ length: 10000 }, (_, i) => ({ term: `Client ${String(i).padStart(5, "0")}`, type: "CLIENT" }));
const time = (f, n = 50) => { f(); const t = process.hrtime.bigint(); for (let i = 0; i < n; i++) f(); return Number(process.hrtime.bigint() - t) / n / 1e6; };
console.log(`text ${enc.encode(text).length} bytes, ${matches.length} matches`);
console.log(`textMarks: ${time(() => L.textMarks(text, matches)).toFixed(2)} ms`);
console.log(`searchTerms 10,000, one keystroke: ${time(() => L.searchTerms(terms, "client 0999")).toFixed(2)} ms`);
const marks = L.textMarks(text, matches);
console.log(`textBlocks of the highlighted text: ${time(() => L.textBlocks(text, marks)).toFixed(2)} ms`);
