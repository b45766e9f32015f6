// One decoded sample of one touch contact.
//
// A plain value: no constructor, no invariant, freely copied. Positions and sizes are in sensor
// units where 1.0 is 32768 raw steps; pressure is in units of 128 raw steps. The time stamp is
// the service clock's reading (milliseconds) taken when the sample was decoded.
#pragma once

#include <cstdint>

#include "tavik/Export.h"

namespace orvo::pc::tavik {

struct TAVIK_API TouchEvent {
    uint8_t id;          // the contact's identifier, as the sensor reports it
    bool touching;       // false when the sensor reports the contact lifted from the surface
    double timestamp;    // service clock reading at decoding, in milliseconds
    double x;            // raw 16-bit X / 32768
    double y;            // raw 16-bit Y / 32768
    double width;        // raw 16-bit width / 32768
    double height;       // raw 16-bit height / 32768
    double pressure;     // raw 8-bit pressure / 128
    int32_t rawWidth;    // unscaled width, 0 to 65535
    int32_t rawHeight;   // unscaled height, 0 to 65535
    int32_t rawPressure; // unscaled pressure, 0 to 255
};

} // namespace orvo::pc::tavik
