// Content type detection by the sniffing rules browsers apply to a body with
// no declared type ("identifying a resource with an unknown MIME type",
// scriptable types allowed), with their image, audio/video and archive
// patterns.
#include <array>
#include <cstdint>

#include "platform/http/ascii.h"
#include "platform/http/http.h"

namespace http {
namespace {

constexpr std::size_t kSniffLength = 512;

constexpr bool IsWhitespaceByte(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

constexpr bool IsBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

std::string_view SkipWhitespace(std::string_view s) {
  while (!s.empty() && IsWhitespaceByte(s.front())) s.remove_prefix(1);
  return s;
}

// An HTML signature: the tag, compared without case, then a blank or '>'.
bool MatchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() <= tag.size()) return false;
  if (!EqualFold(data.substr(0, tag.size()), tag)) return false;
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// A byte pattern where '?' in the mask marks a byte that may be anything.
struct Pattern {
  std::string_view bytes;
  std::string_view mask;  // empty: every byte must match; otherwise 'x' or '?' per byte
  std::string_view type;
};

bool Matches(std::string_view data, const Pattern& p) {
  if (data.size() < p.bytes.size()) return false;
  for (std::size_t i = 0; i < p.bytes.size(); ++i) {
    if (!p.mask.empty() && p.mask[i] == '?') continue;
    if (data[i] != p.bytes[i]) return false;
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

constexpr std::array kPatterns = {
    Pattern{"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    Pattern{"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"sv},
    Pattern{"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"sv},
    Pattern{"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"sv},
    // Images.
    Pattern{"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    Pattern{"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    Pattern{"BM"sv, {}, "image/bmp"sv},
    Pattern{"GIF87a"sv, {}, "image/gif"sv},
    Pattern{"GIF89a"sv, {}, "image/gif"sv},
    Pattern{"RIFF\0\0\0\0WEBPVP"sv, "xxxx????xxxxxx"sv, "image/webp"sv},
    Pattern{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"sv},
    Pattern{"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    // Audio and video.
    Pattern{"FORM\0\0\0\0AIFF"sv, "xxxx????xxxx"sv, "audio/aiff"sv},
    Pattern{"ID3"sv, {}, "audio/mpeg"sv},
    Pattern{"OggS\0"sv, {}, "application/ogg"sv},
    Pattern{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    Pattern{"RIFF\0\0\0\0AVI "sv, "xxxx????xxxx"sv, "video/avi"sv},
    Pattern{"RIFF\0\0\0\0WAVE"sv, "xxxx????xxxx"sv, "audio/wave"sv},
};

constexpr std::array kArchivePatterns = {
    Pattern{"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    Pattern{"PK\x03\x04"sv, {}, "application/zip"sv},
    Pattern{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    Pattern{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
};

std::uint32_t BigEndian32(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// An ISO base media file whose major or a compatible brand starts with "mp4".
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box_size = BigEndian32(data, 0);
  if (box_size > data.size() || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at < box_size; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// An EBML document whose DocType element, within the first 38 bytes, says "webm".
bool IsWebm(std::string_view data) {
  if (!data.starts_with("\x1A\x45\xDF\xA3")) return false;
  for (std::size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (data[at] != '\x42' || data[at + 1] != '\x82') continue;
    std::size_t size_at = at + 2;
    if (size_at >= data.size()) return false;
    // The element size is a variable-length integer: the leading zero bits of
    // its first byte say how many more bytes follow.
    auto first = static_cast<unsigned char>(data[size_at]);
    std::size_t length = 1;
    while (length < 8 && length < data.size() - size_at && (first & (0x80 >> (length - 1))) == 0) {
      ++length;
    }
    std::size_t doc_type_at = size_at + length;
    if (doc_type_at + 4 > data.size()) return false;
    while (doc_type_at < data.size() && data[doc_type_at] == '\0') ++doc_type_at;
    if (data.substr(doc_type_at).starts_with("webm")) return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view body) {
  std::string_view data = body.substr(0, kSniffLength);

  std::string_view text = SkipWhitespace(data);
  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";

  for (const Pattern& p : kPatterns) {
    if (Matches(data, p)) return p.type;
  }
  if (IsMp4(data)) return "video/mp4";
  if (IsWebm(data)) return "video/webm";
  for (const Pattern& p : kArchivePatterns) {
    if (Matches(data, p)) return p.type;
  }

  for (char c : data) {
    if (IsBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
