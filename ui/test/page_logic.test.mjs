// What the pages work out from typed or answered values, without a browser.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { load } from "./load.mjs";

const L = await load("page_logic.ts");

describe("kinds typed by the user", () => {
  const cases = [
    ["client name", "CLIENT_NAME"],
    ["123abc", "ABC"],
    ["  ticket-id ", "TICKET_ID"],
    ["__x", "X"], // leading underscores go with the digits
    ["Ünïcode", "N_CODE"], // letters outside A-Z become "_", then what precedes the first letter goes
    ["42", ""],
    ["a".repeat(40), "A".repeat(32)],
    ["9" + "b".repeat(40), "B".repeat(32)], // cut after the leading digits are dropped
  ];
  for (const [typed, want] of cases) test(`${JSON.stringify(typed)} → ${JSON.stringify(want)}`, () => assert.equal(L.normaliseKind(typed), want));

  const validity = [
    ["CLIENT", true],
    ["A", true],
    ["A".repeat(32), true],
    ["A".repeat(33), false],
    ["", false],
    ["1A", false],
    ["A-B", false],
  ];
  for (const [kind, want] of validity) test(`valid ${JSON.stringify(kind)} → ${want}`, () => assert.equal(L.isValidKind(kind), want));
});

describe("phone regions", () => {
  const cases = [
    ["us,gb", ["US", "GB"]],
    ["us gb", ["US", "GB"]],
    [" us , gb,,ca  ", ["US", "GB", "CA"]],
    ["", []],
    [" , ", []],
  ];
  for (const [typed, want] of cases) test(`${JSON.stringify(typed)} → ${want.join(" ")}`, () => assert.deepEqual(L.splitRegions(typed), want));
});

describe("numbers typed into fields", () => {
  const limit = [
    ["0", 1, 1024, { error: "Enter a number from 1 to 1024." }],
    ["2.6", 1, 1024, { value: 3 }],
    ["1024.4", 1, 1024, { value: 1024 }],
    ["1024.5", 1, 1024, { error: "Enter a number from 1 to 1024." }], // rounded first, then out of range
    ["0.5", 1, 600, { value: 1 }],
    ["", 1, 600, { error: "Enter a number from 1 to 600." }],
    ["abc", 1, 10000, { error: "Enter a number from 1 to 10000." }],
    ["-3", 1, 10000, { error: "Enter a number from 1 to 10000." }],
  ];
  for (const [typed, min, max, want] of limit)
    test(`limit ${JSON.stringify(typed)} in ${min}..${max}`, () => assert.deepEqual(L.parseLimit(typed, min, max), want));

  const timeouts = [
    ["12.6", 13],
    ["30", 30],
    ["0", null],
    ["-1", null],
    ["", null],
    ["Infinity", null],
    ["ten", null],
  ];
  for (const [typed, want] of timeouts) test(`timeout ${JSON.stringify(typed)} → ${want}`, () => assert.equal(L.parseTimeout(typed), want));
});

describe("words and counts", () => {
  test("entries and requests, singular only for exactly one", () => {
    assert.equal(L.countOf(1, "entry", "entries"), "1 entry");
    assert.equal(L.countOf(0, "entry", "entries"), "0 entries");
    assert.equal(L.requestsToday(1), "1 request today");
    assert.equal(L.requestsToday(0), "0 requests today");
    assert.equal(L.dayLabel(1), "1 day");
    assert.equal(L.dayLabel(14), "14 days");
  });
  const ext = [
    [["pdf"], ".pdf"],
    [Array.from({ length: 8 }, (_, i) => `e${i}`), ".e0 .e1 .e2 .e3 .e4 .e5 .e6 .e7"],
    [Array.from({ length: 11 }, (_, i) => `e${i}`), ".e0 .e1 .e2 .e3 .e4 .e5 .e6 .e7 and 3 more"],
  ];
  for (const [list, want] of ext) test(`${list.length} extensions → ${want}`, () => assert.equal(L.extensionsText(list), want));

  const notes = [
    [{ pages: 3, scanned_pages: 2, images_dropped: 0 }, "a.pdf: 3 pages read as text; 2 scanned pages left out. This is what the model gets in place of the file, before redaction."],
    [{ pages: 1, scanned_pages: 0, images_dropped: 0 }, "a.pdf: 1 page read as text. This is what the model gets in place of the file, before redaction."],
    [{ pages: 4, scanned_pages: 1, images_dropped: 1 }, "a.pdf: 4 pages read as text; 1 scanned page and 1 image left out. This is what the model gets in place of the file, before redaction."],
    [{ pages: 2, scanned_pages: 0, images_dropped: 5 }, "a.pdf: 2 pages read as text; 5 images left out. This is what the model gets in place of the file, before redaction."],
  ];
  for (const [c, want] of notes) test(`PDF note ${JSON.stringify(c)}`, () => assert.equal(L.pdfNote("a.pdf", c), want));

  const adds = [
    [9, 7, "Plus 2 values from your organisation"],
    [8, 7, "Plus 1 value from your organisation"],
    [7, 7, null],
    [3, 5, null], // the user's own list is longer than what is in force: nothing added
  ];
  for (const [effective, own, want] of adds)
    test(`policy adds ${effective} - ${own}`, () => assert.equal(L.policyAdds(effective, own, "value", "values"), want));
});

