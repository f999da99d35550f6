// Loads the site in headless Chromium: both pages must show their articles,
// and articles whose title, slug and original address carry script-injection
// payloads must render them as text and run no script: no dialog opens, no
// request leaves the site, and no element or attribute appears that a benign
// page lacks; their link previews and JSON-LD read back the stored texts.
// layout.mjs checks how the pages read at four widths, with an accessibility
// audit; preview.mjs the link previews and structured data of hostile
// titles; policy.mjs what the content security policy stops; print.mjs the
// printed article; letter.mjs a page spoiled by its template alone, and an
// absolute-form target without a path. Screenshots go to $WEB_BROWSER_OUT.
//
// Environment: WEB_BIN (the web binary), WEB_ROOT (its working directory),
// WEB_BROWSER_OUT (where screenshots go), WEB_XSS_DIR (payload files),
// DB_PASSWORD (the test cluster's). Exits 77 when Chromium is not installed.

import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { chromium } from "playwright-core";
import { checkLayout } from "./layout.mjs";
import { findChromium } from "./chromium.mjs";
import { checkArticlePreview, checkHomePreview, checkPreviews, previewOf } from "./preview.mjs";
import { checkPolicy } from "./policy.mjs";
import { checkPrint } from "./print.mjs";
import { checkLetter } from "./letter.mjs";

const SKIP = 77;
const ORIGIN = "http://127.0.0.1:8080";
const BATCH = 150;
const TABS = 4;

function psql(sql) {
  execFileSync("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", "5432",
                        "-U", "dalmorin", "-d", "dalmorinweb"],
               { input: sql, env: { ...process.env, PGPASSWORD: process.env.DB_PASSWORD } });
}

function csvField(text) {
  return '"' + text.replaceAll('"', '""') + '"';
}

// Replaces the table's rows by one article per entry, created a minute apart
// just before now, so all of them are today's and the first has the lowest id.
function loadArticles(articles) {
  const now = Date.now();
  const rows = articles.map((a, i) => [a.title, a.content, a.slug, a.url, String(a.source),
    new Date(now - (articles.length - i) * 1000).toISOString()].map(csvField).join(","));
  const file = path.join(process.env.WEB_BROWSER_OUT, "articles.csv");
  fs.writeFileSync(file, rows.join("\n") + "\n");
  psql(`truncate articles restart identity;
\\copy articles (title, content, slug, original_url, source_id, created_at) from '${file}' with (format csv)
`);
}

function readPayloads(dir) {
  const payloads = [];
  for (const name of fs.readdirSync(dir).filter((n) => n.endsWith(".txt")).sort()) {
    for (const line of fs.readFileSync(path.join(dir, name), "utf8").split("\n")) {
      const p = line.replace(/\r$/, "");
      if (p.trim() !== "") payloads.push(p);
    }
  }
  return payloads;
}

