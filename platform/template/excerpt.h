// The text of the template function excerpt: a value as plain text, cut on
// a word boundary, for descriptions and previews. Internal to the template
// module.
#ifndef PLATFORM_TEMPLATE_EXCERPT_H_
#define PLATFORM_TEMPLATE_EXCERPT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tmpl::detail {

// The ellipsis that ends a text which was cut.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Appends `text` as plain text of at most `max_chars` characters (code
// points; a byte that is not UTF-8 counts as one). With `html` it is read as
// markup first: tags, comments and the content of script and style elements
// go, block elements and line breaks become blanks, character references
// are decoded. White space folds to single blanks and is trimmed at both
// ends. A longer text is cut after its last whole word that fits (inside a
// word only when the first one is too long), loses the blanks and , ; :
// before the cut, and ends in kEllipsis, which counts towards `max_chars`.
void AppendExcerpt(std::string& out, std::string_view text, bool html, std::size_t max_chars);

}  // namespace tmpl::detail

#endif  // PLATFORM_TEMPLATE_EXCERPT_H_
