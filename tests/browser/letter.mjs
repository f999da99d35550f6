// Two behaviours the letter of the site's rules asks for. A template that
// cannot be escaped spoils only the pages that reach it: with an
// articleHTML in web/data that ends inside a URL, the home page still
// renders in the browser and the article page answers 500 naming the
// escaping error. And an absolute-form target with an empty path,
// `GET http://127.0.0.1:8080 HTTP/1.1` (also with `?x=1`), answers 301 to the
// same URL with the path "/", as a browser never sends it but a proxy may.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

const BROKEN_ARTICLE = `{{define "articleHTML"}}{{template "head" .article.Title}}{{template "body"}}
<p><a href="{{.article.OriginalUrl}}
{{end}}
`;

// One request with `target` sent as it is, as a proxy would send it.
function rawGet(port, target) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: target, method: "GET" }, (res) => {
      res.resume();
      res.on("end", () => resolve({ status: res.statusCode, location: res.headers.location ?? "" }));
    });
    req.on("error", reject);
    req.end();
  });
}

// Runs the site from a root of its own, whose web/data breaks the article page.
export async function checkLetter(browser, { site, root, startWeb, loadArticles, check }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "web-letter-"));
  fs.cpSync(path.join(root, "web/tpl"), path.join(dir, "web/tpl"), { recursive: true });
  fs.mkdirSync(path.join(dir, "web/data"));
  fs.writeFileSync(path.join(dir, "web/data/article.html"), BROKEN_ARTICLE);
  const web = await startWeb(dir);
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    for (const [target, want] of [["http://127.0.0.1:8080", "http://127.0.0.1:8080/"],
                                  ["http://127.0.0.1:8080?x=1", "http://127.0.0.1:8080/?x=1"]]) {
      const r = await rawGet(8080, target);
      check(r.status === 301 && r.location === want,
            `GET ${target} answered ${r.status} ${r.location}, not 301 ${want}`);
    }
    loadArticles([{ title: "Vijest uz pokvaren predlozak", slug: "pokvaren", url: "https://www.klix.ba/p",
                    content: "Sadrzaj vijesti uz pokvaren predlozak clanka.", source: 1 }]);
    const home = await page.goto(site + "/");
    const titles = await page.$$eval("main article h2 a", (as) => as.map((a) => a.textContent));
    check(home.status() === 200 && titles.length === 1,
          `with articleHTML broken the home page answered ${home.status()} with ${titles.length} articles`);
    const article = await page.goto(site + "/1/pokvaren");
    const body = await page.evaluate(() => document.body.innerText);
    console.log(`with articleHTML that cannot be escaped: home ${home.status()}, article ` +
                `${article.status()} "${body.trim()}"`);
    check(article.status() === 500 &&
          body.startsWith('template: "articleHTML" cannot be escaped: web/data/article.html:') &&
          body.includes('template "articleHTML" ends inside a URL'),
          `the broken article page answered ${article.status()}: ${JSON.stringify(body.slice(0, 200))}`);
  } finally {
    await context.close();
    web.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
