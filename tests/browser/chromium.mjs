// Finds the Chromium to drive: $CHROMIUM when set, else the first of the
// usual command names on PATH; null when there is none.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

export function findChromium() {
  const candidates = [process.env.CHROMIUM, "chromium", "chromium-browser", "google-chrome"];
  for (const c of candidates.filter(Boolean)) {
    if (path.isAbsolute(c) && fs.existsSync(c)) return c;
    try {
      return execFileSync("sh", ["-c", `command -v ${c}`]).toString().trim();
    } catch {}
  }
  return null;
}
