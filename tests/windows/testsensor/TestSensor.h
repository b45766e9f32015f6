// What the test sensor and the smoke test that serves it agree on.
//
// The sensor is the serving end of a message-mode named pipe, which the library opens through its
// device interface path (a link in the object namespace). Each message the serving end writes is
// one completed read of the interrupt-IN pipe (a 64-byte report; a zero-length message is a
// zero-length packet). Each message the serving end reads is one host-to-device control transfer:
// the 8-byte setup packet followed by its data stage. Closing the serving end is the sensor's
// removal.
#pragma once

namespace tavik::testsensor {

// The sensor's descriptor: interface 0, alternate setting 0, one interrupt-IN endpoint.
constexpr unsigned char interfaceNumber = 0;
constexpr unsigned char interfaceClassVendor = 0xFF;
constexpr unsigned char interruptInPipe = 0x81;
constexpr unsigned short maximumPacketSize = 64;
constexpr unsigned char pollingIntervalMs = 1;

constexpr unsigned long setupPacketBytes = 8;

// Exported by the test sensor's winusb.dll: reads posted and not yet seen complete through
// WinUsb_GetOverlappedResult, on every interface.
constexpr const char* readsInFlightExport = "TavikTestSensorReadsInFlight";
using ReadsInFlightFunction = long (*)();

} // namespace tavik::testsensor
