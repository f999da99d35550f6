// An HTML template engine with contextual autoescaping.
//
// Template files use a small Go-like language ({{.Title}}, {{range}},
// {{if}}, {{define "name"}}, {{template "name" .}}, ...; see
// docs/templates.md). A Builder parses files into one set of named templates;
// Build then decides, once for every template and every context it is used
// in, how each inserted value must be escaped for where it lands in the HTML
// (element text, attribute, URL, JavaScript, CSS). A finished Set is
// immutable: Render is safe to call from many threads at once, takes no
// locks, parses nothing, and allocates only for the growth of its output.
//
//   tmpl::Builder b;
//   if (auto err = b.Add("home.html", text)) return err;
//   auto [set, err] = std::move(b).Build();  // err: a template that cannot be escaped
//   if (err) return err;
//   std::string page;
//   err = set.Render(page, "homeHTML", tmpl::Map{{"title", "Pocetna"}});
#ifndef PLATFORM_TEMPLATE_TEMPLATE_H_
#define PLATFORM_TEMPLATE_TEMPLATE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/template/value.h"

namespace tmpl {

namespace detail {
struct Program;
}  // namespace detail

// A template of a set and the file that defined it.
struct Definition {
  std::string name;
  std::string file;
};

// A template of a set that cannot be rendered, because it or a template it
// calls cannot be escaped, with the reason: "home.html:3: ...".
struct Failure {
  std::string name;
  std::string error;
};

// A finished, read-only set of templates. A default-constructed Set is "no
// set": every render fails naming the template.
class Set {
 public:
  Set();
  // A "no set" whose render errors also give `cause`, the reason there is
  // no set: `template: "homeHTML" is undefined: home.html:3: ...`.
  static Set Unusable(std::string cause);
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Renders template `name` with `data` as both dot and $, appending to `out`.
  // On failure `out` keeps whatever was written before it. A template that
  // cannot be escaped fails at once: `template: "x" cannot be escaped: ...`.
  base::Error Render(std::string& out, std::string_view name, const Value& data) const;

  // The same with a map as the data, which may be a temporary made in the call.
  base::Error Render(std::string& out, std::string_view name, const Map& data) const {
    return Render(out, name, Value(data));
  }

  // True when this set came from a successful Build.
  bool usable() const { return program_ != nullptr; }

  // True when the set has a template `name`.
  bool Has(std::string_view name) const;

  // The names of its templates, in byte order.
  std::vector<std::string> Names() const;

  // Its templates that cannot be escaped, in byte order of their names.
  std::vector<Failure> Failures() const;

 private:
  friend class Builder;
  std::unique_ptr<const detail::Program> program_;
  std::string cause_;  // of a "no set"
};

// Collects template files and turns them into a Set.
class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Parses one file. It becomes the template `name` (conventionally the
  // file's base name, which also names it in error messages), and each
  // template it defines joins the set: a later definition of a name replaces
  // an earlier one unless it is empty (only white space and comments).
  // On error nothing of this file joins.
  base::Error Add(std::string_view name, std::string_view text) { return Add(name, text, name); }

  // The same, naming the file `file` in error messages ("web/tpl/home.html:3: ...").
  base::Error Add(std::string_view name, std::string_view text, std::string_view file);

  // The templates added so far with the files that defined them, by name.
  std::vector<Definition> Definitions() const;

  // Escapes every template for the places it is used and returns the set.
  // Anything that cannot be escaped safely spoils only the templates that
  // reach it: they fail when rendered (see Set::Failures), while the others
  // render as usual. The error names the first of them, with file and line;
  // the set comes back usable all the same.
  base::Result<Set> Build() &&;

 private:
  std::unique_ptr<detail::Program> program_;
};

}  // namespace tmpl

#endif  // PLATFORM_TEMPLATE_TEMPLATE_H_
