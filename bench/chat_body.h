#pragma once
// Chat request bodies as agent tools send them, for measuring what one request costs: a system
// prompt, then turns of user, assistant and tool messages whose tool results hold source code,
// logs, tables and JSON. Sensitive values of every kind the default rules find (e-mail
// addresses, phone numbers, cards with a valid check digit, IBANs with valid check digits, US
// social security numbers, API keys, IPs, URLs) are drawn from a pool of about 420 per MiB,
// and most come back in later turns, as they do in a conversation.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelp_bench {

struct ChatBody {
  std::string json;      // an OpenAI Chat Completions request, serialised
  std::size_t distinct;  // sensitive values in the pool (each written at least once)
  std::size_t written;   // sensitive values written, repeats included
};

// A body of about `size` bytes (within a few KiB), the same for the same size and seed.
ChatBody chat_body(std::size_t size, std::uint32_t seed);

}  // namespace kelp_bench