// The text as the page draws it: cut into blocks, each block into pieces at its marks.
const drawn = (text, marks, size) => L.textBlocks(text, marks, size).map((b) => L.blockPieces(text, marks, b));

describe("highlighting by byte offsets", () => {
  const enc = new TextEncoder();
  // Offsets as the engine reports them: bytes of UTF-8.
  const at = (text, part) => {
    const start = enc.encode(text.slice(0, text.indexOf(part))).length;
    return { start, end: start + enc.encode(part).length, kind: "EMAIL" };
  };
  const pieces = (text, matches) => drawn(text, L.textMarks(text, matches)).flat();
  const cases = [
    ["after an accented name", "René: rene@example.com"],
    ["after an emoji", "🙂🙂 mail a@example.org now"],
    ["after a CJK word", "邮件 b@example.net"],
    ["after a lone surrogate", "\ud83dé mail c@example.com"],
  ];
  for (const [name, text] of cases) {
    test(name, () => {
      const mail = text.match(/\S+@\S+/)[0];
      const got = pieces(text, [at(text, mail)]);
      assert.deepEqual(got.filter((p) => p.kind).map((p) => p.text), [mail]);
      assert.equal(got.map((p) => p.text).join(""), text, "nothing lost or doubled");
    });
  }
  test("offsets that go backwards, past the end or into a character are skipped, the text stays whole", () => {
    const text = "a@example.com é b@example.com c@example.com"; // "é" is bytes 14 and 15
    const got = pieces(text, [
      { start: 0, end: 13, kind: "EMAIL" },
      { start: 15, end: 30, kind: "EMAIL" }, // starts inside "é"
      { start: 0, end: 2, kind: "EMAIL" }, // before the previous one
      { start: 17, end: 99, kind: "EMAIL" },
      { start: 17, end: 30, kind: "EMAIL" }, // after "é", and after one that ran past the end
      { start: 31, end: 44, kind: "EMAIL" },
    ]);
    assert.equal(got.map((p) => p.text).join(""), text);
    assert.deepEqual(got.filter((p) => p.kind).map((p) => p.text), ["a@example.com", "b@example.com", "c@example.com"]);
  });
  test("no result: the whole text, unhighlighted", () => assert.deepEqual(pieces("x", null), [{ text: "x" }]));
});

