#pragma once
// Pieces the proxy's JSON forms share: an optional value as the value or null, a map of counts
// as an object. For .cc files (it brings in Boost.JSON).
#include <boost/json.hpp>
#include <optional>

namespace kelp_proxy::json_values {

template <class T>
boost::json::value or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return boost::json::value(*v);
}

// Keys in the map's order.
template <class Map>
boost::json::object counts(const Map& m) {
  boost::json::object o;
  for (const auto& [key, n] : m) o.emplace(key, n);
  return o;
}

}  // namespace kelp_proxy::json_values
