#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/base/ascii.h"
#include "platform/base/digits.h"
#include "platform/template/chars.h"
#include "platform/template/escaping.h"
#include "platform/template/markup.h"

namespace tmpl {
namespace {

using detail::IsAsciiAlnum;
using detail::IsAsciiAlpha;
using detail::IsAsciiDigit;
using detail::IsHtmlSpace;
using detail::kReplacement;
using detail::Utf8Length;

// The first byte from p on whose entry in `stop` is not 0, or end. Runs of
// bytes that stay are passed four at a time.
const char* SkipRun(const char* p, const char* const end, const std::uint8_t* stop) {
  while (end - p >= 4) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if ((stop[u[0]] | stop[u[1]] | stop[u[2]] | stop[u[3]]) != 0) break;
    p += 4;
  }
  while (p < end && stop[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

// How one escaper rewrites each ASCII byte, and what it writes for invalid
// UTF-8 (and, in JavaScript, for U+2028 and U+2029).
struct Table {
  std::array<std::string_view, 128> repl{};  // empty: the byte stays
  std::array<std::uint8_t, 256> stop{};      // 1: an ASCII byte with a replacement, or non-ASCII
  std::string_view invalid;
  bool line_separators = false;

  constexpr Table() {
    for (std::size_t c = 0x80; c < stop.size(); ++c) stop[c] = 1;
  }

  constexpr void Set(char c, std::string_view r) {
    repl[static_cast<unsigned char>(c)] = r;
    stop[static_cast<unsigned char>(c)] = r.empty() ? 0 : 1;
  }
};

constexpr Table HtmlTable(bool unquoted, bool keep_amp) {
  Table t;
  if (!keep_amp) t.Set('&', "&amp;");
  t.Set('<', "&lt;");
  t.Set('>', "&gt;");
  t.Set('"', "&#34;");
  t.Set('\'', "&#39;");
  t.Set('\0', kReplacement);
  if (unquoted) {
    t.Set('\t', "&#9;");
    t.Set('\n', "&#10;");
    t.Set('\f', "&#12;");
    t.Set('\r', "&#13;");
    t.Set(' ', "&#32;");
    t.Set('=', "&#61;");
    t.Set('`', "&#96;");
  }
  t.invalid = kReplacement;
  return t;
}

constexpr std::string_view kControlEscapes[32] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\u0008", "\\t",     "\\n",     "\\u000b", "\\u000c", "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};

enum class JsMode { kString, kTemplate, kRegexp };

constexpr Table JsTable(JsMode mode) {
  Table t;
  for (int c = 0; c < 32; ++c) t.Set(static_cast<char>(c), kControlEscapes[c]);
  t.Set('"', "\\u0022");
  t.Set('\'', "\\u0027");
  t.Set('&', "\\u0026");
  t.Set('<', "\\u003c");
  t.Set('>', "\\u003e");
  t.Set('\\', "\\\\");
  t.Set('/', "\\/");
  t.Set('`', "\\u0060");
  if (mode == JsMode::kTemplate) t.Set('$', "\\u0024");
  if (mode == JsMode::kRegexp) {
    t.Set('$', "\\$");
    t.Set('(', "\\(");
    t.Set(')', "\\)");
    t.Set('*', "\\*");
    t.Set('+', "\\+");
    t.Set('-', "\\u002d");  // "\-" is a syntax error in unicode-mode regular expressions
    t.Set('.', "\\.");
    t.Set('?', "\\?");
    t.Set('[', "\\[");
    t.Set(']', "\\]");
    t.Set('^', "\\^");
    t.Set('{', "\\{");
    t.Set('|', "\\|");
    t.Set('}', "\\}");
  }
  t.invalid = "\\ufffd";
  t.line_separators = true;
  return t;
}

constexpr Table kHtml = HtmlTable(false, false);
constexpr Table kUnquoted = HtmlTable(true, false);
constexpr Table kHtmlKeepAmp = HtmlTable(false, true);
constexpr Table kUnquotedKeepAmp = HtmlTable(true, true);
constexpr Table kJsString = JsTable(JsMode::kString);
constexpr Table kJsTemplate = JsTable(JsMode::kTemplate);
constexpr Table kJsRegexp = JsTable(JsMode::kRegexp);

void EscapeWith(std::string& out, std::string_view s, const Table& t) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  while ((p = SkipRun(p, end, t.stop.data())) != end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out.append(run, static_cast<std::size_t>(p - run));
      out.append(t.repl[c]);
      run = ++p;
      continue;
    }
    const std::size_t len = Utf8Length(p, end);
    if (len == 0) {
      out.append(run, static_cast<std::size_t>(p - run));
      out.append(t.invalid);
      run = ++p;
      continue;
    }
    if (t.line_separators && len == 3 && c == 0xE2 && p[1] == '\x80' &&
        (p[2] == '\xA8' || p[2] == '\xA9')) {
      out.append(run, static_cast<std::size_t>(p - run));
      out.append(p[2] == '\xA8' ? "\\u2028" : "\\u2029");
      p += 3;
      run = p;
      continue;
    }
    p += len;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

constexpr std::array<bool, 128> KeepTable(unsigned keep) {
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    t[c] = IsAsciiAlnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
  }
  if (keep & detail::kKeepReserved) {
    for (char ch : std::string_view("!#$&*+,/:;=?@[]%")) t[static_cast<unsigned char>(ch)] = true;
    if (keep & detail::kEncodeColon) t[':'] = false;
    if (keep & detail::kEncodeComma) t[','] = false;
    if (keep & detail::kEncodePathEnds) t['?'] = t['#'] = t['%'] = false;
  }
  if (keep & detail::kKeepSpaceComma) {
    for (char ch : std::string_view(" \t\n\f\r,")) t[static_cast<unsigned char>(ch)] = true;
  }
  return t;
}

// What PercentEncodeWith does with each byte.
enum UrlClass : std::uint8_t {
  kStays = 0,
  kReference = 1,  // kept, but the attribute around the URL escapes it
  kPercent = 2,    // an ASCII byte that is encoded
  kNonAscii = 3,   // the start of a UTF-8 sequence, or an invalid byte
};
using UrlClasses = std::array<std::uint8_t, 256>;

constexpr UrlClasses UrlClassTable(unsigned keep, const Table* attr) {
  const std::array<bool, 128> kept = KeepTable(keep);
  UrlClasses t{};
  for (std::size_t c = 0; c < t.size(); ++c) {
    if (c >= 0x80) {
      t[c] = kNonAscii;
    } else if (!kept[c]) {
      t[c] = kPercent;
    } else if (attr != nullptr && attr->stop[c] != 0) {
      t[c] = kReference;
    }
  }
  return t;
}

// The classes of every combination of UrlKeep flags, outside attributes, in
// quoted and in unquoted ones, made at compile time.
constexpr unsigned kKeepCombinations = 32;
static_assert(detail::kEncodePathEnds * 2 == kKeepCombinations);
constexpr auto kUrlTables = [] {
  std::array<std::array<UrlClasses, kKeepCombinations>, 3> tables{};
  const Table* attrs[] = {nullptr, &kHtml, &kUnquoted};
  for (std::size_t a = 0; a < tables.size(); ++a) {
    for (unsigned keep = 0; keep < kKeepCombinations; ++keep) {
      tables[a][keep] = UrlClassTable(keep, attrs[a]);
    }
  }
  return tables;
}();
constexpr const std::array<UrlClasses, kKeepCombinations>& kUrlPlain = kUrlTables[0];

constexpr char kHexUpper[] = "0123456789ABCDEF";

void AppendPercent(std::string& out, unsigned char c) {
  const char buf[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
  out.append(buf, 3);
}

// Percent-encodes s; with `attr`, the kept bytes that the attribute would
// escape are written as its references at once.
void PercentEncodeWith(std::string& out, std::string_view s, const UrlClasses& classes,
                       const Table& attr = kHtml) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  while ((p = SkipRun(p, end, classes.data())) != end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    out.append(run, static_cast<std::size_t>(p - run));
    if (classes[c] == kReference) {
      out.append(attr.repl[c]);
      run = ++p;
      continue;
    }
    if (classes[c] == kPercent) {
      AppendPercent(out, c);
      run = ++p;
      continue;
    }
    const std::size_t len = Utf8Length(p, end);
    if (len == 0) {
      out.append("%EF%BF%BD");
      run = ++p;
      continue;
    }
    for (std::size_t i = 0; i < len; ++i) AppendPercent(out, static_cast<unsigned char>(p[i]));
    p += len;
    run = p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

// Characters that could end a CSS string or change what it means.
constexpr std::array<bool, 128> CssSpecial() {
  std::array<bool, 128> t{};
  for (int c = 0; c < 32; ++c) t[c] = true;
  t[0x7F] = true;
  for (char ch : std::string_view("\"&'()+/:;<>\\{}`@=")) t[static_cast<unsigned char>(ch)] = true;
  return t;
}
constexpr std::array<bool, 128> kCssSpecial = CssSpecial();

void AppendCssEscape(std::string& out, std::uint32_t cp, const char* next, const char* end) {
  char buf[10];
  int n = 0;
  buf[n++] = '\\';
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned d = (cp >> shift) & 15;
    if (d != 0 || started || shift == 0) {
      buf[n++] = "0123456789abcdef"[d];
      started = true;
    }
  }
  out.append(buf, static_cast<std::size_t>(n));
  // A hex digit or blank after the escape would be read as part of it.
  if (next < end && (base::HexValue(*next) >= 0 || *next == ' ' || *next == '\t'))
    out.push_back(' ');
}

bool IsDescriptor(std::string_view d) {
  // 100w, 1.5x, 2h
  std::size_t i = 0;
  while (i < d.size()) {
    while (i < d.size() && IsHtmlSpace(d[i])) ++i;
    if (i == d.size()) break;
    bool digit = false;
    while (i < d.size() && (IsAsciiDigit(d[i]) || d[i] == '.')) digit |= IsAsciiDigit(d[i++]);
    if (!digit || i == d.size() || (d[i] != 'w' && d[i] != 'x' && d[i] != 'h')) return false;
    ++i;
    if (i < d.size() && !IsHtmlSpace(d[i])) return false;
  }
  return true;
}

constexpr std::int64_t kSecondsPerDay = 86400;

}  // namespace

void EscapeHTML(std::string& out, std::string_view s) { EscapeWith(out, s, kHtml); }

void EscapeUnquotedAttr(std::string& out, std::string_view s) { EscapeWith(out, s, kUnquoted); }

void AppendStrippedHTML(std::string& out, std::string_view html, bool quoted) {
  const Table& table = quoted ? kHtmlKeepAmp : kUnquotedKeepAmp;
  detail::WalkMarkup(
      html, [&](std::string_view text) { EscapeWith(out, text, table); }, [](detail::Tag) {});
}

bool IsSafeUrl(std::string_view url) {
  std::size_t k = 0;
  char scheme[7];
  std::size_t len = 0;
  bool started = false;
  while (k < url.size()) {
    std::uint32_t cp = static_cast<unsigned char>(url[k]);
    std::size_t step = 1;
    if (url[k] == '&') {
      std::uint32_t decoded = 0;
      if (const std::size_t n = detail::DecodeReference(url.substr(k), &decoded); n != 0) {
        cp = decoded;
        step = n;
      }
    }
    k += step;
    if (!started && cp <= 0x20) continue;                  // browsers strip these from the front
    if (cp == '\t' || cp == '\n' || cp == '\r') continue;  // and these from anywhere
    const char c = cp < 0x80 ? static_cast<char>(cp) : '\x80';
    if (!started) {
      started = true;
      if (!IsAsciiAlpha(c)) return true;  // no scheme
    } else if (c == ':') {
      const std::string_view s(scheme, len);
      return s == "http" || s == "https" || s == "mailto";
    } else if (!IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.') {
      return true;  // no scheme
    }
    if (len < 6) {
      scheme[len++] = detail::AsciiLower(c);
    } else {
      len = 7;  // longer than any allowed scheme
    }
    if (len == 7) scheme[6] = '\0';
  }
  return true;
}

void NormalizeURL(std::string& out, std::string_view s) {
  PercentEncodeWith(out, s, kUrlPlain[detail::kKeepReserved]);
}

void EscapeURLComponent(std::string& out, std::string_view s) {
  PercentEncodeWith(out, s, kUrlPlain[detail::kKeepNone]);
}

void EscapeJSString(std::string& out, std::string_view s) { EscapeWith(out, s, kJsString); }

void AppendJSString(std::string& out, std::string_view s) {
  out.push_back('"');
  EscapeWith(out, s, kJsString);
  out.push_back('"');
}

void EscapeCSSString(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (!kCssSpecial[c]) {
        ++p;
        continue;
      }
      out.append(run, static_cast<std::size_t>(p - run));
      AppendCssEscape(out, c == 0 ? 0xFFFD : c, p + 1, end);
      run = ++p;
      continue;
    }
    const std::size_t len = Utf8Length(p, end);
    if (len == 0) {
      out.append(run, static_cast<std::size_t>(p - run));
      AppendCssEscape(out, 0xFFFD, p + 1, end);
      run = ++p;
      continue;
    }
    p += len;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

bool IsSafeCSSToken(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  if (s[0] == '#') {
    for (i = 1; i < s.size(); ++i) {
      if (base::HexValue(s[i]) < 0) return false;
    }
    const std::size_t n = s.size() - 1;
    return n == 3 || n == 4 || n == 6 || n == 8;
  }
  if (s[i] == '+' || s[i] == '-') ++i;
  const std::size_t number_start = i;
  bool digit = false;
  bool dot = false;
  while (i < s.size() && (IsAsciiDigit(s[i]) || (s[i] == '.' && !dot))) {
    dot |= s[i] == '.';
    digit |= IsAsciiDigit(s[i]);
    ++i;
  }
  if (digit) {
    if (i < s.size() && s[i] == '%') return i + 1 == s.size();
    while (i < s.size() && IsAsciiAlpha(s[i])) ++i;
    return i == s.size();
  }
  // An identifier: -?-?[A-Za-z_][A-Za-z0-9_-]*
  i = number_start == 1 && s[0] == '-' ? 1 : 0;
  if (i == 0 && s[0] == '+') return false;
  if (i < s.size() && s[i] == '-') ++i;
  if (i == s.size() || !(IsAsciiAlpha(s[i]) || s[i] == '_')) return false;
  for (++i; i < s.size(); ++i) {
    if (!(IsAsciiAlnum(s[i]) || s[i] == '_' || s[i] == '-')) return false;
  }
  return true;
}

void AppendRFC3339(std::string& out, const base::Time& t) {
  char buf[detail::kRFC3339Max];
  out.append(buf, detail::FormatRFC3339(buf, t));
}

namespace detail {

bool NeedsHTMLEscape(std::string_view s, bool unquoted) {
  const Table& t = unquoted ? kUnquoted : kHtml;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80 && t.stop[u] != 0) return true;
  }
  return false;
}

std::size_t FormatRFC3339(char* buf, const base::Time& t) {
  // Pages print many times of one day, so the date of the day formatted last
  // is kept, per thread (nothing is shared); the clock and the offset are
  // plain arithmetic.
  struct DayText {
    std::int64_t day = std::numeric_limits<std::int64_t>::min();
    std::size_t size = 0;
    char text[kRFC3339Max];
  };
  thread_local DayText memo;
  const std::int64_t local = t.unix_seconds() + t.utc_offset();
  std::int64_t day = local / kSecondsPerDay;
  if (day * kSecondsPerDay > local) --day;
  if (day != memo.day) {
    const base::Date d = base::Time::FromUnix(day * kSecondsPerDay, 0, 0).civil().date;
    char* p = memo.text;
    base::WriteDigits(p, d.year, 4);
    *p++ = '-';
    base::WriteTwoDigits(p, d.month);
    *p++ = '-';
    base::WriteTwoDigits(p, d.day);
    memo.size = static_cast<std::size_t>(p - memo.text);
    memo.day = day;
  }
  std::memcpy(buf, memo.text, memo.size);
  char* p = buf + memo.size;
  const auto rest = static_cast<int>(local - day * kSecondsPerDay);
  *p++ = 'T';
  base::WriteTwoDigits(p, rest / 3600);
  *p++ = ':';
  base::WriteTwoDigits(p, rest / 60 % 60);
  *p++ = ':';
  base::WriteTwoDigits(p, rest % 60);
  const std::int64_t offset = t.utc_offset();
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    *p++ = offset < 0 ? '-' : '+';
    base::WriteDigits(p, minutes / 60, 2);
    *p++ = ':';
    base::WriteTwoDigits(p, static_cast<int>(minutes % 60));
  }
  return static_cast<std::size_t>(p - buf);
}

