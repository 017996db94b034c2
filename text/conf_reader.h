#pragma once
// The strict reader behind every configuration file (rules, settings, policy): a YAML text or a
// JSON value is read into records all at once. Unknown and repeated keys are refused, absent keys
// keep their defaults, and the first refusal ends the reading with one located text such as
//   detectors.phone.regions[0]: invalid type: integer `44`, expected a string at line 4 column 7
//
// How to read a record:
//
//   struct Web { bool claude_ai = true; bool chatgpt_com = true; };
//   const conf::Field<Web> kWebFields[] = {
//       {"claude_ai", [](const conf::Value& v, Web& w) { return conf::read_into(conf::read_bool(v), w.claude_ai); }},
//       {"chatgpt_com", [](const conf::Value& v, Web& w) {
//          return conf::read_into(conf::read_bool(v), w.chatgpt_com); }},
//   };
//   conf::Status read_web(const conf::Value& v, Web& out) {   // `out` holds the defaults on entry
//     return conf::read_record<Web>(v, "struct Web", kWebFields, out);
//   }
//   kelp::expected<Web, std::string> web_from_yaml(std::string_view text) {
//     return conf::read_yaml<Web>(text, read_web);      // the text of the refusal on failure
//   }
//
// Nested records are read by a field's reader calling read_record (or any reader) on the value.
// The parts: conf_value.h (a value, refusals), conf_scalars.h (readers of scalars and lists),
// conf_record.h (field tables), conf_yaml.h and conf_json.h (whole documents).
#include "text/conf_json.h"
#include "text/conf_record.h"
#include "text/conf_scalars.h"
#include "text/conf_value.h"
#include "text/conf_yaml.h"
