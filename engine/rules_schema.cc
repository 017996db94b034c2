#include "engine/rules_schema.h"

#include <boost/json.hpp>
#include <string>

#include "engine/rules_file.h"

namespace kelp_engine {

namespace bj = boost::json;

namespace {

constexpr const char* kSettingText =
    "One detector: on or off, and its options. In YAML it can be just `true`,\n`false`, `on` or `off`.";

bj::object text_form() { return {{"type", "string"}}; }
bj::object flag_form() { return {{"type", "boolean"}}; }
bj::object list_of(bj::value item) { return {{"type", "array"}, {"items", std::move(item)}}; }

// A definition emitted once under "$defs" and referenced wherever it is used.
class Defs {
 public:
  bj::object ref(const std::string& name, bj::object (*build)(Defs&)) {
    if (!defs_.contains(name)) {
      defs_[name] = nullptr;  // keeps the order of first use
      defs_[name] = build(*this);
    }
    return {{"$ref", "#/$defs/" + name}};
  }
  bj::object take() { return std::move(defs_); }

 private:
  bj::object defs_;
};

bj::object with(bj::object form, const char* description, const bj::value* def = nullptr) {
  form["description"] = description;
  if (def) form["default"] = *def;
  return form;
}

struct OptionProperty {
  const char* name;
  bj::object form;
  const char* description;
};

// A Setting definition: `enabled` (required, no default) and the option record's properties.
bj::object setting(const std::vector<OptionProperty>& options, const bj::object& defaults) {
  bj::object props;
  props["enabled"] = with(flag_form(), "Whether the detector runs.");
  for (const OptionProperty& o : options) props[o.name] = with(o.form, o.description, &defaults.at(o.name));
  return {{"type", "object"}, {"required", bj::array{"enabled"}}, {"properties", std::move(props)},
          {"description", kSettingText}};
}

const bj::object& default_detectors() {
  static const bj::object d = detectors_to_json(Detectors{}).as_object();
  return d;
}

bj::object setting_no_options(Defs&) { return setting({}, default_detectors().at("email").as_object()); }
bj::object setting_phone(Defs&) {
  return setting({{"regions", list_of(text_form()),
                   "Countries whose national formats are recognised (ISO 3166 codes).\nNumbers written with a leading "
                   "`+` or `00` are recognised for every country."}},
                 default_detectors().at("phone").as_object());
}
bj::object setting_ip(Defs&) {
  return setting({{"include_private", flag_form(),
                   "Also redact private-range addresses such as 192.168.x.x. Loopback and\nunspecified addresses are "
                   "never redacted."}},
                 default_detectors().at("ip").as_object());
}
bj::object setting_natid(Defs&) {
  return setting({{"locales", list_of(text_form()),
                   "Supported: US (Social Security number, with dashes), GB (National\nInsurance number), DE (tax ID), "
                   "FR (NIR), ES (DNI and NIE), IT (codice\nfiscale), NL (BSN), PL (PESEL) and RO (CNP)."}},
                 default_detectors().at("natid").as_object());
}
bj::object setting_ner(Defs&) {
  return setting({{"threshold", {{"type", "number"}, {"format", "float"}},
                   "Minimum confidence, from 0 to 1. Higher means fewer false alarms and\nmore missed names."},
                  {"kinds", list_of(text_form()), "Which of PERSON, ORG and LOCATION to redact."}},
                 default_detectors().at("ner").as_object());
}

bj::object detectors_def(Defs& defs) {
  struct Row {
    const char* key;
    const char* def;
    bj::object (*build)(Defs&);
    const char* description;
  };
  const Row rows[] = {
      {"email", "Setting_NoOptions", setting_no_options, "Email addresses."},
      {"phone", "Setting_PhoneOptions", setting_phone, "Phone numbers. Needs the `phone` feature."},
      {"card", "Setting_NoOptions", setting_no_options, "Payment card numbers from known issuers that pass the Luhn check."},
      {"iban", "Setting_NoOptions", setting_no_options, "IBANs with a valid checksum."},
      {"secret", "Setting_NoOptions", setting_no_options, "API keys and tokens with a recognisable prefix or shape."},
      {"ip", "Setting_IpOptions", setting_ip, "IPv4 and IPv6 addresses."},
      {"url", "Setting_NoOptions", setting_no_options, "URLs."},
      {"natid", "Setting_NatIdOptions", setting_natid, "National ID numbers of the configured countries."},
      {"ner", "Setting_NerOptions", setting_ner,
       "Names of people, organisations and places, found by a local model\nthat is downloaded on first use."},
  };
  bj::object props;
  for (const Row& r : rows) props[r.key] = with(defs.ref(r.def, r.build), r.description, &default_detectors().at(r.key));
  return {{"type", "object"},
          {"additionalProperties", false},
          {"description",
           "Built-in detectors. Each accepts `true`/`false`, `on`/`off`, or a map with\n`enabled` and its options."},
          {"properties", std::move(props)}};
}

bj::object dictionary_entry_def(Defs&) {
  const bj::value no = false;
  bj::object props;
  props["term"] = with(text_form(), "The text to find. It matches only as a whole word.");
  props["type"] = with(text_form(), "The placeholder kind, such as `CLIENT`. Written `type` in YAML.");
  props["match_case"] = with(flag_form(), "Match the term's case exactly. Off by default.", &no);
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", bj::array{"term", "type"}},
          {"description", "A fixed term to redact."},
          {"properties", std::move(props)}};
}

bj::object regex_rule_def(Defs&) {
  bj::object props;
  props["name"] = with(text_form(), "A name for the rule, reported as [`Source::Regex`](engine/kind.h).");
  props["type"] = with(text_form(), "The placeholder kind. Written `type` in YAML.");
  props["pattern"] = with(text_form(),
                          "A regular expression in the [PCRE2 "
                          "syntax](https://www.pcre.org/current/doc/html/pcre2pattern.html), with Unicode classes.");
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", bj::array{"name", "type", "pattern"}},
          {"description", "A pattern to redact."},
          {"properties", std::move(props)}};
}

}  // namespace

bj::value rules_schema() {
  const bj::object defaults = rules_to_json(RulesFile{}).as_object();
  Defs defs;
  bj::object props;
  props["version"] = with({{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}},
                          "The format version. Only `1` exists.", &defaults.at("version"));
  props["detectors"] = with(defs.ref("Detectors", detectors_def), "Which built-in detectors run, and their options.",
                            &defaults.at("detectors"));
  props["dictionary"] = with(list_of(defs.ref("DictionaryEntry", dictionary_entry_def)),
                             "Fixed terms to redact, such as client or project names.", &defaults.at("dictionary"));
  props["regex"] = with(list_of(defs.ref("RegexRule", regex_rule_def)), "Patterns to redact, each with its own kind.",
                        &defaults.at("regex"));
  props["allowlist"] = with(list_of(text_form()),
                            "Values that are never redacted. An entry with `@` and no local part\n(`@example.com`) or "
                            "a bare domain (`example.com`) allows every email address\nand URL at that domain and its "
                            "subdomains.",
                            &defaults.at("allowlist"));
  return bj::object{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                    {"title", "RulesFile"},
                    {"description", "What gets redacted. Serialised as `rules.yaml`."},
                    {"type", "object"},
                    {"additionalProperties", false},
                    {"properties", std::move(props)},
                    {"$defs", defs.take()}};
}

}  // namespace kelp_engine
