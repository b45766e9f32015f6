// What tavik_load_host reports through its exit status: a set of these bits, 0 when the library
// loaded with its services from its own folder and a plain load failed.
#pragma once

namespace tavik::loadhost {

constexpr unsigned long plainLoadSucceeded = 1;   // LoadLibraryW found the services anyway
constexpr unsigned long searchLoadFailed = 2;     // the load with the search flags failed
constexpr unsigned long serviceFromElsewhere = 4; // a service came from another folder
constexpr unsigned long usage = 64;               // not given one library path

} // namespace tavik::loadhost
