// How the pages read: at phone, tablet and desktop widths nothing makes the
// page scroll sideways, the front page is a grid of teasers clipped to a few
// lines, line feeds next to block markup add no gap, every page has a title
// with the site's name, a description and an icon that costs no request, and
// an accessibility audit (axe-core) finds nothing on the home page, an
// article with lists, a table and an image, and the empty day, in light and
// dark. Screenshots of the home page with the sample articles are written for
// the README.

import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import axe from "axe-core";

const WIDTHS = [320, 390, 768, 1440];
const AUDIT_WIDTHS = [390, 1440];
const LONG_TITLE = "Neprekinuti" + "naslov".repeat(48) + "Kraj";  // 300 characters
const LONG_URL = "https://www.klix.ba/" + "a".repeat(480);          // 500 characters
const IMAGE = "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='1600' height='400'%3E" +
              "%3Crect width='1600' height='400' fill='%23778899'/%3E%3C/svg%3E";
// The same blocks twice: once written on one line, once with a line feed after
// every tag, as content from the sources often is.
const BLOCKS = ["<p>Prvi pasus vijesti.</p>", "<p>Drugi pasus vijesti.</p>",
                "<ul>", "<li>prva stavka</li>", "<li>druga stavka</li>", "</ul>",
                "<table>", "<tr><th>Grad</th><th>Broj</th></tr>",
                `<tr><td>Sarajevo</td><td>${"9".repeat(150)}</td></tr>`, "</table>",
                `<p><img alt="Siroka slika" width="1600" height="400" src="${IMAGE}"></p>`,
                "Posljednji red vijesti."];
const SENTENCES = Array.from({ length: 14 }, (_, i) =>
  `Recenica broj ${i + 1} ove vijesti govori o dogadjaju dana.`).join(" ");
const END_OF_TEXT = "Recenica broj 14 ove vijesti govori o dogadjaju dana.";

// The articles of the layout checks, oldest first: id 1 holds the blocks on
// one line, id 2 the same with line feeds and the long title and address,
// the rest fill the grid; the newest (the lead) has a long text.
function layoutArticles() {
  const plain = (i) => ({ title: `Vijest za mrezu ${i}`, slug: `mreza-${i}`,
                          url: `https://starenovine.ba/${i}`, content: SENTENCES, source: i % 2 + 1 });
  return [
    { title: "Blokovi u jednom redu", slug: "blokovi", url: "https://www.klix.ba/blokovi",
      content: BLOCKS.join(""), source: 1 },
    { title: LONG_TITLE, slug: "dugi-naslov", url: LONG_URL, content: BLOCKS.join("\n"), source: 1 },
    plain(3), plain(4), plain(5), plain(6),
    { title: "Glavna vijest dana", slug: "glavna", url: "https://www.klix.ba/glavna",
      content: `<p>${SENTENCES}</p>\n<p>${SENTENCES}</p>`, source: 1 },
  ];
}

// A TCP relay in front of the site that notes the path of every request it
// passes on, so that requests the browser makes on its own (the icon) show.
function startRelay(target) {
  const paths = [];
  const server = net.createServer((client) => {
    const upstream = net.connect(target, "127.0.0.1");
    client.on("data", (chunk) => {
      for (const m of chunk.toString("latin1").matchAll(/(?:^|\r\n)[A-Z]+ (\S+) HTTP\/1\.[01]\r\n/g)) {
        paths.push(m[1]);
      }
    });
    client.pipe(upstream).pipe(client);
    const close = () => { client.destroy(); upstream.destroy(); };
    client.on("error", close);
    upstream.on("error", close);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () =>
    resolve({ origin: `http://127.0.0.1:${server.address().port}`, paths, close: () => server.close() })));
}

// A page without an icon on an origin of its own: the browser asks it for
// /favicon.ico, which shows that icon requests reach the relay at all.
function startControl() {
  let asked = () => {};
  const iconAsked = new Promise((resolve) => { asked = resolve; });
  const server = http.createServer((req, res) => {
    if (req.url === "/favicon.ico") asked();
    res.setHeader("content-type", "text/html; charset=utf-8");
    res.end("<!DOCTYPE html><title>kontrola</title><p>Stranica bez ikone.</p>");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () =>
    resolve({ origin: `http://127.0.0.1:${server.address().port}`, iconAsked, close: () => server.close() })));
}

// Runs axe-core on the page and records each violation.
async function audit(page, label, check, tally) {
  // The pages' policy refuses every script element, so axe-core goes in as
  // the browser's own evaluation, which the policy does not govern.
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    await page.evaluate(axe.source);
  }
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  for (const v of result.violations) {
    check(false, `${label}: axe ${v.id} (${v.impact}): ${v.help}; ` +
                 v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", "));
  }
  tally.audits++;
  tally.violations += result.violations.length;
}

