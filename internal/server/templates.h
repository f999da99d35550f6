// The site's template set: the template files found in two directories at
// start-up, parsed into one set that the page handlers render from.
// Private to package server, and to cmd/tplcheck, which loads it the same way.
#ifndef INTERNAL_SERVER_TEMPLATES_H_
#define INTERNAL_SERVER_TEMPLATES_H_

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/template/template.h"
#include "platform/template/value.h"

namespace server {

// The directories searched for template files, relative to the working
// directory, in this order.
inline constexpr std::array<std::string_view, 2> templateDirs = {"./web/tpl", "./web/data"};

// The templates that the page handlers render.
inline constexpr std::array<std::string_view, 2> pageTemplates = {"homeHTML", "articleHTML"};

// The template set, stored by LoadTemplates before serving starts and only
// read afterwards, so handlers on many threads share it without a lock. It
// is "no set" when a file could not be read or parsed; templates that
// cannot be escaped fail alone.
extern tmpl::Set templates;

// What one run of the loader found.
struct TemplateLoad {
  std::vector<std::string> files;         // the paths found, in the order parsed
  std::vector<tmpl::Definition> defined;  // the templates they define, with their files
  std::vector<std::string> errors;        // "web/tpl/home.html:3: ...", in file order
  // "No set" when a file could not be read or parsed, or none was found;
  // then its render errors name errors[0]. Templates that cannot be escaped
  // leave a set whose templates that reach them fail alone.
  tmpl::Set set;
};

// Lists each of `dirs` in order, sorted by name in byte order; every entry
// whose name is at least 5 bytes and ends in ".html" is joined to its
// directory (normalised: web/tpl/home.html), announced on standard output as
// "Template found:  " + path, and parsed into one set in that order. A
// directory that cannot be read is skipped. Every file is read and parsed;
// with no file, or any that cannot be read or parsed, the set is "no set".
// A template that cannot be escaped is an error too, but spoils only the
// templates that reach it. Nothing else is written.
TemplateLoad loadTemplatesFrom(std::span<const std::string_view> dirs);

// loadTemplatesFrom(dirs).set.
tmpl::Set getTemplatesFrom(std::span<const std::string_view> dirs);

// getTemplatesFrom(templateDirs).
tmpl::Set getTemplates();

// Renders the template `name` of `templates` with `data`, appending to `wr`.
// On failure `wr` keeps what was written before it.
base::Error executeTemplate(std::string& wr, std::string_view name, const tmpl::Value& data);

// The same with the page data map, which may be a temporary made in the call.
inline base::Error executeTemplate(std::string& wr, std::string_view name, const tmpl::Map& data) {
  return executeTemplate(wr, name, tmpl::Value(data));
}

// Joins a directory and a name and cleans the result: "." and ".." resolved,
// repeated and trailing slashes dropped ("./web/tpl" + "home.html" gives
// "web/tpl/home.html"); base's file path rules.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace server

#endif  // INTERNAL_SERVER_TEMPLATES_H_
