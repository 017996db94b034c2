#pragma once
// Small readings of JSON request bodies shared by the adapters.
#include <boost/json/fwd.hpp>
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelp_adapters {

// The text naming a conversation: the compact JSON array of the parts present, in order; none
// when no part is present.
std::optional<std::string> hint(std::span<const boost::json::value* const> parts);
std::optional<std::string> hint(std::initializer_list<const boost::json::value*> parts);

// Objects at any depth for which `test` holds (a matching object inside a matching one counts
// twice).
std::uint64_t count_where(const boost::json::value& value,
                          const std::function<bool(const boost::json::object&)>& test);
// Objects whose "type" is a string equal to one of `types`.
std::uint64_t count_types(const boost::json::value& value, std::initializer_list<std::string_view> types);
// Whether the object's "type" is a string equal to one of `types`.
bool type_is_one_of(const boost::json::object& o, std::initializer_list<std::string_view> types);

// Typed looks into an object; nullptr / none when the member is missing or of another type.
const boost::json::value* member(const boost::json::object& o, std::string_view key);
std::optional<std::string_view> string_member(const boost::json::object& o, std::string_view key);
const boost::json::object* object_member(const boost::json::object& o, std::string_view key);
// The member as an unsigned integer: a non-negative integer only.
std::optional<std::uint64_t> index_member(const boost::json::object& o, std::string_view key);

// A fixed set of member names, searched without allocating.
template <std::size_t N>
class NameSet {
 public:
  constexpr explicit NameSet(const std::array<std::string_view, N>& names) : names_(names) {
    std::sort(names_.begin(), names_.end());
  }
  constexpr bool contains(std::string_view name) const {
    return std::binary_search(names_.begin(), names_.end(), name);
  }
  // The names in sorted order.
  constexpr std::span<const std::string_view> names() const { return names_; }

 private:
  std::array<std::string_view, N> names_;
};

}  // namespace kelp_adapters
