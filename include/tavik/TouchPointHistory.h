// The samples of one contact, kept by the host, with a validation mark of the host's own.
//
// The library offers the class and never fills one. No invariant ties the members: samples of
// any id may be added in any order. No lock: a host that shares a history guards it itself.
// Growth failures raise the standard library's exceptions and leave the history unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "tavik/Export.h"
#include "tavik/TouchEvent.h"

namespace orvo::pc::tavik {

TAVIK_SUPPRESS_DLL_INTERFACE_WARNING

class TAVIK_API TouchPointHistory {
public:
    // An empty, validated history for contact `id`.
    explicit TouchPointHistory(uint8_t id);
    TouchPointHistory(const TouchPointHistory& other);
    ~TouchPointHistory();
    TouchPointHistory& operator=(const TouchPointHistory& other);

    // Appends a copy of `event` at the end.
    void addTouchEvent(TouchEvent event);
    // The samples in the order added; valid as long as the history lives.
    const std::vector<TouchEvent>& getInputHistory() const;
    // The same vector, for the host to add, change, reorder or remove samples.
    std::vector<TouchEvent>* editInputHistory();
    bool isValidated() const;
    void validate(bool validated);
    uint8_t getId() const;

private:
    uint8_t id;
    std::vector<TouchEvent> inputHistory;
    bool validationFlag;
};

} // namespace orvo::pc::tavik
