// What the pages tell link previews and search engines: Open Graph and
// Twitter Card tags, the description, the canonical address and the JSON-LD
// structured data (NewsArticle on an article, ItemList on the home page).
// Every text must read back exactly as stored: the structured data through
// JSON.parse, titles full of script-injection payloads, `</script>`, `<!--`,
// U+2028, quotes and backslashes included. The description is the article's
// text, cut on a word boundary to about 200 characters: checked on
// multi-byte text and on markup that straddles the cut. A card made from
// the tags of a sample article is photographed for the README.

import fs from "node:fs";
import path from "node:path";

export const SITE = "Dalmorin vijesti";
const RFC3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/;
const LIMIT = 200;

// Titles that try to leave the JSON, the attribute or the line they land in.
const HOSTILE_TITLES = [
  "</script><script>alert(1)</script>",
  "</SCRIPT\t><img src=x onerror=alert(1)>",
  "<!-- <script>alert(1)</script>",
  "Linija\u2028odvojena\u2029pasusom",
  "\"navodnici\" i 'apostrofi' i `backtick` ${alert(1)}",
  "kosa\\crta \\\" \\u0022 \\n \\",
  "]]> }} {{.}} \"}]} {\"@type\": \"x\"",
  "Sarajevo: \u010d\u0107\u0161\u017e\u0111 \u010c\u0106\u0160\u017d\u0110 \u2014 \u201enavodnik\u201c \u2026",
  "kontrolni \u0001\u001f\u007f znakovi\tI\nred\r\nkraj",
  "\ud83d\udcf0 Vijest dana",
];

// Over 200 characters of two-byte letters, so that a cut by bytes would split one.
const LONG_TEXT = Array.from({ length: 30 }, (_, i) =>
  ["\u010da\u0161a", "\u0107uprija", "\u0161uma", "\u017eaba", "\u0111ak"][i % 5] + (i + 1)).join(" ");
// A link whose tag (with a long address) begins before the 200th character
// of the text and ends after it, and a reference on either side of the cut.
const STRADDLE = "<p>" + "Rijec ".repeat(31) + "&amp; <a href=\"https://www.klix.ba/" +
  "dugi-put/".repeat(40) + "\">poveznica koja</a> prelazi granicu &hellip; i tekst poslije nje.</p>";
const SHORT = "<p>Kratko: Tom &amp; Jerry &hellip; &scaron;ta jo&scaron;?</p>" +
  "<script>var skriveno = 1;</script><p>Drugi pasus.</p>";
const CONTENTS = [LONG_TEXT, STRADDLE, SHORT];

// What a page tells previews and search engines.
export async function previewOf(page) {
  return page.evaluate(() => {
    const meta = (attr, name) =>
      document.head.querySelector(`meta[${attr}="${name}"]`)?.getAttribute("content") ?? null;
    const canonical = document.head.querySelector("link[rel=canonical]");
    const blocks = [...document.querySelectorAll("script[type='application/ld+json']")].map((s) => {
      try {
        return { data: JSON.parse(s.textContent) };
      } catch (e) {
        return { error: `${e.message} in ${s.textContent.slice(0, 160)}` };
      }
    });
    return {
      type: meta("property", "og:type"), title: meta("property", "og:title"),
      description: meta("property", "og:description"), siteName: meta("property", "og:site_name"),
      published: meta("property", "article:published_time"), card: meta("name", "twitter:card"),
      metaDescription: meta("name", "description"),
      canonical: canonical ? decodeURIComponent(new URL(canonical.href).pathname) : null,
      blocks,
      text: document.querySelector(".content")?.innerText ?? "",
      tagline: document.querySelector(".tagline")?.textContent.trim() ?? "",
    };
  });
}

// The one JSON-LD block of a page, parsed, or null after a failed check.
function structuredData(p, label, check) {
  check(p.blocks.length === 1, `${label}: ${p.blocks.length} JSON-LD blocks, not 1`);
  check(!p.blocks[0]?.error, `${label}: JSON-LD does not parse: ${p.blocks[0]?.error}`);
  return p.blocks[0]?.data ?? null;
}

