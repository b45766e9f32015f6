// The three interfaces have no state: their special members copy nothing.
#include "tavik/ITouchDeviceReader.h"
#include "tavik/ITouchInjector.h"
#include "tavik/ITouchQueueInteraction.h"

namespace orvo::pc::tavik {

ITouchQueueInteraction::ITouchQueueInteraction() = default;
ITouchQueueInteraction::ITouchQueueInteraction(const ITouchQueueInteraction&) = default;
ITouchQueueInteraction::~ITouchQueueInteraction() = default;
ITouchQueueInteraction& ITouchQueueInteraction::operator=(const ITouchQueueInteraction&) {
    return *this;
}

ITouchDeviceReader::ITouchDeviceReader() = default;
ITouchDeviceReader::ITouchDeviceReader(const ITouchDeviceReader&) = default;
ITouchDeviceReader::~ITouchDeviceReader() = default;
ITouchDeviceReader& ITouchDeviceReader::operator=(const ITouchDeviceReader&) {
    return *this;
}

ITouchInjector::ITouchInjector() = default;
ITouchInjector::ITouchInjector(const ITouchInjector&) = default;
ITouchInjector::~ITouchInjector() = default;
ITouchInjector& ITouchInjector::operator=(const ITouchInjector&) {
    return *this;
}

} // namespace orvo::pc::tavik
