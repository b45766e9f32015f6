// Looking into what the simulated machine lists: its violations, its leaks.
#pragma once

#include <string>
#include <vector>

namespace tavik::test {

// Whether an entry of the list contains `part`.
inline bool HasEntry(const std::vector<std::string>& entries, const std::string& part) {
    for (const std::string& entry : entries)
        if (entry.find(part) != std::string::npos)
            return true;
    return false;
}

} // namespace tavik::test
