// Counts what the library's injector refused, through the maker's logger.
//
// The injector reports nothing to its caller about a frame the system turned down: only its log
// lines say so. While a RefusalLog lives it is the logger's sink: it counts the library's warning
// and error lines and writes every line it receives, as the default sink would, to `echo`. A
// refused frame logs one line, or two when the system's error needs a restart or is unexpected.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace tavik::host {

class RefusalLog {
public:
    // `echo` may be null: nothing is written.
    explicit RefusalLog(std::FILE* echo);
    ~RefusalLog();
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    uint64_t Count() const;

private:
    struct State;
    // Shared with the sink: a delivery thread may still be inside it while this object goes.
    std::shared_ptr<State> state;
};

} // namespace tavik::host
