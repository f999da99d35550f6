#include <algorithm>

#include "platform/http/ascii.h"
#include "platform/http/http.h"

namespace http {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [name](const auto& field) { return EqualFold(field.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  std::erase_if(fields_, [name](const auto& field) { return EqualFold(field.first, name); });
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Clear() { fields_.clear(); }

}  // namespace http
