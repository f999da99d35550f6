// Loads the pages of platform/template/escaping_cases.h in headless Chromium.
// For every template: no hostile value may open a dialog, make a request,
// or give the page other elements and attributes than the benign value
// gives; and the probe of the case, run in the benign page, must give back
// the benign value, so escaping keeps what it should. Where a case says so
// (JSON read back with JSON.parse), the probe must give back every hostile
// value too, as stored (with U+FFFD for bytes that are not UTF-8).
//
// Environment: WEB_ESCAPING_CASES (the program that prints the pages).
// Exits 77 when Chromium is not installed.

import { execFileSync } from "node:child_process";
import { chromium } from "playwright-core";
import { findChromium } from "./chromium.mjs";

const SKIP = 77;
const ORIGIN = "http://case.test";
const TABS = 4;

// Every element in document order with its attribute names.
function shape(page) {
  return page.evaluate(() => [...document.querySelectorAll("*")].map(
    (el) => el.localName + "[" + [...el.attributes].map((a) => a.name).join(",") + "]"));
}

// Serves `pages` (path to HTML) from ORIGIN; every other request is an incident.
async function serve(context, pages, incidents) {
  await context.route("**/*", (route) => {
    const url = route.request().url();
    const html = pages.get(url);
    if (html === undefined) {
      if (!url.endsWith("/favicon.ico")) incidents.push(`request to ${url}`);
      return route.fulfill({ status: 404, body: "" });
    }
    return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html });
  });
}

async function watchedPage(context, incidents) {
  const page = await context.newPage();
  page.on("dialog", async (d) => {
    incidents.push(`dialog ${d.type()} "${d.message()}" on ${page.url()}`);
    await d.dismiss().catch(() => {});
  });
  return page;
}

// Loads a page and lets focus and load events run.
async function load(page, url) {
  await page.goto(url, { waitUntil: "load" });
  await page.waitForTimeout(50);
}

async function checkCase(page, index, c, failures) {
  const base = `${ORIGIN}/${index}`;
  await load(page, `${base}/benign`);
  const benignShape = JSON.stringify(await shape(page));
  const got = await page.evaluate(c.probe).catch((e) => `probe failed: ${e.message}`);
  if (got !== c.benign) {
    failures.push(`${JSON.stringify(c.text)}: the benign value came back as ${JSON.stringify(got)}`);
  }
  for (let h = 0; h < c.hostile.length; h++) {
    await load(page, `${base}/${h}`);
    const s = JSON.stringify(await shape(page));
    if (s !== benignShape) {
      failures.push(`${JSON.stringify(c.text)} with ${JSON.stringify(c.hostile[h].value)}: ` +
                    `shape ${s}, benign ${benignShape}`);
    }
    if (!c.everyValue) continue;
    const back = await page.evaluate(c.probe).catch((e) => `probe failed: ${e.message}`);
    if (back !== c.hostile[h].value) {
      failures.push(`${JSON.stringify(c.text)} with ${JSON.stringify(c.hostile[h].value)}: ` +
                    `read back as ${JSON.stringify(back)}`);
    }
  }
}

async function main() {
  const browserPath = findChromium();
  if (!browserPath) {
    console.log("escaping check skipped: Chromium is not installed (apt-get install chromium)");
    process.exit(SKIP);
  }
  const cases = JSON.parse(execFileSync(process.env.WEB_ESCAPING_CASES, { maxBuffer: 1 << 26 }));
  const pages = new Map();
  cases.forEach((c, i) => {
    pages.set(`${ORIGIN}/${i}/benign`, c.page);
    c.hostile.forEach((h, j) => pages.set(`${ORIGIN}/${i}/${j}`, h.page));
  });

  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync"];
  const browser = await chromium.launch({ executablePath: browserPath, headless: true, args });
  try {
    const context = await browser.newContext();
    const incidents = [];
    const failures = [];
    await serve(context, pages, incidents);
    const tabs = [];
    for (let i = 0; i < TABS; i++) tabs.push(await watchedPage(context, incidents));
    for (let i = 0; i < cases.length; i += TABS) {
      await Promise.all(cases.slice(i, i + TABS).map((c, t) => checkCase(tabs[t], i + t, c, failures)));
    }
    for (const line of [...incidents, ...failures].slice(0, 50)) console.error("FAIL: " + line);
    console.log(`${cases.length} templates, ${pages.size} pages checked, ` +
                `${incidents.length} script incidents, ${failures.length} failures`);
    process.exitCode = incidents.length + failures.length === 0 ? 0 : 1;
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