void PercentEncode(std::string& out, std::string_view s, unsigned keep, AttrQuoting attr) {
  const std::size_t a = attr == AttrQuoting::kNone ? 0 : attr == AttrQuoting::kQuoted ? 1 : 2;
  PercentEncodeWith(out, s, kUrlTables[a][keep % kKeepCombinations],
                    attr == AttrQuoting::kUnquoted ? kUnquoted : kHtml);
}

void EscapeJSTemplate(std::string& out, std::string_view s) { EscapeWith(out, s, kJsTemplate); }

void EscapeJSRegexp(std::string& out, std::string_view s) {
  if (s.empty()) {
    out.append("(?:)");  // so that "/{{.}}/" never turns into a comment
    return;
  }
  EscapeWith(out, s, kJsRegexp);
}

void FilterSrcset(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (IsHtmlSpace(s[i]) || s[i] == ',')) ++i;
    if (i == s.size()) break;
    std::size_t end = i;
    while (end < s.size() && !IsHtmlSpace(s[end])) ++end;
    std::string_view url = s.substr(i, end - i);
    bool ends_candidate = false;
    while (!url.empty() && url.back() == ',') {
      url.remove_suffix(1);
      ends_candidate = true;
    }
    if (!IsSafeUrl(url)) {
      out.append(kUnsafeUrl);
      return;
    }
    i = end;
    if (ends_candidate) continue;
    const std::size_t comma = s.find(',', i);
    const std::size_t stop = comma == std::string_view::npos ? s.size() : comma;
    if (!IsDescriptor(s.substr(i, stop - i))) {
      out.append(kUnsafeUrl);
      return;
    }
    i = stop;
  }
  PercentEncodeWith(out, s, kUrlPlain[kKeepReserved | kKeepSpaceComma]);
}

}  // namespace detail
}  // namespace tmpl
