// The site: its routes, its template set and its two page handlers.
#ifndef INTERNAL_SERVER_SERVER_H_
#define INTERNAL_SERVER_SERVER_H_

#include "platform/router/router.h"

namespace server {

// The site's router: route 1 "/" (home page), then route 2
// "/{id:[0-9]+}/{slug}" (article page).
router::Router CreateRoutes();

// Finds and parses the template files of "./web/tpl" and "./web/data",
// writing one "Template found:  " line per file to standard output. Called
// once, before serving starts.
void LoadTemplates();

}  // namespace server

#endif  // INTERNAL_SERVER_SERVER_H_
