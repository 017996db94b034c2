// The framework the pages are written in, loaded beside the app entry so both arrive in parallel.
export * from "preact";
export * from "preact/hooks";
export * from "@preact/signals";
