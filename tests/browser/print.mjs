// An article on paper, read from Chromium's own PDF of it (with poppler's
// pdftotext and pdfinfo): a short article fits one page and holds its title,
// source, date, text and original address written out, and the addresses of
// its links; the masthead, the footer and the way back to the home page are
// not printed. A long article, as a control, takes more than one page and
// still has its whole original address.

import { execFileSync } from "node:child_process";
import path from "node:path";

const LONG_URL = "https://starenovine.ba/arhiva/" + "duga-adresa-clanka/".repeat(12) + "kraj";
const PARAGRAPH = "Ovaj pasus duge vijesti ponavlja se dovoljno puta da clanak zauzme vise stranica. ";

function pdfPages(file) {
  const info = execFileSync("pdfinfo", [file]).toString();
  return Number(/^Pages:\s+(\d+)/m.exec(info)?.[1] ?? 0);
}

function pdfText(file) {
  // -raw: in the order drawn, and a line that ends in '-' is not joined to the next.
  return execFileSync("pdftotext", ["-raw", "-enc", "UTF-8", file, "-"]).toString();
}

async function print(page, site, address, file) {
  await page.goto(site + address);
  await page.pdf({ path: file, format: "A4" });
  return { pages: pdfPages(file), text: pdfText(file) };
}

export async function checkPrint(browser, { site, loadArticles, out, check }) {
  const short = {
    title: "Kratka vijest za stampu", slug: "stampa", url: "https://www.klix.ba/vijesti/stampa-2024", source: 1,
    content: "<p>Prvi pasus kratke vijesti.</p><p>Drugi pasus, s <a href=\"https://starenovine.ba/izvor\">vezom</a>.</p>",
  };
  const long = { title: "Duga vijest za stampu", slug: "duga", url: LONG_URL, source: 2,
                 content: Array.from({ length: 40 }, () => `<p>${PARAGRAPH.repeat(4)}</p>`).join("") };
  loadArticles([short, long]);
  const context = await browser.newContext();
  const page = await context.newPage();
  const file = path.join(out, "article-print.pdf");
  const one = await print(page, site, "/1/stampa", file);
  const flat = one.text.replace(/\s+/g, "");
  check(one.pages === 1, `the short article prints on ${one.pages} pages`);
  for (const want of [short.title, "Prvi pasus kratke vijesti.", "Drugi pasus, s vezom", short.url,
                      "(https://starenovine.ba/izvor)", "Prije 0 minuta."]) {
    check(flat.includes(want.replace(/\s+/g, "")), `the printed article lacks ${JSON.stringify(want)}`);
  }
  check(/klix/i.test(one.text), "the printed article does not name its source");
  check(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d/.test(one.text), "the printed article has no date");
  for (const unwanted of ["Dalmorin vijesti", "Nazad na pocetnu"]) {
    check(!one.text.includes(unwanted), `the printed article shows ${JSON.stringify(unwanted)}`);
  }
  const more = await print(page, site, "/2/duga", path.join(out, "article-print-long.pdf"));
  check(more.pages > 1, `the long article prints on ${more.pages} page: page counting sees nothing`);
  check(more.text.replace(/\s+/g, "").includes(LONG_URL), "the long article's address is not written out whole");
  await context.close();
  return { pages: one.pages, longPages: more.pages, file };
}
