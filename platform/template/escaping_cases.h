// Templates whose text a browser reads in a way that is easy to get wrong:
// comments removed between "<" and a tag name, names after '.', JavaScript
// comments that only count at a line start, unquoted values that a branch
// may leave empty, references completed in a refresh URL, conditional
// attributes. Shared by escaping_cases_test.cc (exact output) and the
// program escaping_cases.cc, whose pages tests/browser/escaping.mjs loads in
// Chromium. Internal to the template module's tests.
#ifndef PLATFORM_TEMPLATE_ESCAPING_CASES_H_
#define PLATFORM_TEMPLATE_ESCAPING_CASES_H_

namespace tmpl::cases {

// A template that builds. Rendered with `hostile` it gives `want`; in a
// browser no value of kHostile may run script or change the page's elements
// and attributes from what `benign` gives, and the JavaScript expression
// `probe` evaluated in the page rendered with `benign` yields `benign`; with
// `every_value`, in the page rendered with any value of kHostile too (with
// U+FFFD for each byte of it that is not UTF-8).
struct Accepted {
  const char* text;
  const char* hostile;
  const char* want;
  const char* benign;
  const char* probe;
  bool every_value = false;
};

// A template the engine must refuse, with the message.
struct Refused {
  const char* text;
  const char* error;
};

// Values that try to leave the place they land in. Every one calls alert().
inline constexpr const char* kHostile[] = {
    "onerror=alert;throw 1",
    "x onerror=alert(1) src=/x.png autofocus onfocus=alert(2) y",
    "NewLine;data:text/html,<script>alert(1)</script>",
    "alert(1)",
    "'-alert(1)-'",
    "\"-alert(1)-\"",
    "${alert(1)}",
    "`+alert(1)+`",
    "</script><script>alert(1)</script>",
    "javascript:alert(1)",
    "'javascript:alert(1)'",
    " \"javascript:alert(1)\"",
    "1;alert(1)//",
    "*/alert(1)/*",
    "\n--> x\nalert(1)",
    "/;alert(1);/",
    "<img src=x onerror=alert(1)>",
    "\" autofocus onfocus=alert(1) x=\"",
    "' autofocus onfocus=alert(1) x='",
    "-->",
    "<!--",
    // Broken text: bytes that are not UTF-8, and JavaScript's line terminators.
    "\xff</script><script>alert(1)</script>",
    "\xe2\x80</title><script>alert(1)</script>\xc3(",
    "\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\\\"}];alert(1)//",
    "\u2028alert(1)\u2029//",
};

inline constexpr const char* kText = "Tom & \"Jerry\" <3 'x' / 2 = 1; `${y}` \\ --> #!";

inline constexpr Accepted kAccepted[] = {
    // JSON-LD: JSON.parse gives back every value, as a literal and inside a string.
    {"<script type=\"application/ld+json\">{\"name\": {{.}}, \"text\": \"{{.}}\"}</script>"
     "<p title=\"{{.}}\">x</p>",
     "\xff</script><script>alert(1)</script>",
     "<script type=\"application/ld+json\">{\"name\": "
     "\"\\ufffd\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\", "
     "\"text\": "
     "\"\\ufffd\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\"}"
     "</script><p title=\"\xef\xbf\xbd&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">x</p>",
     kText,
     "(({name, text}) => name === text ? name : 'differ: ' + text)"
     "(JSON.parse(document.querySelector('script').textContent))",
     true},
    {"<script type=\"application/json\">[{{.}}]</script>", "\u2028alert(1)\u2029//",
     "<script type=\"application/json\">[\"\\u2028alert(1)\\u2029\\/\\/\"]</script>", kText,
     "JSON.parse(document.querySelector('script').textContent)[0]", true},
    // Comments are removed; what they stood between is read as written.
    {"a<!-- c -->b<script>var u = {{.}};</script>", "onerror=alert;throw 1",
     "ab<script>var u = \"onerror=alert;throw 1\";</script>", kText, "u"},
    // After '.', '?.' and '#' a keyword is a property name, and '/' divides.
    {"<script>var t = {in: 2048}; var kb = t.in / 1024; var u = {{.}};</script>",
     "onerror=alert;throw 1",
     "<script>var t = {in: 2048}; var kb = t.in / 1024; var u = \"onerror=alert;throw 1\";"
     "</script>",
     kText, "u"},
    {"<script>var o = {return: 8, delete: 4}; var a = o.return / 2, b = o?.delete / 2;\n"
     "var u = {{.}};</script>",
     "onerror=alert;throw 1",
     "<script>var o = {return: 8, delete: 4}; var a = o.return / 2, b = o?.delete / 2;\n"
     "var u = \"onerror=alert;throw 1\";</script>",
     kText, "u"},
    {"<script>class C { #yield = 4; f() { return this.#yield / 2; } }\nvar u = {{.}};</script>",
     "onerror=alert;throw 1",
     "<script>class C { #yield = 4; f() { return this.#yield / 2; } }\n"
     "var u = \"onerror=alert;throw 1\";</script>",
     kText, "u"},
    // A regular expression after a keyword stays one.
    {"<script>function f() { return /[/]x/; }\nvar u = {{.}};</script>", "1;alert(1)//",
     "<script>function f() { return /[/]x/; }\nvar u = \"1;alert(1)\\/\\/\";</script>", kText, "u"},
    // "-->" at the start of a line, and "#!" at the start, are comments.
    {"<script>\n--> `\nvar u = {{.}};\n// `\n</script>", "onerror=alert;throw 1",
     "<script>\n--> `\nvar u = \"onerror=alert;throw 1\";\n// `\n</script>", kText, "u"},
    {"<script>/* a */ --> `\nvar u = {{.}};\n// `\n</script>", "alert(1)",
     "<script>/* a */ --> `\nvar u = \"alert(1)\";\n// `\n</script>", kText, "u"},
    {"<script>#! `\nvar u = {{.}};\n// `\n</script>", "${alert(1)}",
     "<script>#! `\nvar u = \"${alert(1)}\";\n// `\n</script>", kText, "u"},
    {"<a href=\"#\" onclick=\"--> `\nwindow.got = {{.}}; return false;\n// `\">link</a>",
     "alert(1)",
     "<a href=\"#\" onclick=\"--> `\nwindow.got = &#34;alert(1)&#34;; return false;\n// `\">"
     "link</a>",
     kText, "document.querySelector('a').click(), window.got"},
    // Elsewhere on a line "-->" is a decrement and a comparison.
    {"<script>var n = 3, m = n --> 1;\nvar u = `{{.}}`;</script>", "${alert(1)}",
     "<script>var n = 3, m = n --> 1;\nvar u = `\\u0024{alert(1)}`;</script>", kText, "u"},
    // An unquoted value that a branch may leave empty, followed by more of it.
    {"<a title={{with .}}x{{end}}y onclick=\"window.got = {{.}}; return false\" href=\"#\">"
     "link</a>",
     "x onerror=alert(1) src=/x.png autofocus onfocus=alert(2) y",
     "<a title=xy onclick=\"window.got = &#34;x onerror=alert(1) src=\\/x.png autofocus "
     "onfocus=alert(2) y&#34;; return false\" href=\"#\">link</a>",
     kText, "document.querySelector('a').click(), window.got"},
    {"<p title={{if .}}a{{end}}{{.}}>x</p>", "", "<p title=ZgotmplZ>x</p>", kText,
     "document.querySelector('p').title.slice(1)"},
    // Conditional attributes without a value.
    {"<input{{if .}} checked{{end}} name=x value=\"{{.}}\">", "\" autofocus onfocus=alert(1) x=\"",
     "<input checked name=x value=\"&#34; autofocus onfocus=alert(1) x=&#34;\">", kText,
     "document.querySelector('input').value"},
    {"<input {{if .}}disabled {{end}}name=x value={{.}}>", "x onerror=alert(1)",
     "<input disabled name=x value=x&#32;onerror&#61;alert(1)>", kText,
     "document.querySelector('input').value"},
    {"<option{{if .}} selected{{else}} disabled{{end}} value='{{.}}'>o</option>",
     "' autofocus onfocus=alert(1) x='",
     "<option selected value='&#39; autofocus onfocus=alert(1) x=&#39;'>o</option>", kText,
     "document.querySelector('option').value"},
    {"<a href=\"#\"{{if .}} target=_self{{end}} title=\"{{.}}\">x</a>",
     "\" onmouseover=alert(1) x=\"",
     "<a href=\"#\" target=_self title=\"&#34; onmouseover=alert(1) x=&#34;\">x</a>", kText,
     "document.querySelector('a').title"},
    // A quote the value brings to a refresh URL is encoded, so the browser
    // takes no quote off it and the URL stays relative.
    {"<meta http-equiv=\"refresh\" content=\"3600; url={{.}}\"><p title=\"{{.}}\">x</p>",
     "'javascript:alert(1)'",
     "<meta http-equiv=\"refresh\" content=\"3600; url=%27javascript:alert%281%29%27\">"
     "<p title=\"&#39;javascript:alert(1)&#39;\">x</p>",
     kText, "document.querySelector('p').title"},
    // Raw text elements end only at their end tag.
    {"<xmp><p title=\"</xmp><p onclick='window.got = {{.}}'>x</p>\"></xmp>", "alert(1)",
     "<xmp><p title=\"</xmp><p onclick='window.got = &#34;alert(1)&#34;'>x</p>\"></xmp>", kText,
     "document.querySelector('p').click(), window.got"},
    {"<noscript><p title=\"</noscript><p onclick='window.got = {{.}}'>x</p>\"></noscript>",
     "alert(1)",
     "<noscript><p title=\"</noscript><p onclick='window.got = &#34;alert(1)&#34;'>x</p>\">"
     "</noscript>",
     kText, "document.querySelector('p').click(), window.got"},
    // Foreign content is followed in and out; after it, a script is HTML again.
    {"<svg viewBox=\"0 0 1 1\"><a href=\"{{.}}\"><circle r=\"1\"/></a></svg><script>var u = "
     "{{.}};</script>",
     "javascript:alert(1)",
     "<svg viewBox=\"0 0 1 1\"><a href=\"#ZgotmplZ\"><circle r=\"1\"/></a></svg>"
     "<script>var u = \"javascript:alert(1)\";</script>",
     kText, "u"},
    {"<svg viewBox=\"0 0 1 1\"><title>{{.}}</title><style>circle { fill: {{.}} }</style>"
     "<circle r=\"1\"/></svg><p><svg><p><title>{{.}}</title>",
     "</title><script>alert(1)</script>",
     "<svg viewBox=\"0 0 1 1\"><title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;"
     "</title><style>circle { fill: ZgotmplZ }</style><circle r=\"1\"/></svg><p><svg><p><title>"
     "&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>",
     kText, "document.querySelector('svg title').textContent"},
    {"<svg/><math><mi><b title=\"{{.}}\">x</b></mi></math><script>var u = {{.}};</script>",
     "\" onmouseover=alert(1) x=\"",
     "<svg/><math><mi><b title=\"&#34; onmouseover=alert(1) x=&#34;\">x</b></mi></math>"
     "<script>var u = \"\\u0022 onmouseover=alert(1) x=\\u0022\";</script>",
     kText, "u"},
};

inline constexpr Refused kRefused[] = {
    {"<<!-- -->script>var u = {{.}};</script>",
     "t.html:1: an HTML comment right after \"<\": removing it would join the \"<\" to the text "
     "after it"},
    {"<<!-- -->img src=/x.png onerror={{.}}>",
     "t.html:1: an HTML comment right after \"<\": removing it would join the \"<\" to the text "
     "after it"},
    {"x <{{if .}}{{end}}<!-- -->script>",
     "t.html:1: an HTML comment right after \"<\": removing it would join the \"<\" to the text "
     "after it"},
    {"<script>var yield = 4; var kb = yield / 2; var u = {{.}};</script>",
     "t.html:1: '/' could start a division or a regular expression"},
    {"<script>async function f() { return await /x/; }</script>",
     "t.html:1: '/' could start a division or a regular expression"},
    {"<script>var x = {} / 2; var u = {{.}};</script>",
     "t.html:1: '/' could start a division or a regular expression"},
    {"<script>var x = o. / 2;</script>",
     "t.html:1: '/' could start a division or a regular expression"},
    {"<a title={{with \"\"}}x{{end}} onclick=\"f({{.}})\">",
     "t.html:1: an unquoted attribute value that a branch may leave empty is followed by a "
     "blank or quote, so what follows could become the value"},
    {"<a title={{range .}}x{{end}} onclick=\"f({{.}})\">",
     "t.html:1: an unquoted attribute value that a branch may leave empty is followed by a "
     "blank or quote, so what follows could become the value"},
    {"<a title={{if .}}x{{end}}\"y\">",
     "t.html:1: an unquoted attribute value that a branch may leave empty is followed by a "
     "blank or quote, so what follows could become the value"},
    {"<script>{{if .}}x = 1{{end}}--> `\nvar u = {{.}};</script>",
     "t.html:1: a comment that counts only at the start of a line of JavaScript, after branches "
     "of which only some end a line"},
    {"<script>\n-{{if .}}{{end}}-> `\nvar u = {{.}};</script>",
     "t.html:2: \"-->\" at the start of a line of JavaScript is split by an action"},
    {"<meta http-equiv=\"refresh\" content=\"0; url=&{{.}}\">",
     "t.html:1: action right after an unfinished character reference"},
    {"<meta http-equiv=\"refresh\" content=\"0; url=/a&amp{{.}}\">",
     "t.html:1: action right after an unfinished character reference"},
    {"<input{{if .}} checked{{end}}=x>",
     "t.html:1: an attribute value after a name that only some branches write"},
    {"<input {{if .}}checked{{end}} =x>",
     "t.html:1: an attribute value after a name that only some branches write"},
    {"<a href=\"#\"{{if .}} target=_self{{end}}/x>",
     "t.html:1: an unquoted attribute value that only some branches write must be followed by a "
     "blank or '>'"},
    {"<input{{if .}} checked{{end}}name=x>",
     "t.html:1: a name that only some branches end must be followed by a blank, '/' or '>'"},
    {"<input {{if .}}checked{{end}}x>",
     "t.html:1: a name that only some branches end must be followed by a blank, '/' or '>'"},
    {"<noscript>{{.}}</noscript>",
     "t.html:1: action inside <noscript>, whose content a browser reads as raw text"},
    {"<xmp>{{.}}</xmp>",
     "t.html:1: action inside <xmp>, whose content a browser reads as raw text"},
    {"<iframe>{{.}}</iframe>",
     "t.html:1: action inside <iframe>, whose content a browser reads as raw text"},
    // In foreign content the raw text elements are ordinary ones, and
    // references in a <script> are decoded: refused there.
    {"<svg><script>var s = \"&#34;{{.}}\";</script></svg>",
     "t.html:1: '<' or '&' inside <script> in <svg> or <math> is not supported: browsers read it "
     "differently there"},
    {"<svg><title><b title=\"</title><img src=x onerror={{.}}>\"></b></title></svg>",
     "t.html:1: '<' or '&' inside <title> in <svg> or <math> is not supported: browsers read it "
     "differently there"},
    {"<math><p><style>a { b: \"&#34;{{.}}\" }</style></math>",
     "t.html:1: '<' or '&' inside <style> in <svg> or <math> is not supported: browsers read it "
     "differently there"},
    {"<svg><![CDATA[ <a title=\"]]><img src=x onerror={{.}}>\"> ]]></svg>",
     "t.html:1: CDATA sections inside <svg> or <math> are not supported"},
    {"<svg><foreignObject></svg><script>{{.}}</script>",
     "t.html:1: </svg> inside <foreignObject>, <desc> or a MathML text element is not "
     "supported; close that element first"},
    {"<plaintext>{{.}}",
     "t.html:1: <plaintext> is not supported: everything after it would be raw text"},
};

}  // namespace tmpl::cases

#endif  // PLATFORM_TEMPLATE_ESCAPING_CASES_H_
