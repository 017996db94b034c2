// Loads TypeScript sources of the front-end into a node test: bundled on the fly by the same
// esbuild the build uses, so the tests see the code as it ships.
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const src = join(dirname(fileURLToPath(import.meta.url)), "..", "src");

export async function load(file) {
  const result = await esbuild.build({
    entryPoints: [join(src, file)],
    bundle: true,
    format: "esm",
    platform: "neutral",
    mainFields: ["module", "main"],
    jsx: "automatic",
    jsxImportSource: "preact",
    write: false,
    logLevel: "error",
  });
  const code = result.outputFiles[0].text;
  return import(`data:text/javascript;base64,${Buffer.from(code).toString("base64")}`);
}
