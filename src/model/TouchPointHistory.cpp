#include "tavik/TouchPointHistory.h"

namespace orvo::pc::tavik {

TouchPointHistory::TouchPointHistory(uint8_t contactId)
    : id(contactId), inputHistory(), validationFlag(true) {}

TouchPointHistory::TouchPointHistory(const TouchPointHistory& other) = default;

TouchPointHistory::~TouchPointHistory() = default;

// Copy first, then swap: a failed allocation leaves this history as it was.
TouchPointHistory& TouchPointHistory::operator=(const TouchPointHistory& other) {
    if (this != &other) {
        std::vector<TouchEvent> samples(other.inputHistory);
        inputHistory.swap(samples);
        id = other.id;
        validationFlag = other.validationFlag;
    }
    return *this;
}

void TouchPointHistory::addTouchEvent(TouchEvent event) {
    inputHistory.push_back(event);
}

const std::vector<TouchEvent>& TouchPointHistory::getInputHistory() const {
    return inputHistory;
}

std::vector<TouchEvent>* TouchPointHistory::editInputHistory() {
    return &inputHistory;
}

bool TouchPointHistory::isValidated() const {
    return validationFlag;
}

void TouchPointHistory::validate(bool validated) {
    validationFlag = validated;
}

uint8_t TouchPointHistory::getId() const {
    return id;
}

} // namespace orvo::pc::tavik
