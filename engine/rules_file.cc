#include "engine/rules_file.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "text/conf_reader.h"
#include "text/escape.h"
#include "text/json.h"

namespace kelp_engine {

namespace conf = kelp_text::conf;
namespace json = kelp_text::json;

std::vector<std::string> default_allowlist() {
  return {"noreply@anthropic.com", "Claude", "Claude Code", "Anthropic", "OpenAI", "ChatGPT", "GitHub"};
}

std::string shortest_float(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// ---- writing: JSON value ----

namespace {

boost::json::array string_array(const std::vector<std::string>& v) {
  boost::json::array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

boost::json::object setting_object(bool enabled) {
  boost::json::object o;
  o["enabled"] = enabled;
  return o;
}

}  // namespace

boost::json::value detectors_to_json(const Detectors& d) {
  boost::json::object o;
  o["email"] = setting_object(d.email.enabled);
  {
    auto s = setting_object(d.phone.enabled);
    s["regions"] = string_array(d.phone.options.regions);
    o["phone"] = std::move(s);
  }
  o["card"] = setting_object(d.card.enabled);
  o["iban"] = setting_object(d.iban.enabled);
  o["secret"] = setting_object(d.secret.enabled);
  {
    auto s = setting_object(d.ip.enabled);
    s["include_private"] = d.ip.options.include_private;
    o["ip"] = std::move(s);
  }
  o["url"] = setting_object(d.url.enabled);
  {
    auto s = setting_object(d.natid.enabled);
    s["locales"] = string_array(d.natid.options.locales);
    o["natid"] = std::move(s);
  }
  {
    auto s = setting_object(d.ner.enabled);
    const float t = d.ner.options.threshold;
    if (std::isfinite(t)) {
      s["threshold"] = static_cast<double>(t);
    } else {
      s["threshold"] = nullptr;
    }
    s["kinds"] = string_array(d.ner.options.kinds);
    o["ner"] = std::move(s);
  }
  return o;
}

boost::json::value rules_to_json(const RulesFile& r) {
  boost::json::object o;
  o["version"] = r.version;
  o["detectors"] = detectors_to_json(r.detectors);
  boost::json::array dict;
  for (const auto& e : r.dictionary) {
    boost::json::object x;
    x["term"] = e.term;
    x["type"] = e.kind;
    x["match_case"] = e.match_case;
    dict.emplace_back(std::move(x));
  }
  o["dictionary"] = std::move(dict);
  boost::json::array rx;
  for (const auto& e : r.regex) {
    boost::json::object x;
    x["name"] = e.name;
    x["type"] = e.kind;
    x["pattern"] = e.pattern;
    rx.emplace_back(std::move(x));
  }
  o["regex"] = std::move(rx);
  o["allowlist"] = string_array(r.allowlist);
  return o;
}

void write_rules_json(const RulesFile& rules, std::string& out) { json::write(rules_to_json(rules), out); }

// ---- writing: YAML ----

namespace {

bool plain_safe(std::string_view s) {
  if (s.empty()) return false;
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (!((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z'))) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  // Words that a reader would take as a boolean or a null.
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const char* w : {"true", "false", "null", "yes", "no", "on", "off", "y", "n"})
    if (lower == w) return false;
  return true;
}

void yaml_string(std::string_view s, std::string& out) {
  if (plain_safe(s)) {
    out += s;
    return;
  }
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    char buf[12];
    if (kelp_text::append_short_escape(c, out)) continue;
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      continue;
    }
    // C1 controls, the line and paragraph separators and the byte-order mark: escaped, since a
    // reader may take them as breaks or drop them.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
      continue;
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\L" : "\\P";
      i += 2;
      continue;
    }
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
        static_cast<unsigned char>(s[i + 2]) == 0xBF) {
      out += "\\uFEFF";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

void yaml_list(const std::vector<std::string>& v, std::string_view indent, std::string& out) {
  if (v.empty()) {
    out += " []\n";
    return;
  }
  out.push_back('\n');
  for (const auto& s : v) {
    out += indent;
    out += "- ";
    yaml_string(s, out);
    out.push_back('\n');
  }
}

void yaml_bool(bool b, std::string& out) { out += b ? "true\n" : "false\n"; }

void yaml_setting_head(std::string_view key, bool enabled, std::string& out) {
  out += "  ";
  out += key;
  out += ":\n    enabled: ";
  yaml_bool(enabled, out);
}

}  // namespace

std::string rules_to_yaml(const RulesFile& r) {
  std::string out;
  out += "version: " + std::to_string(r.version) + "\n";
  out += "detectors:\n";
  const Detectors& d = r.detectors;
  yaml_setting_head("email", d.email.enabled, out);
  yaml_setting_head("phone", d.phone.enabled, out);
  out += "    regions:";
  yaml_list(d.phone.options.regions, "    ", out);
  yaml_setting_head("card", d.card.enabled, out);
  yaml_setting_head("iban", d.iban.enabled, out);
  yaml_setting_head("secret", d.secret.enabled, out);
  yaml_setting_head("ip", d.ip.enabled, out);
  out += "    include_private: ";
  yaml_bool(d.ip.options.include_private, out);
  yaml_setting_head("url", d.url.enabled, out);
  yaml_setting_head("natid", d.natid.enabled, out);
  out += "    locales:";
  yaml_list(d.natid.options.locales, "    ", out);
  yaml_setting_head("ner", d.ner.enabled, out);
  out += "    threshold: ";
  const float t = d.ner.options.threshold;
  out += std::isnan(t) ? ".nan" : std::isinf(t) ? (t > 0 ? ".inf" : "-.inf") : shortest_float(t);
  out += "\n    kinds:";
  yaml_list(d.ner.options.kinds, "    ", out);

  out += "dictionary:";
  if (r.dictionary.empty()) out += " []";
  out += "\n";
  for (const auto& e : r.dictionary) {
    out += "- term: ";
    yaml_string(e.term, out);
    out += "\n  type: ";
    yaml_string(e.kind, out);
    out += "\n  match_case: ";
    yaml_bool(e.match_case, out);
  }
  out += "regex:";
  if (r.regex.empty()) out += " []";
  out += "\n";
  for (const auto& e : r.regex) {
    out += "- name: ";
    yaml_string(e.name, out);
    out += "\n  type: ";
    yaml_string(e.kind, out);
    out += "\n  pattern: ";
    yaml_string(e.pattern, out);
    out += "\n";
  }
  out += "allowlist:";
  yaml_list(r.allowlist, "", out);
  return out;
}

// ---- reading ----

namespace {

using conf::Field;
using conf::read_into;
using conf::Status;
using conf::Value;

constexpr std::string_view kSettingExpecting = "true, false, \"on\", \"off\" or a map with `enabled` and options";

template <class T>
struct OptionFields {
  static std::span<const Field<Setting<T>>> get() { return {}; }
};

template <>
struct OptionFields<PhoneOptions> {
  static std::span<const Field<Setting<PhoneOptions>>> get() {
    static const Field<Setting<PhoneOptions>> f[] = {
        {"regions", [](const Value& v, Setting<PhoneOptions>& s) {
           return read_into(conf::read_string_list(v), s.options.regions);
         }, false, {}, true},
    };
    return f;
  }
};

template <>
struct OptionFields<IpOptions> {
  static std::span<const Field<Setting<IpOptions>>> get() {
    static const Field<Setting<IpOptions>> f[] = {
        {"include_private", [](const Value& v, Setting<IpOptions>& s) {
           return read_into(conf::read_bool(v), s.options.include_private);
         }, false, {}, true},
    };
    return f;
  }
};

template <>
struct OptionFields<NatIdOptions> {
  static std::span<const Field<Setting<NatIdOptions>>> get() {
    static const Field<Setting<NatIdOptions>> f[] = {
        {"locales", [](const Value& v, Setting<NatIdOptions>& s) {
           return read_into(conf::read_string_list(v), s.options.locales);
         }, false, {}, true},
    };
    return f;
  }
};

template <>
struct OptionFields<NerOptions> {
  static std::span<const Field<Setting<NerOptions>>> get() {
    static const Field<Setting<NerOptions>> f[] = {
        {"threshold", [](const Value& v, Setting<NerOptions>& s) {
           return read_into(conf::read_f32(v), s.options.threshold);
         }, false, {}, true},
        {"kinds", [](const Value& v, Setting<NerOptions>& s) {
           return read_into(conf::read_string_list(v), s.options.kinds);
         }, false, {}, true},
    };
    return f;
  }
};

// A setting: a boolean, one of the six words, or a map of `enabled` (default true) with the
// options beside it; keys that are neither are skipped.
template <class T>
Status read_setting(const Value& v, Setting<T>& out) {
  if (auto s = v.open(); !s) return s;
  const conf::Kind k = v.kind();
  const bool tagged = !v.tag().empty() && v.found() == "enum";
  if (!tagged && k == conf::Kind::boolean) {
    auto b = conf::read_bool(v);
    if (!b) return kelp::make_unexpected(std::move(b.error()));
    out = Setting<T>{*b, T{}};
    return {};
  }
  if (!tagged && k == conf::Kind::string) {
    const std::string_view t = v.text();
    if (t == "on" || t == "yes" || t == "true") {
      out = Setting<T>{true, T{}};
    } else if (t == "off" || t == "no" || t == "false") {
      out = Setting<T>{false, T{}};
    } else {
      return kelp::make_unexpected(v.invalid_value(kSettingExpecting));
    }
    return {};
  }
  if (tagged || k != conf::Kind::map) {
    return kelp::make_unexpected(v.invalid_type(kSettingExpecting));
  }
  static const auto fields = [] {
    std::vector<Field<Setting<T>>> f;
    f.push_back({"enabled", [](const Value& x, Setting<T>& s) { return read_into(conf::read_bool(x), s.enabled); }});
    for (const auto& o : OptionFields<T>::get()) f.push_back(o);
    return f;
  }();
  Setting<T> s{true, T{}};
  conf::RecordOptions opts;
  opts.ignore_unknown = true;
  if (auto r = conf::read_record<Setting<T>>(v, "struct Full", fields, s, opts); !r) return r;
  out = std::move(s);
  return {};
}

template <class T, Setting<T> Detectors::*member>
Status detector_field(const Value& v, Detectors& d) {
  return read_setting(v, d.*member);
}

const Field<Detectors> kDetectorFields[] = {
    {"email", detector_field<NoOptions, &Detectors::email>},
    {"phone", detector_field<PhoneOptions, &Detectors::phone>},
    {"card", detector_field<NoOptions, &Detectors::card>},
    {"iban", detector_field<NoOptions, &Detectors::iban>},
    {"secret", detector_field<NoOptions, &Detectors::secret>},
    {"ip", detector_field<IpOptions, &Detectors::ip>},
    {"url", detector_field<NoOptions, &Detectors::url>},
    {"natid", detector_field<NatIdOptions, &Detectors::natid>},
    {"ner", detector_field<NerOptions, &Detectors::ner>},
};

const Field<DictionaryEntry> kEntryFields[] = {
    {"term", [](const Value& v, DictionaryEntry& e) { return read_into(conf::read_text(v), e.term); }, true},
    {"type", [](const Value& v, DictionaryEntry& e) { return read_into(conf::read_text(v), e.kind); }, true},
    {"match_case", [](const Value& v, DictionaryEntry& e) { return read_into(conf::read_bool(v), e.match_case); }},
};

const Field<RegexRule> kRuleFields[] = {
    {"name", [](const Value& v, RegexRule& r) { return read_into(conf::read_text(v), r.name); }, true},
    {"type", [](const Value& v, RegexRule& r) { return read_into(conf::read_text(v), r.kind); }, true},
    {"pattern", [](const Value& v, RegexRule& r) { return read_into(conf::read_text(v), r.pattern); }, true},
};

conf::RecordOptions array_form() {
  conf::RecordOptions o;
  o.json_array = true;
  return o;
}

// A list of records; in YAML an empty value is an empty list.
template <class R, std::size_t N>
Status read_records(const Value& v, std::string_view expecting, const Field<R> (&fields)[N], std::vector<R>& out) {
  std::vector<R> list;
  Status s = v.items("a sequence", !v.json(), [&](const Value& item) -> Status {
    R r{};
    if (auto st = conf::read_record<R>(item, expecting, fields, r, array_form()); !st) return st;
    list.push_back(std::move(r));
    return {};
  });
  if (!s) return s;
  out = std::move(list);
  return {};
}

const Field<RulesFile> kRulesFields[] = {
    {"version", [](const Value& v, RulesFile& r) { return read_into(conf::read_u32(v), r.version); }},
    {"detectors", [](const Value& v, RulesFile& r) {
       Detectors d;
       if (auto s = conf::read_record<Detectors>(v, "struct Detectors", kDetectorFields, d, array_form()); !s) return s;
       r.detectors = std::move(d);
       return Status{};
     }},
    {"dictionary", [](const Value& v, RulesFile& r) {
       return read_records(v, "struct DictionaryEntry", kEntryFields, r.dictionary);
     }},
    {"regex", [](const Value& v, RulesFile& r) { return read_records(v, "struct RegexRule", kRuleFields, r.regex); }},
    {"allowlist", [](const Value& v, RulesFile& r) { return read_into(conf::read_text_list(v), r.allowlist); }},
};

Status read_rules(const Value& v, RulesFile& out) {
  return conf::read_record<RulesFile>(v, "struct RulesFile", kRulesFields, out, array_form());
}

}  // namespace

kelp::expected<RulesFile, std::string> rules_from_yaml(std::string_view text) {
  return conf::read_yaml<RulesFile>(text, read_rules);
}

kelp::expected<RulesFile, std::string> rules_from_json(const boost::json::value& value) {
  return conf::read_json_value<RulesFile>(value, read_rules);
}

}  // namespace kelp_engine
