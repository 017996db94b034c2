#include "docs/handler.h"

#include <boost/json/object.hpp>

namespace kelp_docs::handler {

std::string_view group_name(Group g) {
  switch (g) {
    case Group::Documents: return "documents";
    case Group::Spreadsheets: return "spreadsheets";
    case Group::TextAndData: return "text_and_data";
    case Group::Code: return "code";
  }
  return {};
}

boost::json::object to_json(const Status& s) {
  boost::json::object o;
  switch (s.state) {
    case Status::State::Ready: o["state"] = "ready"; break;
    case Status::State::NeedsInstall:
      o["state"] = "needs_install";
      o["component"] = s.detail;
      break;
    case Status::State::Unavailable:
      o["state"] = "unavailable";
      o["reason"] = s.detail;
      break;
  }
  return o;
}

}  // namespace kelp_docs::handler
