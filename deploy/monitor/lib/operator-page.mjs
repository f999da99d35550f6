// Loads the operator's page (the console template consoles/dalmorinweb.html)
// in headless Chromium over TLS with the monitoring host's client
// certificate, as an operator's browser would, and checks that every host
// of the layout has its row with no figure missing ("no data"), that the
// summary figures are there, and that the page fits a 390 px phone without
// the page itself scrolling sideways (the table scrolls in its own box).
// Writes a screenshot at 1,440 px. Prints one line of figures at the end.
//
// Environment: PAGE_URL, PAGE_HOSTS (comma-separated), PAGE_CERT, PAGE_KEY,
// PAGE_CA (the layout's CA, which signed Prometheus's certificate),
// PAGE_SHOT (the screenshot's file), BROWSER_MODULES (tests/browser, whose
// node_modules hold playwright-core).

import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import tls from "node:tls";
import { findChromium } from "../../../tests/browser/chromium.mjs";

const require = createRequire(path.join(process.env.BROWSER_MODULES, "package.json"));
const { chromium } = require("playwright-core");

function fail(message) {
  console.error(`operator page: ${message}`);
  process.exit(1);
}

const env = (name) => process.env[name] || fail(`${name} is not set`);
const url = env("PAGE_URL");
const expected = env("PAGE_HOSTS").split(",");
const browserPath = findChromium() || fail("no Chromium to drive");

// Node verifies Prometheus's certificate against the layout's CA first;
// Chromium, which does not know that CA, is then told to take it.
const { origin, hostname, port } = new URL(url);
await new Promise((resolve, reject) => {
  const socket = tls.connect({ host: hostname, port: Number(port), ca: fs.readFileSync(env("PAGE_CA")),
    cert: fs.readFileSync(env("PAGE_CERT")), key: fs.readFileSync(env("PAGE_KEY")),
    ...(net.isIP(hostname) ? {} : { servername: hostname }) },
  () => { socket.destroy(); resolve(); });
  socket.on("error", reject);
}).catch((e) => fail(`Prometheus's certificate does not verify: ${e.message}`));

const browser = await chromium.launch({
  executablePath: browserPath, headless: true,
  args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync"],
});
try {
  const context = await browser.newContext({
    viewport: { width: 1440, height: 900 },
    ignoreHTTPSErrors: true,
    clientCertificates: [{ origin, certPath: env("PAGE_CERT"), keyPath: env("PAGE_KEY") }],
  });
  const page = await context.newPage();
  const response = await page.goto(url, { waitUntil: "load" });
  if (!response || response.status() !== 200) fail(`${url} answered ${response && response.status()}`);

  const rows = await page.$$eval("#hosts tbody tr", (trs) => trs.map((tr) => ({
    host: tr.dataset.host,
    cells: tr.querySelectorAll("td").length,
    missing: [...tr.querySelectorAll(".none")].length,
    down: [...tr.querySelectorAll(".bad")].map((e) => e.textContent.trim()),
    text: tr.innerText.replace(/\s+/g, " ").trim(),
  })));
  const problems = [];
  for (const host of expected) {
    const row = rows.find((r) => r.host === host);
    if (!row) problems.push(`no row for ${host}`);
    else if (row.missing > 0) problems.push(`${host}: ${row.missing} figures missing (${row.text})`);
    else if (row.down.length > 0) problems.push(`${host}: ${row.down.join(", ")} (${row.text})`);
  }
  const extra = rows.filter((r) => !expected.includes(r.host)).map((r) => r.host);
  if (extra.length) problems.push(`rows for hosts the layout lacks: ${extra.join(", ")}`);
  const summary = await page.$$eval("dl dd", (dds) => dds.map((d) => [d.id, d.textContent.trim(), !!d.querySelector(".none")]));
  for (const [id, text, none] of summary) if (none) problems.push(`summary figure ${id}: ${text}`);
  if (problems.length) fail(problems.join("; "));

  fs.mkdirSync(path.dirname(env("PAGE_SHOT")), { recursive: true });
  await page.screenshot({ path: env("PAGE_SHOT"), fullPage: true });

  await page.setViewportSize({ width: 390, height: 844 });
  const sideways = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  if (sideways > 0) fail(`at 390 px the page scrolls ${sideways} px sideways`);

  const figures = summary.map(([id, text]) => `${id} ${text}`).join(", ");
  console.log(`the operator's page in Chromium has all ${expected.length} hosts' rows filled (${figures}); ` +
              `screenshot ${env("PAGE_SHOT")}`);
} finally {
  await browser.close();
}
