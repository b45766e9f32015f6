// Win32 subset: WinUSB — interface handles, descriptors, pipes, reads and control transfers.
//
// The calls the library's reader makes: WinUsb_Initialize, WinUsb_Free,
// WinUsb_QueryInterfaceSettings, WinUsb_QueryPipe, WinUsb_SetPipePolicy, WinUsb_SetPowerPolicy,
// WinUsb_ReadPipe, WinUsb_GetOverlappedResult, WinUsb_AbortPipe, WinUsb_ResetPipe,
// WinUsb_ControlTransfer.
#pragma once

#include "Types.h"

typedef PVOID WINUSB_INTERFACE_HANDLE;
typedef WINUSB_INTERFACE_HANDLE* PWINUSB_INTERFACE_HANDLE;

typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3
} USBD_PIPE_TYPE;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _WINUSB_PIPE_INFORMATION {
    USBD_PIPE_TYPE PipeType;
    UCHAR PipeId;
    USHORT MaximumPacketSize;
    UCHAR Interval;
} WINUSB_PIPE_INFORMATION, *PWINUSB_PIPE_INFORMATION;

// Pipe policies (WinUsb_SetPipePolicy), by their documented numbers. Each takes a UCHAR (TRUE or
// FALSE) but the time-out, a ULONG of milliseconds (0 for none); MAXIMUM_TRANSFER_SIZE is read
// only.
#define SHORT_PACKET_TERMINATE 0x01U
#define AUTO_CLEAR_STALL 0x02U
#define PIPE_TRANSFER_TIMEOUT 0x03U
#define IGNORE_SHORT_PACKETS 0x04U
#define ALLOW_PARTIAL_READS 0x05U
#define AUTO_FLUSH 0x06U
#define RAW_IO 0x07U
#define MAXIMUM_TRANSFER_SIZE 0x08U
#define RESET_PIPE_ON_RESUME 0x09U

// Power policies (WinUsb_SetPowerPolicy): AUTO_SUSPEND takes a UCHAR, SUSPEND_DELAY a ULONG of
// milliseconds.
#define AUTO_SUSPEND 0x81U
#define SUSPEND_DELAY 0x83U

typedef struct _WINUSB_SETUP_PACKET {
    UCHAR RequestType;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length;
} WINUSB_SETUP_PACKET, *PWINUSB_SETUP_PACKET;

TAVIK_WIN32_API BOOL WINAPI WinUsb_Initialize(HANDLE DeviceHandle,
                                              PWINUSB_INTERFACE_HANDLE InterfaceHandle);
TAVIK_WIN32_API BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE InterfaceHandle);
TAVIK_WIN32_API BOOL WINAPI WinUsb_QueryInterfaceSettings(
    WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR AlternateInterfaceNumber,
    PUSB_INTERFACE_DESCRIPTOR UsbAltInterfaceDescriptor);
TAVIK_WIN32_API BOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                             UCHAR AlternateInterfaceNumber, UCHAR PipeIndex,
                                             PWINUSB_PIPE_INFORMATION PipeInformation);
TAVIK_WIN32_API BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                            PUCHAR Buffer, ULONG BufferLength,
                                            PULONG LengthTransferred, LPOVERLAPPED Overlapped);
TAVIK_WIN32_API BOOL WINAPI WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                                       LPOVERLAPPED lpOverlapped,
                                                       LPDWORD lpNumberOfBytesTransferred,
                                                       BOOL bWait);
TAVIK_WIN32_API BOOL WINAPI WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID);
TAVIK_WIN32_API BOOL WINAPI WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID);
TAVIK_WIN32_API BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                                 UCHAR PipeID, ULONG PolicyType, ULONG ValueLength,
                                                 PVOID Value);
TAVIK_WIN32_API BOOL WINAPI WinUsb_SetPowerPolicy(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                                  ULONG PolicyType, ULONG ValueLength, PVOID Value);
TAVIK_WIN32_API BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                                   WINUSB_SETUP_PACKET SetupPacket, PUCHAR Buffer,
                                                   ULONG BufferLength, PULONG LengthTransferred,
                                                   LPOVERLAPPED Overlapped);
