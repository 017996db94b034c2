#pragma once
// The model's output classes as Kelp reads them: which of its three name kinds a class stands for
// (if any) and whether a word with that class starts a new name.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kind.h"

namespace kelp_ner::model {

struct Label {
  std::optional<kelp_engine::EntityKind> kind;  // PERSON, ORG or LOCATION; none for every other class
  bool begins = false;                          // starts a new entity even after one of its kind
};

// Reads one label of "id2label": an optional one-letter prefix joined by "-" or "_" ("B-PER",
// "S_GPE"), then the entity text. "PER"/"PERSON", "ORG"/"ORGANIZATION"/"ORGANISATION" and
// "LOC"/"GPE"/"LOCATION" (any letter case) are the kinds; only the prefixes "B", "S" and "U" (as
// written, upper case) begin an entity.
Label parse_label(std::string_view text);

// The shared label text of a kind, for the entities handed to the engine.
const std::shared_ptr<const std::string>& label_text(const kelp_engine::EntityKind& kind);

}  // namespace kelp_ner::model
