// The controller's image table as the host holds it.
#pragma once

#include <list>

#include "nyx/data/ImageTableEntry.h"

namespace Nyx {

/// The entries of the controller's image table, in table order.
using ImageTable = std::list<ImageTableEntry>;

}  // namespace Nyx
