#pragma once
// The project's one result type: a value or an error, never an exception across a library line.
#include <tl/expected.hpp>

namespace kelp {
template <class T, class E>
using expected = tl::expected<T, E>;
using tl::make_unexpected;
using tl::unexpected;
}  // namespace kelp
