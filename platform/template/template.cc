#include "platform/template/template.h"

#include <algorithm>
#include <utility>

#include "platform/template/parse.h"
#include "platform/template/program.h"

namespace tmpl {

Set::Set() = default;

Set Set::Unusable(std::string cause) {
  Set set;
  set.cause_ = std::move(cause);
  return set;
}

Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

base::Error Set::Render(std::string& out, std::string_view name, const Value& data) const {
  if (program_ == nullptr) {
    std::string message = "template: \"" + std::string(name) + "\" is undefined";
    if (!cause_.empty()) message.append(": ").append(cause_);
    return base::Error(std::move(message));
  }
  auto it = program_->entries.find(name);
  if (it == program_->entries.end()) {
    return base::Error("template: no template \"" + std::string(name) + "\" in the set");
  }
  if (it->second.error) return detail::Unescapable(name, it->second.error);
  return detail::Execute(*program_, it->second.copy, out, data);
}

bool Set::Has(std::string_view name) const {
  return program_ != nullptr && program_->entries.find(name) != program_->entries.end();
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  if (program_ == nullptr) return names;
  for (const auto& [name, entry] : program_->entries) names.push_back(name);
  return names;
}

std::vector<Failure> Set::Failures() const {
  std::vector<Failure> failures;
  if (program_ == nullptr) return failures;
  for (const auto& [name, entry] : program_->entries) {
    if (entry.error) failures.push_back({name, entry.error.message()});
  }
  return failures;
}

Builder::Builder() : program_(std::make_unique<detail::Program>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

std::vector<Definition> Builder::Definitions() const {
  std::vector<Definition> out;
  if (program_ == nullptr) return out;
  for (const auto& tree : program_->trees) out.push_back({tree->name, tree->file});
  std::sort(out.begin(), out.end(),
            [](const Definition& a, const Definition& b) { return a.name < b.name; });
  return out;
}

base::Error Builder::Add(std::string_view name, std::string_view text, std::string_view file) {
  if (program_ == nullptr) program_ = std::make_unique<detail::Program>();
  auto [trees, err] = detail::ParseFile(name, text, file);
  if (err) return err;
  auto& set = program_->trees;
  for (auto& tree : trees) {
    auto it = set.begin();
    while (it != set.end() && (*it)->name != tree->name) ++it;
    if (it == set.end()) {
      set.push_back(std::move(tree));
    } else if (!tree->Empty()) {
      *it = std::move(tree);  // a later non-empty definition wins
    }
  }
  return {};
}

base::Result<Set> Builder::Build() && {
  Set set;
  if (program_ == nullptr) program_ = std::make_unique<detail::Program>();
  base::Error err = detail::Compile(*program_);
  set.program_ = std::move(program_);
  return {std::move(set), std::move(err)};
}

}  // namespace tmpl
