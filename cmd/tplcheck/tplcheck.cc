// tplcheck: loads the site's template files from the working directory
// exactly as the site does at start-up, and says what it found: each file,
// each template with the file that defined it, and every error with file and
// line. Exits 1 when there is an error or a page template is missing, so
// that a site owner can check an edit before restarting the site.
#include <cstdio>
#include <string>

#include "internal/server/templates.h"

int main() {
  // The "Template found:" lines come from the loader itself.
  const server::TemplateLoad load = server::loadTemplatesFrom(server::templateDirs);
  for (const tmpl::Definition& d : load.defined) {
    std::printf("Template defined: %s (%s)\n", d.name.c_str(), d.file.c_str());
  }
  std::size_t errors = load.errors.size();
  for (const std::string& e : load.errors) std::printf("Error: %s\n", e.c_str());
  if (load.set.usable()) {
    for (std::string_view page : server::pageTemplates) {
      if (load.set.Has(page)) continue;
      std::printf("Error: template \"%.*s\" is not defined; the site renders it\n",
                  static_cast<int>(page.size()), page.data());
      ++errors;
    }
  }
  std::printf("%zu files, %zu templates, %zu errors\n", load.files.size(), load.defined.size(),
              errors);
  return errors == 0 ? 0 : 1;
}