async function head(page) {
  return page.evaluate(() => ({
    title: document.title,
    site: document.querySelector("header a[href='/']")?.textContent.trim() ?? "",
    description: document.querySelector("meta[name=description]")?.getAttribute("content") ?? "",
    icon: document.querySelector("link[rel~=icon]")?.getAttribute("href") ?? "",
    colorScheme: document.querySelector("meta[name=color-scheme]")?.getAttribute("content") ??
                 getComputedStyle(document.documentElement).colorScheme,
  }));
}

function checkHead(h, pageTitle, label, check) {
  check(h.site !== "" && h.title.includes(pageTitle) && h.title.includes(h.site) && h.title !== pageTitle,
        `${label}: title ${JSON.stringify(h.title.slice(0, 80))} lacks the page's or the site's name`);
  check(h.description.trim().length >= 20, `${label}: no description`);
  check(h.icon.startsWith("data:"), `${label}: icon ${JSON.stringify(h.icon)} is not inline`);
  check(h.colorScheme.includes("dark"), `${label}: no dark color scheme`);
}

// The front page's grid and teasers at one width.
async function frontPage(page) {
  return page.evaluate(() => {
    const cards = [...document.querySelectorAll("main article")];
    const teasers = cards.map((c) => {
      const t = c.querySelector(".teaser");
      const lineHeight = parseFloat(getComputedStyle(t).lineHeight);
      return { lines: t.clientHeight / lineHeight, clipped: t.scrollHeight > t.clientHeight + 1,
               text: t.textContent };
    });
    const boxes = cards.map((c) => c.getBoundingClientRect());
    return { columns: new Set(boxes.map((b) => Math.round(b.left))).size,
             widths: boxes.map((b) => b.width), teasers };
  });
}

// Vertical space between consecutive visible blocks of the article's content.
async function gaps(page) {
  return page.evaluate(() => {
    const blocks = [...document.querySelector(".content").children]
      .filter((e) => e.localName !== "br" && getComputedStyle(e).display !== "none");
    const out = [];
    for (let i = 1; i < blocks.length; i++) {
      out.push(Math.round(blocks[i].getBoundingClientRect().top - blocks[i - 1].getBoundingClientRect().bottom));
    }
    const last = blocks[blocks.length - 1].getBoundingClientRect().bottom;
    const element = document.querySelector(".content");
    const content = element.getBoundingClientRect().bottom;
    return { between: out, tail: Math.round(content - last),
             whole: element.scrollHeight <= element.clientHeight + 1 &&
                    element.innerText.includes("Posljednji red vijesti.") };
  });
}

