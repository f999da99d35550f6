#include "platform/template/chars.h"

#include "platform/base/ascii.h"

namespace tmpl::detail {
namespace {

struct Named {
  std::string_view name;  // without '&' and ';'
  std::uint32_t cp;
  bool legacy;  // recognised without ';' too
};

// The references that decode to ASCII (they can change how a URL, script or
// style reads), plus the non-breaking space.
constexpr Named kNamed[] = {
    {"amp", '&', true},
    {"AMP", '&', true},
    {"lt", '<', true},
    {"LT", '<', true},
    {"gt", '>', true},
    {"GT", '>', true},
    {"quot", '"', true},
    {"QUOT", '"', true},
    {"nbsp", 0xA0, true},
    {"apos", '\'', false},
    {"colon", ':', false},
    {"Tab", '\t', false},
    {"NewLine", '\n', false},
    {"lpar", '(', false},
    {"rpar", ')', false},
    {"sol", '/', false},
    {"bsol", '\\', false},
    {"grave", '`', false},
    {"semi", ';', false},
    {"num", '#', false},
    {"excl", '!', false},
    {"percnt", '%', false},
    {"comma", ',', false},
    {"period", '.', false},
    {"equals", '=', false},
    {"quest", '?', false},
    {"commat", '@', false},
    {"lowbar", '_', false},
    {"lsqb", '[', false},
    {"rsqb", ']', false},
    {"lcub", '{', false},
    {"rcub", '}', false},
    {"verbar", '|', false},
    {"plus", '+', false},
    {"dollar", '$', false},
    {"ast", '*', false},
    {"midast", '*', false},
    {"lbrack", '[', false},
    {"rbrack", ']', false},
    {"lbrace", '{', false},
    {"rbrace", '}', false},
    {"vert", '|', false},
    {"Hat", '^', false},
    {"DoubleQuote", '"', false},
    {"DiacriticalGrave", '`', false},
    {"VerticalLine", '|', false},
    {"UnderBar", '_', false},
    {"NonBreakingSpace", 0xA0, false},
};

std::size_t Numeric(std::string_view s, std::uint32_t* cp) {
  // s starts with "&#".
  std::size_t i = 2;
  const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  const std::size_t digits = i;
  std::uint64_t v = 0;
  while (i < s.size()) {
    const int d = hex ? base::HexValue(s[i]) : (IsAsciiDigit(s[i]) ? s[i] - '0' : -1);
    if (d < 0) break;
    v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    if (v > 0x10FFFF) v = 0x110000;  // stays out of range however long it gets
    ++i;
  }
  if (i == digits) return 0;
  if (i < s.size() && s[i] == ';') ++i;
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
  *cp = static_cast<std::uint32_t>(v);
  return i;
}

}  // namespace

std::uint32_t Utf8Decode(const char* p, std::size_t len) {
  const auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t DecodeReference(std::string_view s, std::uint32_t* cp) {
  if (s.size() < 2 || s[0] != '&') return 0;
  if (s[1] == '#') return Numeric(s, cp);
  std::size_t end = 1;
  while (end < s.size() && IsAsciiAlnum(s[end])) ++end;
  const std::string_view name = s.substr(1, end - 1);
  const bool semicolon = end < s.size() && s[end] == ';';
  for (const Named& n : kNamed) {
    if (semicolon && n.name == name) {
      *cp = n.cp;
      return end + 1;
    }
  }
  // Legacy names are recognised as the longest prefix, ';' or not.
  for (const Named& n : kNamed) {
    if (n.legacy && name.substr(0, n.name.size()) == n.name) {
      *cp = n.cp;
      return 1 + n.name.size();
    }
  }
  return 0;
}

void AppendDecoded(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(s.substr(i, amp - i));
    std::uint32_t cp = 0;
    std::size_t n = DecodeReference(s.substr(amp), &cp);
    // In an attribute a named reference without ';' stays as written when a
    // letter, digit or '=' follows it ("&ampx" is not "&x"), as in browsers.
    const std::size_t after = amp + n;
    if (n != 0 && s[after - 1] != ';' && s[amp + 1] != '#' && after < s.size() &&
        (IsAsciiAlnum(s[after]) || s[after] == '=')) {
      n = 0;
    }
    if (n == 0) {
      out.push_back('&');
      i = amp + 1;
      continue;
    }
    AppendUtf8(out, cp);
    i = amp + n;
  }
  out.append(s.substr(i));
}

bool EndsInPartialReference(std::string_view s) {
  const std::size_t amp = s.rfind('&');
  if (amp == std::string_view::npos) return false;
  for (std::size_t i = amp + 1; i < s.size(); ++i) {
    if (!IsAsciiAlnum(s[i]) && s[i] != '#') return false;
  }
  return true;
}

}  // namespace tmpl::detail
