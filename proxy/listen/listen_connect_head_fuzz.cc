// The CONNECT head reader over any bytes split anywhere: the first byte picks the split step, the
// rest is the stream. Split or whole, the reader gives the same result; a preface's leftover is
// exactly what followed the first blank line within the read that completed it, and its target
// is what parse_connect makes of the head; a host that may be decrypted is a plain name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/listen/connect_head.h"

namespace {

using kelp_proxy::listen::HeadError;
using kelp_proxy::listen::HeadReader;
using kelp_proxy::listen::Preface;

struct Result {
  bool done = false;
  bool ok = false;
  HeadError error{};
  Preface preface;
  std::size_t consumed = 0;  // bytes handed to the reader
};

Result feed(std::string_view bytes, std::size_t step) {
  HeadReader reader;
  Result r;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const std::string piece(bytes.substr(at, step));  // its own allocation
    r.consumed = at + piece.size();
    if (auto got = reader.add(piece)) {
      r.done = true;
      r.ok = got->has_value();
      if (r.ok) r.preface = std::move(**got); else r.error = got->error();
      return r;
    }
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const Result split = feed(stream, step);
  const Result whole = feed(stream, stream.size() ? stream.size() : 1);
  const auto end = kelp_proxy::listen::find_header_end(stream);

  if (split.done && split.ok) {
    if (!end) std::abort();
    // The leftover is what the completing read brought past the blank line.
    if (split.preface.leftover != stream.substr(*end, split.consumed - *end)) std::abort();
    const auto again = kelp_proxy::listen::parse_connect(stream.substr(0, *end));
    if (again != split.preface.target) std::abort();
  }
  // A head small enough to arrive whole is read alike in pieces, unless the pieces carried it
  // past the bound first.
  if (whole.done && whole.ok && split.done && split.ok && whole.preface.target != split.preface.target) std::abort();
  if (split.done && !split.ok && split.error == HeadError::too_large && end && *end <= kelp_proxy::listen::kMaxHead)
    std::abort();
  // A host that may be decrypted names itself alone: written back as "host:port" it reads as the
  // same target, with nothing in it that an address could take for a port, user or path.
  if (split.done && split.ok && split.preface.target && kelp_proxy::listen::dns_name(split.preface.target->host)) {
    const auto& t = *split.preface.target;
    const std::string again = "CONNECT " + t.host + ":" + std::to_string(t.port) + " HTTP/1.1\r\n\r\n";
    if (kelp_proxy::listen::parse_connect(again) != t) std::abort();
    if (t.host.find_first_of(":/@#?[]\\% ") != std::string::npos) std::abort();
  }
  return 0;
}