export async function checkLayout(browser, { loadArticles, psql, root, out, check }) {
  const relay = await startRelay(8080);
  const control = await startControl();
  const shots = [];
  let icons = [];
  const tally = { audits: 0, violations: 0 };
  const widthReport = [];
  try {
    const articles = layoutArticles();
    loadArticles(articles);
    const longId = 2;
    const pages = [["home", "/"], ["article", `/${longId}/${articles[1].slug}`],
                   ["one-line article", "/1/blokovi"]];

    for (const width of WIDTHS) {
      const context = await browser.newContext({ viewport: { width, height: 900 } });
      const page = await context.newPage();
      const seen = [];
      for (const [label, url] of pages) {
        const res = await page.goto(relay.origin + url);
        check(res.status() === 200, `${label} at ${width} px answered ${res.status()}`);
        await page.evaluate(() => document.fonts.ready);
        const scroll = await page.evaluate(() => document.scrollingElement.scrollWidth);
        seen.push(`${label} ${scroll}`);
        check(scroll <= width, `${label} is ${scroll} px wide at ${width} px`);
        const file = path.join(out, `${label.replaceAll(" ", "-")}-${width}.png`);
        await page.screenshot({ path: file, fullPage: true });
        shots.push(file);
      }
      widthReport.push(`${width}: ${seen.join(", ")}`);

      await page.goto(relay.origin + "/");
      const front = await frontPage(page);
      const want = width >= 1088 ? 3 : width >= 768 ? 2 : 1;
      check(front.columns === want, `home at ${width} px has ${front.columns} columns, not ${want}`);
      if (want > 1) {
        check(front.widths[0] > front.widths[1] * 1.5,
              `home at ${width} px gives the newest item no more room (${front.widths.slice(0, 2)})`);
      }
      front.teasers.forEach((t, i) => {
        const limit = i === 0 ? 4.5 : 3.5;
        check(t.lines <= limit && t.lines >= 1,
              `teaser ${i + 1} at ${width} px shows ${t.lines.toFixed(1)} lines, not at most ${limit}`);
        if (t.text.includes(END_OF_TEXT)) {
          check(t.clipped, `teaser ${i + 1} at ${width} px is not clipped`);
        }
      });
      check(front.teasers.filter((t) => t.text.includes(END_OF_TEXT)).length === 5,
            "teasers do not carry the whole text of their articles");

      // The article page shows all of its text, and line feeds between blocks
      // add nothing to the gaps of the same blocks written on one line.
      await page.goto(`${relay.origin}/${longId}/${articles[1].slug}`);
      const fed = await gaps(page);
      await page.goto(relay.origin + "/1/blokovi");
      const tight = await gaps(page);
      check(fed.whole && tight.whole, `an article page at ${width} px does not show its whole text`);
      check(JSON.stringify(fed.between) === JSON.stringify(tight.between) && fed.tail === tight.tail,
            `line feeds change the gaps between blocks at ${width} px: ${JSON.stringify(fed)} ` +
            `against ${JSON.stringify(tight)} on one line`);
      await context.close();
    }

    // Head, icon and the audit, on the site's own articles and the sample ones.
    for (const scheme of ["light", "dark"]) {
      for (const width of AUDIT_WIDTHS) {
        const context = await browser.newContext({ viewport: { width, height: 900 }, colorScheme: scheme });
        const page = await context.newPage();
        await page.goto(relay.origin + "/");
        checkHead(await head(page), "Pocetna", "home", check);
        await audit(page, `home (${scheme}, ${width} px)`, check, tally);
        await page.goto(`${relay.origin}/${longId}/${articles[1].slug}`);
        checkHead(await head(page), LONG_TITLE, "article", check);
        await audit(page, `article with lists (${scheme}, ${width} px)`, check, tally);
        await context.close();
      }
    }

    psql("truncate articles restart identity;");
    for (const scheme of ["light", "dark"]) {
      for (const width of WIDTHS) {
        const context = await browser.newContext({ viewport: { width, height: 900 }, colorScheme: scheme });
        const page = await context.newPage();
        const res = await page.goto(relay.origin + "/");
        check(res.status() === 200, `the empty day answered ${res.status()}`);
        const scroll = await page.evaluate(() => document.scrollingElement.scrollWidth);
        check(scroll <= width, `the empty day is ${scroll} px wide at ${width} px`);
        const empty = await page.evaluate(() => ({
          text: document.querySelector("main").innerText,
          links: [...document.querySelectorAll("main a[href]")].length,
        }));
        check(empty.text.includes("Danas jos nema vijesti.") && empty.text.length > 120 && empty.links > 0,
              `the empty day offers the reader nothing: ${JSON.stringify(empty.text)}`);
        if (AUDIT_WIDTHS.includes(width)) {
          await audit(page, `empty day (${scheme}, ${width} px)`, check, tally);
        }
        if (scheme === "light" && width === 390) {
          await page.screenshot({ path: path.join(out, "empty-390.png"), fullPage: true });
        }
        await context.close();
      }
    }

    // The sample articles of scripts/run: audited and photographed for the README.
    psql(fs.readFileSync(path.join(root, "db/sample.sql"), "utf8"));
    for (const [scheme, width, height] of [["light", 1440, 900], ["light", 390, 844], ["dark", 390, 844]]) {
      const context = await browser.newContext({ viewport: { width, height }, colorScheme: scheme });
      const page = await context.newPage();
      await page.goto(relay.origin + "/");
      await audit(page, `sample home (${scheme}, ${width} px)`, check, tally);
      const file = path.join(out, `sample-home-${width}${scheme === "dark" ? "-dark" : ""}.png`);
      await page.screenshot({ path: file });
      shots.push(file);
      await context.close();
    }

    // No page above asked the site for /favicon.ico. A page without an icon
    // does make the browser ask, so the check would see it.
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(relay.origin + "/");
    await page.goto(control.origin + "/");
    const asked = await Promise.race([control.iconAsked.then(() => true),
                                      new Promise((r) => setTimeout(() => r(false), 15000))]);
    await context.close();
    check(asked, "the browser asked the page without an icon for none: the icon check cannot see requests");
    icons = relay.paths.filter((p) => p.startsWith("/favicon.ico"));
    check(icons.length === 0, `the pages made ${icons.length} requests for /favicon.ico`);
    check(relay.paths.length > 20, `the relay saw only ${relay.paths.length} requests`);
    psql("truncate articles restart identity;");
  } finally {
    relay.close();
    control.close();
  }
  return { widthReport, ...tally, requests: relay.paths.length, icons: icons.length, shots };
}
