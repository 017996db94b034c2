#include "docs/types/package_type.h"

#include "docs/types/archive.h"

namespace kelp_docs::types {

bool PackageType::sniff(std::string_view bytes) const { return archive::has_part(bytes, main_part_); }

}  // namespace kelp_docs::types
