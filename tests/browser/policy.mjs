// The pages' content security policy against an article whose content
// carries what scraped pages bring along: an inline script, scripts by
// address, on...= handlers, a javascript: link, <base href>, <form action>,
// <object> and <embed>, <iframe srcdoc>, a data: frame with a script, an
// outside stylesheet. With the policy nothing runs and no request leaves for
// anything but an image; the links and the images still work, a relative
// link ignores the <base>, and the JSON-LD block is data, not a blocked
// script. The same page without its policy (a control) must show the
// probes running, or the check could not see them.

const POLICY_META = /<meta http-equiv="Content-Security-Policy"[^>]*>/;
const IMAGE_HOST = "https://img.example";
const LINK = "https://www.klix.ba/izvor";
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEklEQVR4nGNgYPiPhBgYGBgYAD5CAv8vTN6yAAAAAElFTkSuQmCC",
  "base64");

// Every probe, if it runs, asks the site for /ran/<name> or opens a dialog.
function hostileContent(site) {
  const ran = (name) => `fetch('${site}/ran/${name}')`;
  return [
    "<p>Tekst prije svega.</p>",
    `<script>${ran("inline")}; alert('inline')</script>`,
    `<script src="${site}/ran/src-script.js"></script>`,
    `<script src="https://scripts.example/x.js"></script>`,
    `<img id="remote" alt="Slika s adrese https" width="40" height="30" src="${IMAGE_HOST}/slika.png" ` +
      `onload="${ran("onload")}" onerror="${ran("onerror")}">`,
    `<img id="inline" alt="Slika iz data adrese" src="data:image/png;base64,${PNG.toString("base64")}" ` +
      `onload="alert('onload')">`,
    `<img id="plain" alt="Slika s adrese http" src="${site}/ran/http-image.png">`,
    `<svg width="10" height="10" onload="${ran("svg")}"></svg>`,
    `<p><a id="js-link" href="javascript:${ran("javascript-url")}">javascript veza</a></p>`,
    `<base href="https://evil.example/">`,
    `<p><a id="link" href="${LINK}">izvorna veza</a> <a id="relative" href="/1/relativna">relativna veza</a></p>`,
    `<form id="form" action="https://evil.example/posalji" method="post"><input name="q" value="x" ` +
      `aria-label="Polje"><button id="send">Posalji</button></form>`,
    `<object data="https://plugin.example/film.swf" type="application/x-shockwave-flash"></object>`,
    `<embed src="https://plugin.example/igra.swf" type="application/x-shockwave-flash">`,
    `<iframe title="srcdoc" srcdoc="<script>${ran("srcdoc")}</script><p>okvir</p>"></iframe>`,
    `<iframe title="data" src="data:text/html,<script>${ran("data-frame")}</script>"></iframe>`,
    `<link rel="stylesheet" href="https://css.example/stil.css">`,
    `<style>@import url("https://css.example/uvoz.css");</style>`,
    "<p>Tekst poslije svega.</p>",
  ].join("\n");
}

// A context whose every request is answered here: the site's own pages pass
// on to it (but its /ran/ probes), the image host and the link's target are
// served, anything else is an incident.
async function watchedContext(browser, site, withoutPolicy, log) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 900 } });
  await context.addInitScript(() => {
    window.violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI }));
  });
  await context.route("**/*", async (route) => {
    const request = route.request();
    const url = request.url();
    if (url.startsWith(site + "/ran/")) {
      log.ran.push(url.slice(site.length + 5));
      return route.fulfill({ status: 404, body: "" });
    }
    if (url.startsWith(site + "/")) {
      if (!withoutPolicy || request.resourceType() !== "document") return route.continue();
      const response = await route.fetch();
      return route.fulfill({ response, body: (await response.text()).replace(POLICY_META, "") });
    }
    if (url.startsWith(IMAGE_HOST + "/")) {
      log.images.push(url);
      return route.fulfill({ status: 200, contentType: "image/png", body: PNG });
    }
    if (url === LINK) {
      log.followed.push(request.headers()["referer"] ?? "");
      return route.fulfill({ status: 200, contentType: "text/html", body: "<title>izvor</title><p>izvor</p>" });
    }
    log.outside.push(`${request.resourceType()} ${url}`);
    return route.fulfill({ status: 404, body: "" });
  });
  return context;
}

