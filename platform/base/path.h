// Lexical path cleaning: "." and empty segments go, ".." removes the segment
// before it. Nothing here touches the file system. Two callers need two sets
// of rules, so each set has its own name.
#ifndef PLATFORM_BASE_PATH_H_
#define PLATFORM_BASE_PATH_H_

#include <string>
#include <string_view>

namespace base {

// `name` joined under `dir` with one '/' and cleaned as a file path: the
// result is rooted only when the joined path starts with '/', ".." above the
// root is dropped, a relative path keeps its leading ".." segments, a trailing
// slash is dropped, and an empty result is ".".
//   JoinFilePath("templates/", "../x.html") == "x.html"
std::string JoinFilePath(std::string_view dir, std::string_view name);

// `path` cleaned as the path of a URL: always rooted (a missing leading '/'
// is added), ".." above the root is dropped, and a trailing slash is kept
// unless the result is the root itself.
//   CleanUrlPath("a//b/../c/") == "/a/c/"
std::string CleanUrlPath(std::string_view path);

}  // namespace base

#endif  // PLATFORM_BASE_PATH_H_