// The description against the article's text as the browser shows it.
function checkDescription(description, text, label, check) {
  const plain = text.replace(/[ \t\n\f\r]+/g, " ").trim();
  const chars = [...(description ?? "")];
  check(chars.length <= LIMIT, `${label}: the description has ${chars.length} characters`);
  check(!description?.includes("\ufffd"), `${label}: the description splits a character`);
  if ([...plain].length <= LIMIT) {
    check(description === plain, `${label}: description ${JSON.stringify(description)} ` +
                                  `is not the text ${JSON.stringify(plain)}`);
    return;
  }
  const kept = description.slice(0, -1);
  check(description.endsWith("\u2026") && plain.startsWith(kept),
        `${label}: description ${JSON.stringify(description)} is not the start of the text ` +
        `${JSON.stringify(plain.slice(0, 240))} with an ellipsis`);
  check(/^[ ,;:]/.test(plain.slice(kept.length)),
        `${label}: the description ends inside a word: ${JSON.stringify(description.slice(-30))}`);
  check(chars.length >= LIMIT * 0.75, `${label}: the description stops at ${chars.length} characters`);
}

// An article page's tags and structured data against the article as stored.
export function checkArticlePreview(p, id, article, label, check) {
  const address = `/${Number(id)}/${article.slug}`;
  // The HTML parser reads CR and CR LF as LF, in attributes as in text.
  const asParsed = (s) => s.replace(/\r\n?/g, "\n");
  check(p.type === "article", `${label}: og:type ${p.type}`);
  check(p.title === asParsed(article.title), `${label}: og:title ${JSON.stringify(p.title)}`);
  check(p.siteName === SITE && p.card === "summary", `${label}: site name or card missing`);
  check(RFC3339.test(p.published ?? ""), `${label}: published time ${p.published}`);
  check(p.canonical === address, `${label}: canonical ${JSON.stringify(p.canonical)}, not ${address}`);
  check(p.metaDescription === p.description, `${label}: two descriptions`);
  checkDescription(p.description, p.text, label, check);
  const ld = structuredData(p, label, check);
  if (!ld) return;
  check(ld["@type"] === "NewsArticle" && ld.publisher?.name === SITE, `${label}: not a NewsArticle`);
  check(ld.headline === article.title,
        `${label}: JSON-LD headline ${JSON.stringify(ld.headline)} is not the stored ` +
        `${JSON.stringify(article.title)}`);
  check(ld.isBasedOn === article.url, `${label}: isBasedOn ${JSON.stringify(ld.isBasedOn)}`);
  check(ld.url === address, `${label}: JSON-LD url ${JSON.stringify(ld.url)}`);
  check(ld.description === p.description && ld.datePublished === p.published,
        `${label}: JSON-LD description or date differ from the tags`);
}

// The home page's tags, and its ItemList against the day's articles, newest
// (highest id) first; `articles` are in id order from 1.
export function checkHomePreview(p, articles, label, check) {
  check(p.type === "website" && p.title === SITE && p.siteName === SITE,
        `${label}: og:type ${p.type}, og:title ${p.title}`);
  check(p.description === p.tagline && p.tagline !== "",
        `${label}: og:description ${JSON.stringify(p.description)} is not the tagline`);
  check(p.canonical === "/", `${label}: canonical ${p.canonical}`);
  const ld = structuredData(p, label, check);
  if (!ld) return;
  const items = ld.itemListElement ?? [];
  const want = articles.map((a, i) => ({ ...a, id: i + 1 })).reverse();
  check(ld["@type"] === "ItemList" && ld.numberOfItems === want.length && items.length === want.length,
        `${label}: ItemList of ${items.length} (${ld.numberOfItems}), not ${want.length}`);
  want.forEach((a, i) => {
    const item = items[i] ?? {};
    check(item.headline === a.title && item.isBasedOn === a.url && item.url === `/${a.id}/${a.slug}` &&
          RFC3339.test(item.datePublished ?? ""),
          `${label}: item ${i + 1} is ${JSON.stringify(item).slice(0, 200)}, not article ${a.id}`);
  });
}

