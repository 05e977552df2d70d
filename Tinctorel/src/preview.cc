/*
 * Accepts both arguments and returns at once without reading either.
 */
#include "preview.h"

namespace Tinctorel {

void generatePreview(const std::string&, const std::vector<char>&) {}

}  // namespace Tinctorel
