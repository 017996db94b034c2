#pragma once
// One readable file type, as the registry holds it, with its group and readiness.
#include <boost/json/fwd.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "docs/document_reader.h"
#include "docs/format.h"

namespace kelp_docs::handler {

enum class Group { Documents, Spreadsheets, TextAndData, Code };

// "documents", "spreadsheets", "text_and_data", "code".
std::string_view group_name(Group g);

// How ready a file type is.
struct Status {
  enum class State { Ready, NeedsInstall, Unavailable };
  State state = State::Ready;
  std::string detail;  // NeedsInstall: the component id; Unavailable: the reason

  static Status ready() { return {}; }
  static Status needs_install(std::string component) { return {State::NeedsInstall, std::move(component)}; }
  static Status unavailable(std::string reason) { return {State::Unavailable, std::move(reason)}; }
  friend bool operator==(const Status&, const Status&) = default;
};

// {"state": "ready"}, {"state": "needs_install", "component": …}, {"state": "unavailable", "reason": …}.
boost::json::object to_json(const Status& s);

// Shared between threads by the registry.
class FileType {
 public:
  virtual ~FileType() = default;
  virtual const Format& format() const = 0;
  virtual Group group() const = 0;
  // Whether the type is on when the settings say nothing of it.
  virtual bool default_enabled() const = 0;
  // Whether the content alone identifies the type.
  virtual bool sniff(std::string_view bytes) const = 0;
  virtual Status status() const = 0;
  // Whether the registry caches this type's results.
  virtual bool cached() const = 0;
  virtual ReadResult read(std::string_view bytes, const Limits& limits) const = 0;
};

using FileTypePtr = std::shared_ptr<const FileType>;

}  // namespace kelp_docs::handler
