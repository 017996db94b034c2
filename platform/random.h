#pragma once
// The system random source (getentropy): keys, nonces, tokens and tickets.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelp_platform {

// Fills `out` with random bytes; false when the system source cannot deliver.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out);

}  // namespace kelp_platform
