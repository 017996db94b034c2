// Headless Chromium as the browser tests and the timing scripts open it (the browser KELP_CHROMIUM
// names, Debian's by default), and the two window sizes pages are looked at in.
import { chromium } from "playwright-core";

export const sizes = { wide: { width: 1100, height: 760 }, narrow: { width: 820, height: 600 } };

export const launchChromium = () =>
  chromium.launch({ executablePath: process.env.KELP_CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
