#include "platform/postgres/passfile.h"

#include <sys/stat.h>

#include <fstream>

namespace postgres {
namespace {

// Matches one ':'-ended field of a password file line against `want`;
// the rest of the line after it, or nothing.
std::optional<std::string_view> MatchField(std::string_view line, std::string_view want) {
  if (line.starts_with("*:")) return line.substr(2);
  std::size_t i = 0;
  std::size_t w = 0;
  while (i < line.size()) {
    bool escaped = false;
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      escaped = true;
    }
    if (line[i] == ':' && !escaped) {
      if (w == want.size()) return line.substr(i + 1);
      return std::nullopt;
    }
    if (w == want.size() || line[i] != want[w]) return std::nullopt;
    ++i;
    ++w;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PasswordFromFile(const std::string& path, std::string_view host,
                                            std::string_view port, std::string_view dbname,
                                            std::string_view user) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A file others may read is not trusted with passwords; libpq skips it too.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::nullopt;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    std::optional<std::string_view> rest = line;
    for (const std::string_view want : {host, port, dbname, user}) {
      rest = MatchField(*rest, want);
      if (!rest) break;
    }
    if (!rest) continue;
    std::string password;
    for (std::size_t i = 0; i < rest->size() && (*rest)[i] != ':'; ++i) {
      if ((*rest)[i] == '\\' && i + 1 < rest->size()) ++i;
      password.push_back((*rest)[i]);
    }
    return password;
  }
  return std::nullopt;
}

}  // namespace postgres
