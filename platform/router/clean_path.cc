#include "platform/router/router.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace router {
namespace {

// True when path[i] starts a segment that is exactly `dots`.
bool SegmentIs(std::string_view path, std::size_t i, std::string_view dots) {
  const std::size_t end = i + dots.size();
  return path.substr(i, dots.size()) == dots && (end == path.size() || path[end] == '/');
}

// Drops the last segment of a rooted path, keeping the root.
void DropLastSegment(std::string& out) {
  while (out.size() > 1 && out.back() != '/') out.pop_back();
  if (out.size() > 1) out.pop_back();
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
    } else if (SegmentIs(path, i, ".")) {
      i += 1;
    } else if (SegmentIs(path, i, "..")) {
      DropLastSegment(out);
      i += 2;
    } else {
      if (out.size() > 1) out.push_back('/');
      const std::size_t end = std::min(path.find('/', i), path.size());
      out.append(path, i, end - i);
      i = end;
    }
  }
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

}  // namespace router
