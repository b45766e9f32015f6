// Internals of the simulated modules shared with the areas whose exports they serve.
#pragma once

#include <cstddef>

namespace tavik::sim::detail {

// Needs Mutex() held. References held now on user32.dll.
size_t User32ReferencesLocked();

} // namespace tavik::sim::detail
