#pragma once
// A JSON text read once into a flat list of its values (byte ranges, member-name ranges, subtree
// sizes), with nothing copied: what redacting a request body needs to follow the body's structure
// while copying its bytes. The reader accepts exactly what the document parser accepts where it
// is sure of it; the rare texts it is not sure of (an escaped surrogate pair, an exponent of many
// digits, an object that names a member twice, which the parser reads with one of them) are
// answered `unsure`, for the caller to hand to the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelp_engine {

enum class TapeTok : std::uint8_t { string, number, literal, array, object };

struct TapeNode {
  std::uint32_t start = 0, end = 0;          // the value's bytes (a string with its quotes)
  std::uint32_t key_start = 0, key_end = 0;  // its member name with the quotes, inside an object
  std::uint32_t next = 0;                    // the index just after this node's subtree
  std::uint32_t count = 0;                   // elements or members
  TapeTok tok = TapeTok::literal;
  bool escaped = false;      // a string with a backslash in it
  bool key_escaped = false;  // likewise its member name
  // A string whose escapes are all as json_escape writes them (text/json.h), so that writing
  // what it holds gives it back byte for byte; likewise its member name.
  bool as_written = true;
  bool key_as_written = true;
};

enum class TapeRead : std::uint8_t {
  ok,
  invalid,  // not JSON text: the parser refuses it too
  unsure,   // the parser may read it otherwise: let it
};

class JsonTape {
 public:
  // Reads `text`, which must outlive the tape's use; the nodes of an earlier read are dropped,
  // their room kept.
  TapeRead read(std::string_view text);
  // Whether the last read was of these very bytes (the same place and length, not merely the same
  // text) and took them whole: a reader of `text` may then walk this tape instead of reading again.
  bool holds(std::string_view text) const {
    return whole_ && text.data() == text_.data() && text.size() == text_.size();
  }
  // How many texts every tape has read so far, JSON text inside strings among them: what shows a
  // road reading its bodies once.
  static std::uint64_t reads();

  // The same text read again from another place (a copy of it kept longer): the nodes view it.
  void rebase(std::string_view same_text) { text_ = same_text; }

  const TapeNode& operator[](std::size_t i) const { return nodes_[i]; }
  std::size_t size() const { return nodes_.size(); }
  std::string_view text() const { return text_; }
  std::string_view bytes(std::uint32_t from, std::uint32_t to) const { return text_.substr(from, to - from); }

 private:
  TapeRead read_nodes(std::string_view text);

  std::string_view text_;
  bool whole_ = false;
  std::vector<TapeNode> nodes_;
  std::vector<std::uint32_t> open_;  // the containers not closed yet
  std::vector<std::string_view> keys_;
  std::string key_text_;
};

// The inside of a string literal (without its quotes) unescaped, appended to `out`; false where an
// escape cannot be read or names half of a surrogate pair alone. The tape's strings always read.
bool json_unescape(std::string_view inside, std::string& out);

}  // namespace kelp_engine