async function waitForPort(port, child) {
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`web exited with status ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => { s.destroy(); resolve(true); });
      s.on("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("web did not start listening on 127.0.0.1:8080");
}

// The shape of a page: every distinct element name with its attribute names.
async function shape(page) {
  return page.evaluate(() => {
    const seen = new Set();
    for (const el of document.querySelectorAll("*")) {
      seen.add(el.localName + "[" + [...el.attributes].map((a) => a.name).sort().join(",") + "]");
    }
    return [...seen].sort();
  });
}

// A tab that records every dialog and every request that leaves the site.
async function watchedPage(context, incidents) {
  const page = await context.newPage();
  page.on("dialog", async (d) => {
    incidents.push(`dialog ${d.type()} "${d.message()}" on ${page.url()}`);
    await d.dismiss().catch(() => {});
  });
  page.on("request", (r) => {
    if (!r.url().startsWith(ORIGIN + "/")) incidents.push(`request to ${r.url()} from ${page.url()}`);
  });
  return page;
}

function check(condition, message, failures) {
  if (!condition) failures.push(message);
}

function unexpectedShape(got, benign) {
  const allowed = new Set(benign);
  return got.filter((s) => !allowed.has(s));
}

// A link is harmless when the browser resolves it to one of these schemes.
function safeHref(href) {
  try {
    return ["http:", "https:", "mailto:"].includes(new URL(href, ORIGIN + "/").protocol);
  } catch {
    return true;  // a link the browser cannot resolve goes nowhere
  }
}

async function checkHome(page, expected, benignShape, failures) {
  const res = await page.goto(ORIGIN + "/");
  check(res.status() === 200, `home answered ${res.status()}`, failures);
  const titles = await page.$$eval("article h2 a", (as) => as.map((a) => a.textContent));
  const want = expected.map((a) => a.title).reverse();
  check(JSON.stringify(titles) === JSON.stringify(want),
        `home shows ${titles.length} titles, not the ${want.length} expected, as text`, failures);
  const extra = unexpectedShape(await shape(page), benignShape);
  check(extra.length === 0, `home has elements a benign page lacks: ${extra.join(" ")}`, failures);
  checkHomePreview(await previewOf(page), expected, "home", (ok, message) => check(ok, message, failures));
}

async function checkArticle(page, id, article, benignShape, failures) {
  const res = await page.goto(`${ORIGIN}/${id}/${encodeURIComponent(article.slug)}`);
  check(res.status() === 200, `article ${id} answered ${res.status()}`, failures);
  const title = await page.$eval("h1", (h) => h.textContent).catch(() => null);
  check(title === article.title, `article ${id} shows title ${JSON.stringify(title)}`, failures);
  const hrefs = await page.$$eval("a[href]", (as) => as.map((a) => a.getAttribute("href")));
  for (const h of hrefs) check(safeHref(h), `article ${id} links to ${h}`, failures);
  const extra = unexpectedShape(await shape(page), benignShape);
  check(extra.length === 0, `article ${id} has elements a benign page lacks: ${extra.join(" ")}`,
        failures);
  checkArticlePreview(await previewOf(page), id, article, `article ${id}`,
                      (ok, message) => check(ok, message, failures));
}

// Article pages are reachable only when the slug is one path segment.
function reachable(article) {
  return !article.slug.includes("/") && article.slug.trim() !== "" && article.slug !== "." &&
         article.slug !== "..";
}

// Starts the web binary in `cwd` and waits until it listens; stop() ends it.
async function startWeb(cwd) {
  const web = spawn(process.env.WEB_BIN, [], { cwd, stdio: ["ignore", "ignore", "inherit"] });
  const stop = () => { if (web.exitCode === null) web.kill("SIGKILL"); };
  process.on("exit", stop);
  await waitForPort(8080, web);
  return {
    stop: () => {
      stop();
      return new Promise((resolve) => (web.exitCode !== null ? resolve() : web.on("exit", resolve)));
    },
  };
}

async function main() {
  const browserPath = findChromium();
  if (!browserPath) {
    console.log("browser check skipped: Chromium is not installed (apt-get install chromium)");
    process.exit(SKIP);
  }
  const out = process.env.WEB_BROWSER_OUT;
  fs.mkdirSync(out, { recursive: true });

  let web;
  let browser;
  try {
    web = await startWeb(process.env.WEB_ROOT);
    const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync"];
    browser = await chromium.launch({ executablePath: browserPath, headless: true, args });
    // The escaping alone must keep the payloads inert, so these pages are
    // loaded without their content security policy (policy.mjs checks that).
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, bypassCSP: true });
    const incidents = [];
    const failures = [];
    const tabs = [];
    for (let i = 0; i < TABS; i++) tabs.push(await watchedPage(context, incidents));

    const benign = [1, 2, 3].map((i) => ({
      title: `Vijest broj ${i}`, slug: `vijest-broj-${i}`, url: `https://www.klix.ba/vijesti/${i}`,
      content: `Prvi red vijesti ${i}.\nDrugi red, <b>podebljano</b>.`, source: i === 2 ? 2 : 1,
    }));
    loadArticles(benign);
    await checkHome(tabs[0], benign, [], []);
    const homeShape = await shape(tabs[0]);
    await tabs[0].screenshot({ path: path.join(out, "home.png"), fullPage: true });
    await tabs[0].goto(`${ORIGIN}/1/${benign[0].slug}`);
    const articleShape = await shape(tabs[0]);
    await tabs[0].screenshot({ path: path.join(out, "article.png"), fullPage: true });
    await checkHome(tabs[0], benign, homeShape, failures);
    await checkArticle(tabs[0], 1, benign[0], articleShape, failures);
    check(incidents.length === 0, "the benign pages raised incidents", failures);

    const checkThat = (condition, message) => check(condition, message, failures);
    const layout = await checkLayout(browser, {
      loadArticles, psql, root: process.env.WEB_ROOT, out, check: checkThat,
    });
    console.log(`scrollWidth (home, article with a 300-character title, one-line article) per ` +
                `viewport width: ${layout.widthReport.join("; ")}`);
    console.log(`${layout.audits} axe-core audits, ${layout.violations} violations; ` +
                `${layout.requests} requests through the relay, ${layout.icons} for /favicon.ico`);

    const previews = await checkPreviews(browser, {
      origin: ORIGIN, loadArticles, psql, root: process.env.WEB_ROOT, out, check: checkThat,
    });
    console.log(`${previews.pages} pages with hostile titles read back through their tags and ` +
                `JSON-LD; preview card: ${previews.card}`);
    const policy = await checkPolicy(browser, { site: ORIGIN, loadArticles, check: checkThat });
    console.log(`the policy refused ${policy.refused} things on the hostile article; without it ` +
                `${policy.controlRan} probes ran`);
    const printed = await checkPrint(browser, { site: ORIGIN, loadArticles, out, check: checkThat });
    console.log(`printed: the short article on ${printed.pages} page (${printed.file}), the long one ` +
                `on ${printed.longPages}`);

    const payloads = readPayloads(process.env.WEB_XSS_DIR);
    let pagesChecked = 0;
    for (let start = 0; start < payloads.length; start += BATCH) {
      const batch = payloads.slice(start, start + BATCH).map((p, i) => ({
        title: p, slug: p, url: p, content: "Sadrzaj bez oznaka.", source: (start + i) % 2 + 1,
      }));
      loadArticles(batch);
      await checkHome(tabs[0], batch, homeShape, failures);
      const ids = batch.map((a, i) => [i + 1, a]).filter(([, a]) => reachable(a));
      for (let i = 0; i < ids.length; i += TABS) {
        await Promise.all(ids.slice(i, i + TABS).map(([id, a], t) =>
          checkArticle(tabs[t], id, a, articleShape, failures)));
      }
      pagesChecked += 1 + ids.length;
    }
    psql("truncate articles restart identity;");

    await web.stop();
    web = null;
    await checkLetter(browser, { site: ORIGIN, root: process.env.WEB_ROOT, startWeb, loadArticles,
                                 check: checkThat });
    psql("truncate articles restart identity;");

    for (const line of [...incidents, ...failures].slice(0, 50)) console.error("FAIL: " + line);
    console.log(`${payloads.length} payloads, ${pagesChecked} pages checked, ` +
                `${incidents.length} script incidents, ${failures.length} failures`);
    console.log(`screenshots: ${path.join(out, "home.png")} ${path.join(out, "article.png")}`);
    process.exitCode = incidents.length + failures.length === 0 ? 0 : 1;
  } finally {
    if (browser) await browser.close();
    if (web) await web.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
