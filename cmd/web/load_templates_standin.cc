// Used only while internal/server has no template set of its own; the build
// drops this file as soon as one exists.
#include "internal/server/server.h"

namespace server {

void LoadTemplates() {}

}  // namespace server