// Loads the article, lets its frames and handlers run, and uses its links.
async function visit(browser, site, address, withoutPolicy) {
  const log = { ran: [], images: [], followed: [], outside: [], dialogs: [] };
  const context = await watchedContext(browser, site, withoutPolicy, log);
  const page = await context.newPage();
  page.on("dialog", async (d) => {
    log.dialogs.push(d.message());
    await d.dismiss().catch(() => {});
  });
  await page.goto(site + address, { waitUntil: "load" });
  await page.waitForTimeout(300);
  const seen = await page.evaluate(() => ({
    atLoad: [...window.violations],
    remote: document.getElementById("remote").naturalWidth,
    inline: document.getElementById("inline").naturalWidth,
    relative: document.getElementById("relative").href,
    head: [...document.head.children].slice(0, 3).map((e) => e.outerHTML.slice(0, 60)),
    structured: (() => {
      try {
        return JSON.parse(document.querySelector("script[type='application/ld+json']").textContent)["@type"];
      } catch (e) {
        return `unreadable: ${e.message}`;
      }
    })(),
  }));
  seen.imagesFetched = log.images.length;
  // Without the policy the form would leave the page: the control only loads it.
  if (!withoutPolicy) {
    // A refused navigation never ends, so these clicks do not wait for one.
    await page.evaluate(() => {
      document.getElementById("js-link").click();
      document.getElementById("send").click();
    });
    await page.waitForTimeout(500);
    seen.afterClicks = page.url();
    seen.violations = await page.evaluate(() => window.violations);
    // The link, on the page loaded afresh.
    await page.goto(site + address, { waitUntil: "load" });
    await page.evaluate(() => document.getElementById("link").click());
    await page.waitForURL(LINK, { timeout: 10000 }).catch(() => {});
    seen.followed = page.url();
  }
  await context.close();
  return { log, seen };
}

export async function checkPolicy(browser, { site, loadArticles, check }) {
  loadArticles([{ title: "Clanak s uvezenim skriptama", slug: "skripte", url: "https://www.klix.ba/skripte",
                  content: hostileContent(site), source: 1 }]);
  const address = "/1/skripte";
  const { log, seen } = await visit(browser, site, address, false);
  check(log.ran.length === 0 && log.dialogs.length === 0,
        `with the policy these ran: ${[...log.ran, ...log.dialogs].join(", ")}`);
  check(log.outside.length === 0, `with the policy these requests left: ${log.outside.join(", ")}`);
  check(seen.head[0].startsWith("<meta charset") && seen.head[1].startsWith('<meta http-equiv="Content-Security-Policy"'),
        `the policy is not at the top of the head: ${seen.head.join(" ")}`);
  check(seen.remote > 0 && seen.inline > 0 && seen.imagesFetched === 1,
        `images from https: and data: do not show (${seen.remote}, ${seen.inline}, ${seen.imagesFetched} fetched)`);
  check(seen.relative === `${site}/1/relativna`, `<base href> moved a relative link to ${seen.relative}`);
  check(seen.afterClicks === site + address, `a javascript: link or the form left the page for ${seen.afterClicks}`);
  check(seen.followed === LINK && log.followed[0] === site + "/",
        `the link went to ${seen.followed}, referrer ${JSON.stringify(log.followed[0])} (not the origin alone)`);
  check(seen.structured === "NewsArticle", `the JSON-LD block reads ${seen.structured}`);
  const blocked = (directive) => seen.violations.filter((v) => v.directive === directive);
  // As the page loads, the content's one inline script is refused; the
  // JSON-LD block, a data block of the page, is not among the refusals.
  const inlineAtLoad = seen.atLoad.filter((v) => v.directive === "script-src-elem" && v.blocked === "inline");
  check(inlineAtLoad.length === 1, `inline scripts refused at load: ${JSON.stringify(seen.atLoad)}`);
  for (const directive of ["script-src-attr", "object-src", "base-uri", "form-action", "style-src-elem"]) {
    check(blocked(directive).length > 0, `no ${directive} refusal: ${JSON.stringify(seen.violations)}`);
  }

  const control = await visit(browser, site, address, true);
  check(control.log.ran.length > 0 && control.log.dialogs.length > 0 && control.log.outside.length > 0,
        "without the policy no probe ran: the check cannot see scripts run");
  return { refused: seen.violations.length, controlRan: control.log.ran.length + control.log.dialogs.length };
}