// A card as a chat or a social network draws one from the tags, with the
// tags themselves beside it; every text goes in as text.
async function photographCard(browser, p, file) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 290 } });
  const page = await context.newPage();
  await page.setContent(`<!DOCTYPE html><html><body style="margin:0;background:#e8ebef;
    font:15px/1.45 system-ui,sans-serif;display:flex;gap:24px;padding:24px;color:#1d232a">
    <div style="width:420px;background:#fff;border:1px solid #cfd6dd;border-radius:12px;padding:16px 18px">
      <div id="site" style="color:#56616d;font-size:12px;text-transform:uppercase;letter-spacing:.05em"></div>
      <div id="title" style="font-weight:700;font-size:17px;margin:6px 0"></div>
      <div id="description"></div>
      <div id="time" style="color:#56616d;font-size:12px;margin-top:10px"></div>
    </div>
    <pre id="tags" style="margin:0;flex:1;background:#fff;border:1px solid #cfd6dd;border-radius:12px;
      padding:14px;font-size:12px;white-space:pre-wrap;overflow-wrap:anywhere"></pre></body></html>`);
  const ld = p.blocks[0]?.data ?? {};
  await page.evaluate(({ p, ld }) => {
    document.getElementById("site").textContent = p.siteName;
    document.getElementById("title").textContent = p.title;
    document.getElementById("description").textContent = p.description;
    document.getElementById("time").textContent = p.published;
    document.getElementById("tags").textContent = [
      ["og:type", p.type], ["og:site_name", p.siteName], ["og:title", p.title],
      ["og:description", p.description], ["article:published_time", p.published],
      ["twitter:card", p.card], ["link rel=canonical", p.canonical],
      ["JSON-LD", `${ld["@type"]} (headline, description, datePublished, url, publisher), ` +
                  `isBasedOn ${ld.isBasedOn}`],
    ].map(([k, v]) => k.padEnd(24) + v).join("\n");
  }, { p, ld });
  await page.screenshot({ path: file });
  await context.close();
}

export async function checkPreviews(browser, { origin, loadArticles, psql, root, out, check }) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const articles = HOSTILE_TITLES.map((title, i) => ({
    title, slug: `naslov-${i + 1}`, content: CONTENTS[i % CONTENTS.length], source: i % 2 + 1,
    url: `https://www.klix.ba/vijest/${i + 1}?a=1&b=<${i}>"</script>`,
  }));
  loadArticles(articles);
  await page.goto(origin + "/");
  checkHomePreview(await previewOf(page), articles, "home with hostile titles", check);
  let pages = 1;
  for (const [i, a] of articles.entries()) {
    const id = i + 1;
    // Leading zeros reach the same article, which names its one address.
    for (const shown of [String(id), `00${id}`]) {
      const res = await page.goto(`${origin}/${shown}/${a.slug}`);
      check(res.status() === 200, `article /${shown}/${a.slug} answered ${res.status()}`);
      checkArticlePreview(await previewOf(page), id, a, `article ${shown}`, check);
      pages++;
    }
  }

  // The card of the sample articles' newest, for the README.
  psql("truncate articles restart identity;\n" + fs.readFileSync(path.join(root, "db/sample.sql"), "utf8"));
  await page.goto(origin + "/");
  await page.click("main article h2 a");
  await page.waitForLoadState();
  const sample = await previewOf(page);
  check(sample.type === "article" && !sample.blocks[0]?.error, "the sample article has no preview");
  const card = path.join(out, "preview-card.png");
  await photographCard(browser, sample, card);
  psql("truncate articles restart identity;");
  await context.close();
  return { pages, card };
}
