#pragma once
// A walk over a JSON document in which a key policy decides, member by member, which parts of
// each object carry what a person wrote (message texts, tool arguments) and which must pass
// untouched (identifiers, model names). The visitor gets every string the walk reaches, and the
// member names of the user's own data (tool inputs, maps whose names the user chose), which are
// the user's text as much as the values are.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/error.h"
#include "platform/expected.h"

namespace kelp_engine {

// What a policy says about one object member.
enum class KeyAction : std::uint8_t {
  skip,      // not visited
  walk,      // walked under the same policy
  walk_all,  // the user's own data: every string and every member name inside is visited
  json,      // a string is handed over as JSON text (StrKind::json); anything else is walk_all
  map,       // an object whose member names the user chose (variables, attributes): each member
             // is walked under the same policy whatever its name, and the names are visited
};

// What the visitor is told about a string.
enum class StrKind : std::uint8_t {
  text,  // an ordinary string
  json,  // a member the policy marked as JSON text; the text may be a JSON document itself
  name,  // a member name inside the user's own data; the visitor may rename the member
  number,  // a number inside the user's own data, as its text ("4111111111111111"); a visitor
           // that changes the text turns the number into a string holding the new text
};

class KeyPolicy {
 public:
  virtual ~KeyPolicy() = default;
  // `object` holds the member (a policy may look at its siblings, e.g. "type"); member names are
  // never visited themselves.
  virtual KeyAction action(const boost::json::object& object, std::string_view key) const = 0;
  // Whether the member names of every object walked under this policy are the user's text.
  virtual bool names_are_data() const { return false; }
  // Whether action() reads `object` at all. When it does not, a walk over a body's bytes (which has
  // no object at hand) gives it an empty one rather than building a copy of the members.
  virtual bool reads_object() const { return true; }
};

// Visits everything.
class WalkAll final : public KeyPolicy {
 public:
  KeyAction action(const boost::json::object&, std::string_view) const override { return KeyAction::walk; }
  bool reads_object() const override { return false; }
};
const KeyPolicy& walk_all();

// Visits everything, member names included: the user's own data (KeyAction::walk_all).
class UserData final : public KeyPolicy {
 public:
  KeyAction action(const boost::json::object&, std::string_view) const override { return KeyAction::walk; }
  bool names_are_data() const override { return true; }
  bool reads_object() const override { return false; }
};
const KeyPolicy& user_data();

// A non-owning reference to a callable, for the visitor.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F&& f) : obj_(const_cast<void*>(static_cast<const void*>(&f))) {  // NOLINT: implicit on purpose
    call_ = [](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); };
  }
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// The visitor gets the string, what it is, and for a member's value the member's name (empty for
// elements, the top level and member names themselves).
using Visitor = FnRef<kelp::expected<void, Error>(boost::json::string&, StrKind, std::string_view)>;

// Visits the strings of `value` in document order. Objects: where their member names are data,
// the names are visited first (members the visitor renames keep their places; two members that
// would end up with one name are as `clash` says); then the policy is asked about every
// member, while the object is unchanged, then the members are handled in order. The first error
// of the visitor ends the walk. No recursion: any depth is safe.
// What becomes of an object whose renamed members would share a name.
enum class NameClash : std::uint8_t {
  fail,  // the walk ends with Error::member_names()
  keep,  // the object keeps every name it had
};
// Whether the numbers of the user's own data (where member names are data, and the members of a
// `map`) are visited as StrKind::number. The numbers of the API's own structure never are.
enum class Numbers : std::uint8_t { skip, visit };
[[nodiscard]] kelp::expected<void, Error> walk(boost::json::value& value, const KeyPolicy& policy, Visitor visit,
                                               NameClash clash = NameClash::fail, Numbers numbers = Numbers::skip);

// Room for the text of any number: a whole double has up to 309 digits.
using NumberBuffer = char[320];
// The text a number of the user's data is scanned as: integers exactly, whole doubles by their
// digits alone, other doubles in their shortest form.
std::string_view number_text(const boost::json::value& number, NumberBuffer& buffer);
// number_text of the JSON number token `token` as the document parser reads it: `token` itself
// where its text provably comes back unchanged (an integer that fits 64 bits, or a decimal
// fraction of at most 15 digits that writes as it is), else the parser's value written into
// `buffer`. Empty when the parser refuses the token.
std::string_view number_token_text(std::string_view token, NumberBuffer& buffer);

// Every string value inside `value` (member names excluded), in walk order, each followed by
// "\n".
std::string json_strings(const boost::json::value& value);

}  // namespace kelp_engine
