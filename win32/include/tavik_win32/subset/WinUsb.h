// Win32 subset: WinUSB — interface handles, descriptors, pipes, reads and control transfers.
//
// The calls the library's reader makes: WinUsb_Initialize, WinUsb_Free,
// WinUsb_QueryInterfaceSettings, WinUsb_QueryPipe, WinUsb_SetPipePolicy (PIPE_TRANSFER_TIMEOUT
// of the control pipe), WinUsb_ReadPipe, WinUsb_GetOverlappedResult, WinUsb_AbortPipe,
// WinUsb_ResetPipe, WinUsb_ControlTransfer.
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

// Pipe policies (WinUsb_SetPipePolicy). The time-out is a ULONG of milliseconds, 0 for none.
#define PIPE_TRANSFER_TIMEOUT 0x03U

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
TAVIK_WIN32_API BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                                   WINUSB_SETUP_PACKET SetupPacket, PUCHAR Buffer,
                                                   ULONG BufferLength, PULONG LengthTransferred,
                                                   LPOVERLAPPED Overlapped);