describe("long texts in blocks", () => {
  const mark = (text) => ({ text, kind: "EMAIL" });
  const plain = (text) => ({ text });
  // The text and its marks that `pieces` make.
  const marked = (pieces) => {
    let text = "";
    const marks = [];
    for (const p of pieces) {
      if (p.kind) marks.push({ start: text.length, end: text.length + p.text.length, kind: p.kind });
      text += p.text;
    }
    return { text, marks };
  };
  const whole = (blocks) => blocks.map((b) => b.map((p) => p.text).join("")).join("\n");
  // Pieces, block size, the blocks' texts.
  const cases = [
    ["no line break: one block", [plain("a".repeat(50))], 10, ["a".repeat(50)]],
    ["cut at the first break once the size is reached", [plain("aaa\nbbb\nccc\nddd")], 6, ["aaa\nbbb", "ccc\nddd"]],
    ["an empty line after a cut stays", [plain("aaaa\n\nbbbb")], 4, ["aaaa", "\nbbbb"]],
    ["a final break is kept, not cut into an empty block", [plain("aaaa\n")], 2, ["aaaa\n"]],
    ["a break before a match may end a block", [plain("aaaa\n"), mark("x@example.com")], 2, ["aaaa", "x@example.com"]],
    ["never inside a match", [plain("aa"), mark("b\nc"), plain("dd")], 1, ["aab\ncdd"]],
    ["a match past the size: the first break after it", [plain("a"), mark("b\nc\nd"), plain("e\nf")], 2, ["ab\nc\nde", "f"]],
    ["short text: one block", [plain("a\nb"), mark("c")], 2000, ["a\nbc"]],
    ["no text: no blocks", [], 10, []],
  ];
  for (const [name, pieces, size, want] of cases)
    test(name, () => {
      const { text, marks } = marked(pieces);
      const blocks = drawn(text, marks, size);
      assert.deepEqual(blocks.map((b) => b.map((p) => p.text).join("")), want);
      assert.equal(whole(blocks), text, "the blocks read as the text");
      assert.deepEqual(blocks.flat().filter((p) => p.kind).map((p) => p.text), pieces.filter((p) => p.kind).map((p) => p.text));
    });
  // A block's text, the characters a line holds, the lines it is guessed to take.
  const heights = [
    ["a\nbb\nccc", 100, 3],
    ["a\n\nb", 100, 3], // an empty line is a line
    ["a".repeat(250), 100, 3],
    ["a".repeat(200) + "\n" + "b".repeat(60), 60, 5],
  ];
  for (const [text, lineChars, want] of heights)
    test(`${want} lines guessed for ${JSON.stringify(text.length > 12 ? text.slice(0, 12) + "…" : text)}`, () =>
      assert.deepEqual(L.textBlocks(text, [], 10_000, lineChars).map((b) => b.lines), [want]));
  test("100 KiB with 1,000 matches: blocks near the size, every match whole", () => {
    const text = Array.from({ length: 1000 }, (_, i) => `Zoé ${"lorem ipsum ".repeat(5)}writes to person${i}@example.com`).join("\n");
    const marks = [...text.matchAll(/person\d+@example\.com/g)].map((m) => ({ start: m.index, end: m.index + m[0].length, kind: "EMAIL" }));
    const blocks = drawn(text, marks);
    assert.equal(whole(blocks), text);
    assert.ok(blocks.length > 40 && blocks.slice(0, -1).every((b) => b.reduce((n, p) => n + p.text.length, 0) >= L.BLOCK_CHARS));
    assert.equal(blocks.reduce((n, b) => n + b.filter((p) => p.kind).length, 0), 1000);
  });
});

describe("addresses and commands", () => {
  const ports = [
    ["http://127.0.0.1:9100/anthropic", 8787, 9100],
    [undefined, 9200, 9200],
    [undefined, undefined, 8787],
    ["http://127.0.0.1/anthropic", 9300, 9300], // no port in the address
  ];
  for (const [address, setting, want] of ports) test(`API port ${address} ${setting} → ${want}`, () => assert.equal(L.apiPort(address, setting), want));

  const sites = [
    [{}, "chatgpt.com · claude.ai"],
    [{ claude_ai: false }, "chatgpt.com"],
    [{ claude_ai: false, chatgpt_com: false }, "No sites turned on"],
  ];
  for (const [web, want] of sites) test(`sites ${JSON.stringify(web)} → ${want}`, () => assert.equal(L.sitesDetail(web), want));

  test("permanent variables go to bash's file on Linux and zsh's on a Mac", () => {
    const linux = L.envCommands("unix", "http://a", "http://o", "linux");
    assert.equal(linux.permanentTitle, "To keep them for your user account (use ~/.zshrc for zsh):");
    assert.deepEqual(linux.permanent, ["echo 'export ANTHROPIC_BASE_URL=http://a' >> ~/.bashrc", "echo 'export OPENAI_BASE_URL=http://o' >> ~/.bashrc"]);
    const mac = L.envCommands("unix", "http://a", "http://o", "mac");
    assert.equal(mac.permanentTitle, "To keep them for your user account (use ~/.bashrc for bash):");
    assert.ok(mac.permanent.every((l) => l.endsWith(">> ~/.zshrc")));
    const win = L.envCommands("windows", "http://a", "http://o", "windows");
    assert.deepEqual(win.permanent, ['setx ANTHROPIC_BASE_URL "http://a"', 'setx OPENAI_BASE_URL "http://o"']);
    assert.deepEqual(win.session, ['$env:ANTHROPIC_BASE_URL = "http://a"', '$env:OPENAI_BASE_URL = "http://o"']);
    assert.equal(win.permanentTitle, "To keep them for your user account:");
  });
  test("the capture folder before any status is this system's data directory", () => {
    assert.equal(L.defaultCaptureDir("linux"), "~/.local/share/kelp/captures");
    assert.equal(L.defaultCaptureDir("mac"), "~/Library/Application Support/Kelp/captures");
  });
});

