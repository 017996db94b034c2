// Builds the settings window into one folder: index.html, hashed assets under assets/, the
// licences of what is bundled, and manifest.json listing every file with its size and digest.
// Everything comes from node_modules (installed from the lockfile); nothing is fetched, and the
// same sources and lockfile give the same bytes.
//
//   node build.mjs [--out DIR] [--engine-source=URL] [--extension-source=URL]
//
// DIR defaults to dist. The two addresses are the source repositories the General page links to;
// left out (or empty) until the project is published, and the page then shows no link.

import { createHash } from "node:crypto";
import { readFileSync, rmSync, mkdirSync, writeFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants as zc } from "node:zlib";
import * as esbuild from "esbuild";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outFlag = args.indexOf("--out");
const out = resolve(outFlag >= 0 ? args[outFlag + 1] : join(here, "dist"));
// "--name=value" (an empty value comes through a build system as it is).
const option = (name) => args.find((a) => a.startsWith(`${name}=`))?.slice(name.length + 1) ?? "";
const sources = { engine: option("--engine-source"), extension: option("--extension-source") };
for (const [what, address] of Object.entries(sources)) {
  if (address && !/^https:\/\/[^\s"'<>]+$/.test(address)) throw new Error(`--${what}-source: not an https address: ${address}`);
}
const modules = join(here, "node_modules");

// The fonts: IBM Plex Sans 400/500/600 and IBM Plex Mono 400, latin and latin-ext, WOFF2 with
// WOFF beside it. The rules are taken from the packages' own style sheets, unicode ranges included,
// so a page with only Latin text loads only the latin files.
const fontFaces = [
  ["ibm-plex-sans", ["400", "500", "600"]],
  ["ibm-plex-mono", ["400"]],
];
const subsets = ["latin", "latin-ext"];

function fontsCss() {
  const rules = [];
  for (const [family, weights] of fontFaces) {
    for (const weight of weights) {
      const css = readFileSync(join(modules, "@fontsource", family, `${weight}.css`), "utf8");
      for (const subset of subsets) {
        const marker = `/* ${family}-${subset}-${weight}-normal */`;
        const at = css.indexOf(marker);
        if (at < 0) throw new Error(`${family} ${weight}: no ${subset} rule in the package`);
        const end = css.indexOf("}", at);
        rules.push(css.slice(at + marker.length, end + 1).replaceAll("./files/", `./${family}/files/`).trim());
      }
    }
  }
  return rules.join("\n");
}

const fontsPlugin = {
  name: "kelp-fonts",
  setup(build) {
    build.onResolve({ filter: /^kelp:fonts$/ }, () => ({ path: "fonts.css", namespace: "kelp-fonts" }));
    build.onLoad({ filter: /.*/, namespace: "kelp-fonts" }, () => ({
      contents: fontsCss(),
      loader: "css",
      resolveDir: join(modules, "@fontsource"),
    }));
  },
};

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "assets"), { recursive: true });

const result = await esbuild.build({
  absWorkingDir: here,
  entryPoints: { framework: "src/framework.ts", app: "src/app.tsx" },
  outdir: join(out, "assets"),
  publicPath: "/assets",
  entryNames: "[name]-[hash]",
  chunkNames: "[name]-[hash]",
  assetNames: "[name]-[hash]",
  bundle: true,
  splitting: true,
  format: "esm",
  platform: "browser",
  target: ["chrome100", "safari15"],
  jsx: "automatic",
  jsxImportSource: "preact",
  minify: true,
  legalComments: "none",
  charset: "utf8",
  define: {
    "process.env.NODE_ENV": '"production"',
    __KELP_ENGINE_SOURCE__: JSON.stringify(sources.engine.replace(/\/+$/, "")),
    __KELP_EXTENSION_SOURCE__: JSON.stringify(sources.extension.replace(/\/+$/, "")),
  },
  loader: { ".woff2": "file", ".woff": "file" },
  plugins: [fontsPlugin],
  metafile: true,
  logLevel: "warning",
});

const outputs = result.metafile.outputs;
const rel = (p) => relative(out, resolve(here, p)).split(sep).join("/");
const entryOf = (name) => {
  const key = Object.keys(outputs).find((k) => outputs[k].entryPoint === `src/${name}`);
  if (!key) throw new Error(`no output for ${name}`);
  return key;
};
const frameworkJs = entryOf("framework.ts");
const appJs = entryOf("app.tsx");
const appCss = outputs[appJs].cssBundle;

