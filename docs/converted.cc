#include "docs/converted.h"

#include <boost/json/object.hpp>

namespace kelp_docs {

boost::json::object to_json(const Converted& c) {
  boost::json::object o;
  o["markdown"] = c.markdown;
  o["pages"] = c.pages;
  o["scanned_pages"] = c.scanned_pages;
  o["images_dropped"] = c.images_dropped;
  o["unreadable_pages"] = c.unreadable_pages;
  return o;
}

}  // namespace kelp_docs
