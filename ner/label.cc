#include "ner/label.h"

namespace kelp_ner::model {

Label parse_label(std::string_view text) {
  std::string_view prefix = "I";
  std::string_view entity = text;
  const std::size_t sep = text.find_first_of("-_");
  if (sep == 1) {
    prefix = text.substr(0, 1);
    entity = text.substr(2);
  }
  std::string upper(entity);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  Label l;
  if (upper == "PER" || upper == "PERSON") l.kind = kelp_engine::kinds::person();
  else if (upper == "ORG" || upper == "ORGANIZATION" || upper == "ORGANISATION") l.kind = kelp_engine::kinds::org();
  else if (upper == "LOC" || upper == "GPE" || upper == "LOCATION") l.kind = kelp_engine::kinds::location();
  l.begins = prefix == "B" || prefix == "S" || prefix == "U";
  return l;
}

const std::shared_ptr<const std::string>& label_text(const kelp_engine::EntityKind& kind) {
  static const auto person = std::make_shared<const std::string>(kelp_engine::kinds::person().str());
  static const auto org = std::make_shared<const std::string>(kelp_engine::kinds::org().str());
  static const auto location = std::make_shared<const std::string>(kelp_engine::kinds::location().str());
  if (kind == kelp_engine::kinds::person()) return person;
  if (kind == kelp_engine::kinds::org()) return org;
  return location;
}

}  // namespace kelp_ner::model