// What the page loads before it draws: both entries and the chunks they import statically.
const startup = new Set();
const walk = (key) => {
  if (startup.has(key)) return;
  startup.add(key);
  for (const i of outputs[key].imports) if (i.kind === "import-statement") walk(i.path);
};
walk(frameworkJs);
walk(appJs);

const url = (key) => "/" + rel(key);
// While the scripts download, the start-up script also loads the browser's number-format locale
// data (tens of milliseconds of an otherwise idle main thread), which the first page's figures
// would wait for.
const startScript =
  `(()=>{const e=document.currentScript.parentElement;` +
  `Promise.all([import(${JSON.stringify(url(frameworkJs))}),import(${JSON.stringify(url(appJs))})])` +
  `.then(([,a])=>a.start(e)).catch(r=>console.error("kelp-ui:",r));` +
  `try{new Intl.NumberFormat().format(0)}catch{}})()`;
const scriptHash = createHash("sha256").update(startScript).digest("base64");

// Scripts, styles, fonts and connections from this origin only; connections also to the desktop
// window's own scheme; one inline script, known by its digest.
const csp = [
  "default-src 'none'",
  `script-src 'self' 'sha256-${scriptHash}'`,
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self'",
  "img-src 'self' data:",
  "connect-src 'self' kelp://app",
  "base-uri 'none'",
  "form-action 'none'",
].join("; ");

// The fonts of ordinary Latin text are asked for at once, not when the first text needs them.
const earlyFonts = Object.keys(outputs)
  .filter((k) => /ibm-plex-sans-latin-(400|500|600)-normal-[A-Z0-9]+\.woff2$/.test(k))
  .sort();
const preloads = [
  ...[...startup].sort().map((k) => `<link rel="modulepreload" href="${url(k)}">`),
  ...earlyFonts.map((k) => `<link rel="preload" href="${url(k)}" as="font" type="font/woff2" crossorigin>`),
].join("\n");
const html = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<meta name="referrer" content="no-referrer">
<meta http-equiv="Content-Security-Policy" content="${csp}">
<title>Kelp</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="${url(appCss)}">
${preloads}
</head>
<body><div id="app"><script>${startScript}</script></div></body>
</html>
`;
writeFileSync(join(out, "index.html"), html);

// Licences of everything bundled into the assets.
const licences = ["preact", "@preact/signals", "@preact/signals-core", "@fontsource/ibm-plex-sans", "@fontsource/ibm-plex-mono"]
  .map((p) => {
    const pkg = JSON.parse(readFileSync(join(modules, p, "package.json"), "utf8"));
    return `${p} ${pkg.version} (${pkg.license})\n\n${readFileSync(join(modules, p, "LICENSE"), "utf8").trim()}\n`;
  })
  .join("\n\n");
writeFileSync(join(out, "licenses.txt"), licences);

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".txt": "text/plain; charset=utf-8",
  ".json": "application/json",
};
const list = (dir) =>
  readdirSync(dir)
    .sort()
    .flatMap((n) => (statSync(join(dir, n)).isDirectory() ? list(join(dir, n)) : [join(dir, n)]));

const files = {};
let totalBrotli = 0;
let startupBrotli = 0;
const startupFiles = new Set([...startup].map(rel));
for (const file of list(out)) {
  const name = relative(out, file).split(sep).join("/");
  const bytes = readFileSync(file);
  const br = brotliCompressSync(bytes, { params: { [zc.BROTLI_PARAM_QUALITY]: 11 } }).length;
  totalBrotli += br;
  if (startupFiles.has(name)) startupBrotli += br;
  files[name] = {
    type: types[name.slice(name.lastIndexOf("."))] ?? "application/octet-stream",
    bytes: bytes.length,
    brotli: br,
    sha256: createHash("sha256").update(bytes).digest("hex"),
    immutable: name.startsWith("assets/"),
  };
}
const manifest = {
  entry: "index.html",
  csp,
  startup: [...startupFiles].sort(),
  brotli: { startup: startupBrotli, total: totalBrotli },
  files,
};
writeFileSync(join(out, "manifest.json"), JSON.stringify(manifest, null, 2) + "\n");

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
console.log(`kelp-ui: ${Object.keys(files).length} files in ${out}`);
console.log(`kelp-ui: Brotli-compressed, start-up scripts ${kib(startupBrotli)}, all files ${kib(totalBrotli)}`);
