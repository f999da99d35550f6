// Finding, reading and parsing the site's template files.
#include "internal/server/templates.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "internal/server/server.h"
#include "platform/base/fd.h"
#include "platform/base/path.h"

namespace server {

tmpl::Set templates;

namespace {

// The entry names of `dir` in byte order; false when it cannot be read.
bool listDir(const std::string& dir, std::vector<std::string>& names) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return false;
  errno = 0;
  while (dirent* e = readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return false;
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  return true;
}

base::Error fileError(const char* op, const std::string& path) {
  std::string message = op;
  message.append(" ").append(path).append(": ").append(std::strerror(errno));
  return base::Error(std::move(message));
}

base::Result<std::string> readFile(const std::string& path) {
  base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {{}, fileError("open", path)};
  std::string text;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n == 0) return {std::move(text), {}};
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, fileError("read", path)};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  return base::JoinFilePath(dir, name);
}

TemplateLoad loadTemplatesFrom(std::span<const std::string_view> dirs) {
  TemplateLoad load;
  std::vector<std::string>& allFiles = load.files;
  for (std::string_view dir : dirs) {
    std::vector<std::string> names;
    if (!listDir(std::string(dir), names)) continue;
    for (const std::string& name : names) {
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".html") != 0) continue;
      std::string path = joinPath(dir, name);
      std::fputs("Template found:  ", stdout);
      std::fwrite(path.data(), 1, path.size(), stdout);
      std::fputc('\n', stdout);
      allFiles.push_back(std::move(path));
    }
  }
  std::fflush(stdout);
  if (allFiles.empty()) {
    std::string message = "no template file found in";
    for (std::size_t i = 0; i < dirs.size(); ++i)
      message.append(i == 0 ? " " : ", ").append(dirs[i]);
    load.errors.push_back(std::move(message));
  }
  // Every file is read and parsed, so that all their errors are known; any
  // one of them leaves no usable set.
  tmpl::Builder builder;
  for (const std::string& path : allFiles) {
    auto [text, err] = readFile(path);
    if (!err) err = builder.Add(baseName(path), text, path);
    if (err) load.errors.push_back(err.message());
  }
  load.defined = builder.Definitions();
  if (!load.errors.empty()) {
    load.set = tmpl::Set::Unusable(load.errors.front());
    return load;
  }
  auto [set, err] = std::move(builder).Build();
  if (err) {
    // A template that cannot be escaped spoils only the templates that reach
    // it; the set serves the rest. Several may share one cause.
    for (const tmpl::Failure& f : set.Failures()) {
      if (std::find(load.errors.begin(), load.errors.end(), f.error) == load.errors.end()) {
        load.errors.push_back(f.error);
      }
    }
  }
  load.set = std::move(set);
  return load;
}

tmpl::Set getTemplatesFrom(std::span<const std::string_view> dirs) {
  return loadTemplatesFrom(dirs).set;
}

tmpl::Set getTemplates() { return getTemplatesFrom(templateDirs); }

void LoadTemplates() { templates = getTemplates(); }

base::Error executeTemplate(std::string& wr, std::string_view name, const tmpl::Value& data) {
  return templates.Render(wr, name, data);
}

}  // namespace server
