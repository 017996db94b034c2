#pragma once
// The file type of an Office package (Word, PowerPoint, Excel): recognised by its main part, read
// by its reader, always ready, its results cached. The three types differ only in these.
#include <string_view>

#include "docs/handler.h"

namespace kelp_docs::types {

using PackageReader = ReadResult (*)(std::string_view bytes, const Limits& limits);

class PackageType : public handler::FileType {
 public:
  PackageType(const Format& format, handler::Group group, std::string_view main_part, PackageReader reader)
      : format_(format), group_(group), main_part_(main_part), reader_(reader) {}

  const Format& format() const override { return format_; }
  handler::Group group() const override { return group_; }
  bool default_enabled() const override { return true; }
  // A zip package holding the type's main part.
  bool sniff(std::string_view bytes) const override;
  handler::Status status() const override { return handler::Status::ready(); }
  bool cached() const override { return true; }
  ReadResult read(std::string_view bytes, const Limits& limits) const override { return reader_(bytes, limits); }

 private:
  const Format& format_;
  handler::Group group_;
  std::string_view main_part_;
  PackageReader reader_;
};

}  // namespace kelp_docs::types
