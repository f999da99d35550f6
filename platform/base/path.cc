#include "platform/base/path.h"

#include <algorithm>

namespace base {
namespace {

// Appends the cleaned segments of `path` to `out`, which holds "/" for a
// rooted path or nothing for a relative one. A ".." removes the last segment
// when there is one to remove; otherwise it is kept in a relative path and
// dropped at the root.
void AppendCleaned(std::string& out, std::string_view path, bool rooted) {
  const std::size_t root = rooted ? 1 : 0;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view segment = path.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      const std::size_t last = out.rfind('/') == std::string::npos ? 0 : out.rfind('/') + 1;
      const bool can_drop = out.size() > root && std::string_view(out).substr(last) != "..";
      if (can_drop) {
        out.resize(last > root ? last - 1 : root);
        continue;
      }
      if (rooted) continue;
    }
    if (out.size() > root) out.push_back('/');
    out.append(segment);
  }
}

}  // namespace

std::string JoinFilePath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty() && !name.empty()) joined.push_back('/');
  joined.append(name);
  const bool rooted = !joined.empty() && joined[0] == '/';
  std::string out;
  out.reserve(joined.size());
  if (rooted) out.push_back('/');
  AppendCleaned(out, joined, rooted);
  if (out.empty()) out.push_back('.');
  return out;
}

std::string CleanUrlPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('/');
  AppendCleaned(out, path, true);
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

}  // namespace base
