/*
 * Joins type and id first, then escapes the whole name.
 */
#include "replay/element_name.h"

#include "common/printable_text.h"

namespace client_robot::replay {

std::string ShownName(const Element& element) {
  return PrintableText(element.type + "/" + element.id);
}

}  // namespace client_robot::replay