describe("placeholders and the privacy note", () => {
  const formats = [
    ["[{TYPE}_{N}]", "[EMAIL_1]"],
    ["<<{TYPE}-{N}>>", "<<EMAIL-1>>"],
    ["[{TYPE}]", "—"],
    ["[{N}]", "—"],
    ["[{TYPE}_{N}_{TYPE}]", "[EMAIL_1_{TYPE}]"], // only the first of each is replaced
  ];
  for (const [f, want] of formats) test(`preview ${f} → ${want}`, () => assert.equal(L.formatPreview(f), want));

  const fallback = "Values like {example} are real.";
  test("a note equal to the default, or empty, saves none", () => {
    assert.equal(L.noteToSave(fallback, fallback), null);
    assert.equal(L.noteToSave(`  ${fallback}\n`, fallback), null);
    assert.equal(L.noteToSave("   ", fallback), null);
    assert.equal(L.noteToSave(" Mine {example} ", fallback), "Mine {example}");
  });
  test("what the model receives uses the format, or [EMAIL_1] while the format is invalid", () => {
    assert.equal(L.noteReceived("", fallback, "<{TYPE}:{N}>"), "Values like <EMAIL:1> are real.");
    assert.equal(L.noteReceived("{example} and {example}", fallback, "[{TYPE}]"), "[EMAIL_1] and [EMAIL_1]");
  });
});

describe("lists and search", () => {
  const ttl = [
    [7, [1, 7, 30, 90]],
    [14, [1, 7, 14, 30, 90]],
    [365, [1, 7, 30, 90, 365]],
    [undefined, [1, 7, 30, 90]],
  ];
  for (const [saved, want] of ttl) test(`lifetimes with ${saved} saved`, () => assert.deepEqual(L.ttlChoices(saved), want));

  test("search matches term or type ignoring case and keeps each row's position", () => {
    const terms = [
      { term: "Acme Holdings", type: "CLIENT" },
      { term: "Zeta", type: "PROJECT" },
      { term: "acme labs", type: "VENDOR" },
    ];
    assert.deepEqual(L.searchTerms(terms, "ACME").map((r) => r.index), [0, 2]);
    assert.deepEqual(L.searchTerms(terms, "proj").map((r) => r.index), [1]);
    assert.equal(L.searchTerms(terms, "  ").length, 3);
  });
  test("list format from the file name", () => {
    for (const [name, want] of [["a.CSV", "csv"], ["a.tsv", "csv"], ["b.yml", "yaml"], ["b.YAML", "yaml"], ["c.txt", "text"], ["noext", "text"]])
      assert.equal(L.listFormat(name), want, name);
  });
  test("bars: counts above 0, largest first, shares of the largest", () => {
    assert.deepEqual(L.kindBars({ EMAIL: 2, PHONE: 0, CARD: 4 }), [
      { kind: "CARD", count: 4, share: 1 },
      { kind: "EMAIL", count: 2, share: 0.5 },
    ]);
    assert.deepEqual(L.kindBars(null), []);
  });
  test("the regex test document holds only the rule under test", () => {
    const user = { version: 1, detectors: { email: { enabled: true }, phone: { enabled: true, regions: ["US"] } }, dictionary: [{ term: "x", type: "T" }], allowlist: ["a"], regex: [{ name: "r", type: "R", pattern: "r" }] };
    const doc = L.regexTestRules(user, "TICKET", "TCK-\\d+");
    assert.deepEqual(doc.dictionary, []);
    assert.deepEqual(doc.allowlist, []);
    assert.deepEqual(doc.regex, [{ name: "test", type: "TICKET", pattern: "TCK-\\d+" }]);
    for (const k of ["email", "phone", "card", "iban", "secret", "ip", "url", "natid", "ner"]) assert.equal(doc.detectors[k].enabled, false, k);
    assert.deepEqual(doc.detectors.phone.regions, ["US"], "options stay so the document still reads");
    assert.equal(user.detectors.email.enabled, true, "the user's rules are not touched");
    assert.equal(L.stripRegexPrefix('regex rule "test": missing )'), "missing )");
    assert.equal(L.stripRegexPrefix('regex rule "other": x'), 'regex rule "other": x');
  });
});
