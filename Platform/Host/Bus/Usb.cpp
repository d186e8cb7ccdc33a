/** @file
  Scripted USB devices: USB I/O per interface, descriptors and strings from
  the script, control transfers recorded.
**/
#include "Usb.h"
#include "Pci.h"

#include <HostMachine.h>
#include <Protocol/DevicePath.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Host {

// Simulates USB devices whose behaviour comes from a script. AddDevice parses the configuration
// bytes into interface records, fills each record's protocol table and installs it on its own
// handle with a device path. Calls through that table find their way back to the record and its
// device. Control requests go through one path that tries the standard answers first, then the
// script's handler, and logs the outcome; string lookups and port resets use the same path, so
// they appear in the log too. Bulk and interrupt transfers skip the log and go to a separate
// handler. All interfaces of a device share its script, log and active configuration.
struct UsbDevice::Interface {
  EFI_USB_IO_PROTOCOL Io;  // first: the protocol pointer is the record
  // Not owned: the device owns this record through mInterfaces, so the back pointer stays valid as
  // long as the record does.
  UsbDevice *Device;
  USB_INTERFACE_DESCRIPTOR Descriptor;
  // Only the endpoints of alternate setting 0, in descriptor order; UsbGetEndpointDescriptor
  // indexes this list directly.
  std::vector<USB_ENDPOINT_DESCRIPTOR> Endpoints;
  // The installed device path protocol points into this buffer, so it must not be resized or
  // reassigned once the handle is published.
  std::vector<uint8_t> Path;
};

// Defined here because destroying mInterfaces needs the complete Interface type, which the header
// only declares.
UsbDevice::~UsbDevice() = default;

// The protocol functions reach the device's private state through this.
struct UsbAccess {
  // Valid only for pointers to the Io member of an Interface record, and only while Io stays its
  // first member.
  static UsbDevice::Interface *Of(EFI_USB_IO_PROTOCOL *This) { return reinterpret_cast<UsbDevice::Interface *>(This); }

  // AddDevice has checked that the bytes begin with a full configuration descriptor, which is what
  // makes this cast usable.
  static const USB_CONFIG_DESCRIPTOR *Config(const UsbDevice &D) {
    return reinterpret_cast<const USB_CONFIG_DESCRIPTOR *>(D.mScript.Configuration.data());
  }

  static std::vector<uint8_t> StringDescriptor(const std::u16string &Text) {
    // The length must fit the descriptor's one-byte length field, and 254 keeps it even so that no
    // UTF-16 unit is split. Longer text is cut to 126 units; a three-letter text gives 2 + 6 = 8
    // bytes.
    size_t Length = std::min<size_t>(2 + Text.size() * 2, 254);
    std::vector<uint8_t> Out(Length);
    Out[0] = uint8_t(Length);
    Out[1] = USB_DESC_TYPE_STRING;
    std::memcpy(Out.data() + 2, Text.data(), Length - 2);
    return Out;
  }

  // The device's answer to a standard request; false: the device stalls.
  static bool Standard(UsbDevice &D, const EFI_USB_DEVICE_REQUEST &R, std::vector<uint8_t> &Answer, bool *Handled) {
    *Handled = true;
    const UsbDeviceScript &S = D.mScript;
    if (R.RequestType == USB_DEV_GET_DESCRIPTOR_REQ_TYPE && R.Request == USB_REQ_GET_DESCRIPTOR) {
      // The high byte of Value selects the descriptor type and the low byte its index: 0x0302 asks
      // for string 2.
      uint8_t Type = uint8_t(R.Value >> 8), Index = uint8_t(R.Value);
      switch (Type) {
      case USB_DESC_TYPE_DEVICE: {
        auto *P = reinterpret_cast<const uint8_t *>(&S.Device);
        Answer.assign(P, P + sizeof(S.Device));
        return true;
      }
      case USB_DESC_TYPE_CONFIG:
        // The script holds a single configuration, so any other index stalls.
        if (Index != 0) return false;
        Answer = S.Configuration;
        return true;
      case USB_DESC_TYPE_STRING: {
        // String index 0 is the language table, not text. With the default single language the
        // answer is four bytes: 04 03 09 04.
        if (Index == 0) {
          Answer.assign(2 + S.Languages.size() * 2, 0);
          Answer[0] = uint8_t(Answer.size());
          Answer[1] = USB_DESC_TYPE_STRING;
          std::memcpy(Answer.data() + 2, S.Languages.data(), S.Languages.size() * 2);
          return true;
        }
        auto It = S.Strings.find(Index);
        // For string requests Index carries the language ID. A language that the script does not
        // list stalls even when the string exists.
        if (It == S.Strings.end() || std::find(S.Languages.begin(), S.Languages.end(), R.Index) == S.Languages.end())
          return false;
        Answer = StringDescriptor(It->second);
        return true;
      }
      default:
        return false;
      }
    }
    if (R.RequestType == USB_DEV_SET_CONFIGURATION_REQ_TYPE && R.Request == USB_REQ_SET_CONFIG) {
      uint8_t Value = uint8_t(R.Value);
      // Zero is accepted and leaves the device unconfigured, after which UsbGetConfigDescriptor
      // returns EFI_NOT_FOUND. Any other value must match the one configuration.
      if (Value != 0 && Value != Config(D)->ConfigurationValue) return false;
      D.mConfiguration = Value;
      return true;
    }
    if (R.RequestType == 0x80 && R.Request == USB_REQ_GET_CONFIG) {
      Answer = {D.mConfiguration};
      return true;
    }
    *Handled = false;
    return true;
  }

  // Runs one control request and logs it, whether it succeeds, fails or stalls. Handled tells
  // whether the request was a standard one, and Ok whether the device accepted it; the handler is
  // consulted only when Handled is false.
  static EFI_STATUS Control(UsbDevice &D, const EFI_USB_DEVICE_REQUEST &R, EFI_USB_DATA_DIRECTION Direction,
                            VOID *Data, UINTN DataLength, UINT32 *Status) {
    *Status = EFI_USB_NOERROR;
    UsbControlRecord Record{R, Direction, {}, EFI_SUCCESS};
    std::vector<uint8_t> Answer;
    bool Handled = false;
    bool Ok = Standard(D, R, Answer, &Handled);
    EFI_STATUS Result = EFI_SUCCESS;
    if (!Handled) {
      // The handler uses one buffer for both directions, so for an out transfer it must already
      // hold the host's bytes.
      if (Direction == EfiUsbDataOut) Answer.assign(static_cast<uint8_t *>(Data), static_cast<uint8_t *>(Data) + DataLength);
      // An installed handler decides the result of every request that Standard does not take.
      // Without one, in requests stall, while out and no-data requests succeed and are merely
      // recorded.
      if (D.mScript.OnControl) {
        Result = D.mScript.OnControl(R, Direction, Answer, Status);
      } else if (Direction == EfiUsbDataIn) {
        Ok = false;  // a device stalls requests it does not know
      }
    }
    if (!Ok) {
      *Status = EFI_USB_ERR_STALL;
      Result = EFI_DEVICE_ERROR;
    } else if (!EFI_ERROR(Result) && Direction == EfiUsbDataIn) {
      // The host gets no more than the answer holds, its buffer takes and the request asked for:
      // an 18-byte device descriptor read with Length 8 into a 64-byte buffer yields 8 bytes. The
      // log keeps the same shortened data.
      size_t N = std::min<size_t>({Answer.size(), DataLength, R.Length});
      // Data may be null when the length is zero, so the copy is skipped then.
      if (N) std::memcpy(Data, Answer.data(), N);
      Answer.resize(N);
    }
    // Standard requests bypass the copy made for the handler, so the host's bytes are taken here
    // for the log.
    if (Direction == EfiUsbDataOut && Handled)
      Answer.assign(static_cast<uint8_t *>(Data), static_cast<uint8_t *>(Data) + DataLength);
    Record.Data = std::move(Answer);
    Record.Status = Result;
    // Appending may reallocate the log, so references to earlier records do not survive another
    // control transfer.
    D.mControl.push_back(std::move(Record));
    return Result;
  }
};

namespace {

using I = UsbDevice::Interface;

EFI_STATUS EFIAPI UsbControlTransfer(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *Request,
                                     EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout, VOID *Data, UINTN DataLength,
                                     UINT32 *Status) {
  // The unsigned cast also turns negative direction values into large ones, so a single comparison
  // covers both ends of the range.
  if (This == nullptr || Request == nullptr || Status == nullptr || UINT32(Direction) > EfiUsbNoData)
    return EFI_INVALID_PARAMETER;
  if (Direction != EfiUsbNoData && DataLength != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Direction == EfiUsbNoData) DataLength = 0;
  return UsbAccess::Control(*UsbAccess::Of(This)->Device, *Request, Direction, Data, DataLength, Status);
}

EFI_STATUS Transfer(EFI_USB_IO_PROTOCOL *This, UINT8 Endpoint, VOID *Data, UINTN *DataLength, UINT32 *Status,
                    uint8_t Type) {
  if (This == nullptr || Data == nullptr || DataLength == nullptr || Status == nullptr) return EFI_INVALID_PARAMETER;
  I *If = UsbAccess::Of(This);
  // The address includes the direction bit, so 0x81 and 0x01 are different endpoints.
  auto It = std::find_if(If->Endpoints.begin(), If->Endpoints.end(),
                         [&](const USB_ENDPOINT_DESCRIPTOR &E) { return E.EndpointAddress == Endpoint; });
  // The low two bits of Attributes are the transfer type; a bulk call on an interrupt endpoint is
  // refused. This check comes before the handler check, so a wrong endpoint is reported as invalid
  // even with no handler set.
  if (It == If->Endpoints.end() || (It->Attributes & 3) != Type) return EFI_INVALID_PARAMETER;
  *Status = EFI_USB_NOERROR;
  if (!If->Device->mScript.OnTransfer) return EFI_UNSUPPORTED;
  bool In = (Endpoint & USB_ENDPOINT_DIR_IN) != 0;
  std::vector<uint8_t> Bytes;
  if (!In) Bytes.assign(static_cast<uint8_t *>(Data), static_cast<uint8_t *>(Data) + *DataLength);
  EFI_STATUS Result = If->Device->mScript.OnTransfer(Endpoint, Bytes, Status);
  // The caller's length is updated only for a successful in transfer. Out transfers and failures
  // leave it as it was.
  if (In && !EFI_ERROR(Result)) {
    // Bytes the handler supplies beyond the caller's buffer are dropped.
    size_t N = std::min<size_t>(Bytes.size(), *DataLength);
    if (N) std::memcpy(Data, Bytes.data(), N);
    *DataLength = N;
  }
  return Result;
}
EFI_STATUS EFIAPI UsbBulkTransfer(EFI_USB_IO_PROTOCOL *This, UINT8 Endpoint, VOID *Data, UINTN *DataLength, UINTN,
                                  UINT32 *Status) {
  return Transfer(This, Endpoint, Data, DataLength, Status, USB_ENDPOINT_BULK);
}
EFI_STATUS EFIAPI UsbSyncInterruptTransfer(EFI_USB_IO_PROTOCOL *This, UINT8 Endpoint, VOID *Data, UINTN *DataLength,
                                           UINTN, UINT32 *Status) {
  return Transfer(This, Endpoint, Data, DataLength, Status, USB_ENDPOINT_INTERRUPT);
}
EFI_STATUS EFIAPI UsbAsyncInterruptTransfer(EFI_USB_IO_PROTOCOL *This, UINT8, BOOLEAN, UINTN, UINTN,
                                            EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  return This ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI UsbIsochronousTransfer(EFI_USB_IO_PROTOCOL *This, UINT8, VOID *, UINTN, UINT32 *) {
  return This ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI UsbAsyncIsochronousTransfer(EFI_USB_IO_PROTOCOL *This, UINT8, VOID *, UINTN,
                                              EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  return This ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI UsbGetDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
  if (This == nullptr || Descriptor == nullptr) return EFI_INVALID_PARAMETER;
  *Descriptor = UsbAccess::Of(This)->Device->mScript.Device;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbGetConfigDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *Descriptor) {
  if (This == nullptr || Descriptor == nullptr) return EFI_INVALID_PARAMETER;
  UsbDevice &D = *UsbAccess::Of(This)->Device;
  if (D.mConfiguration == 0) return EFI_NOT_FOUND;
  // Copies just the leading descriptor; the interface and endpoint descriptors behind it are
  // reached by a GET_DESCRIPTOR control transfer.
  std::memcpy(Descriptor, D.mScript.Configuration.data(), sizeof(*Descriptor));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbGetInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
  if (This == nullptr || Descriptor == nullptr) return EFI_INVALID_PARAMETER;
  *Descriptor = UsbAccess::Of(This)->Descriptor;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbGetEndpointDescriptor(EFI_USB_IO_PROTOCOL *This, UINT8 Index,
                                           EFI_USB_ENDPOINT_DESCRIPTOR *Descriptor) {
  // An index above 15 is an invalid argument, while a smaller one past the end of the list is
  // merely not found.
  if (This == nullptr || Descriptor == nullptr || Index > 15) return EFI_INVALID_PARAMETER;
  I *If = UsbAccess::Of(This);
  if (Index >= If->Endpoints.size()) return EFI_NOT_FOUND;
  *Descriptor = If->Endpoints[Index];
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbGetStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangID, UINT8 StringID,
                                         CHAR16 **String) {
  if (This == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  *String = nullptr;
  UsbDevice &D = *UsbAccess::Of(This)->Device;
  if (StringID == 0) return EFI_NOT_FOUND;
  // Fetched from the device as the bus driver does: a GET_DESCRIPTOR(STRING).
  EFI_USB_DEVICE_REQUEST Request{USB_DEV_GET_DESCRIPTOR_REQ_TYPE, USB_REQ_GET_DESCRIPTOR,
                                 UINT16(USB_DESC_TYPE_STRING << 8 | StringID), LangID, 0xFF};
  UINT8 Buffer[0xFF] = {};
  UINT32 Status = 0;
  // A stall for an unknown string or language becomes EFI_NOT_FOUND here. The attempt is still
  // logged as a control transfer.
  if (EFI_ERROR(UsbAccess::Control(D, Request, EfiUsbDataIn, Buffer, sizeof(Buffer), &Status)) || Buffer[0] < 2)
    return EFI_NOT_FOUND;
  // The length byte counts the two header bytes: 8 gives (8 - 2) / 2 = 3 characters. The
  // descriptor has no terminator, so one is added below.
  UINTN Chars = (Buffer[0] - 2) / 2;
  VOID *Out = nullptr;
  // Pool memory, because the caller takes ownership of the string and frees it.
  EFI_STATUS Result = D.mCore->AllocatePool(EfiBootServicesData, (Chars + 1) * sizeof(CHAR16), &Out);
  if (EFI_ERROR(Result)) return Result;
  std::memcpy(Out, Buffer + 2, Chars * sizeof(CHAR16));
  static_cast<CHAR16 *>(Out)[Chars] = 0;
  *String = static_cast<CHAR16 *>(Out);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbGetSupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *TableSize) {
  if (This == nullptr || Table == nullptr || TableSize == nullptr) return EFI_INVALID_PARAMETER;
  // Bound by reference because the caller receives a pointer into the script itself, not a copy;
  // it must not free the table, and resizing Languages would invalidate it.
  auto &Languages = UsbAccess::Of(This)->Device->mScript.Languages;
  *Table = Languages.data();
  *TableSize = UINT16(Languages.size() * sizeof(UINT16));  // bytes
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbPortReset(EFI_USB_IO_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  UsbDevice &D = *UsbAccess::Of(This)->Device;
  ++D.mPortResets;
  // After the reset the bus driver gives the device its configuration back.
  EFI_USB_DEVICE_REQUEST Request{USB_DEV_SET_CONFIGURATION_REQ_TYPE, USB_REQ_SET_CONFIG,
                                 UsbAccess::Config(D)->ConfigurationValue, 0, 0};
  // Cleared first, so the device counts as configured again only if the request below succeeds.
  // That request is logged like one sent by the host.
  D.mConfiguration = 0;
  UINT32 Status = 0;
  return UsbAccess::Control(D, Request, EfiUsbNoData, nullptr, 0, &Status);
}

}  // namespace

UsbDevice &UsbBus::AddDevice(UsbDeviceScript Script) {
  const auto &C = Script.Configuration;
  if (C.size() < sizeof(USB_CONFIG_DESCRIPTOR) || C[0] < sizeof(USB_CONFIG_DESCRIPTOR) ||
      C[1] != USB_DESC_TYPE_CONFIG)
    throw std::invalid_argument("UsbBus: configuration must start with a configuration descriptor");
  // Little-endian: bytes 20 00 (hex) mean 32. Bytes after this total are tolerated but not parsed
  // into interfaces.
  uint16_t Total = uint16_t(C[2] | C[3] << 8);
  if (Total > C.size()) throw std::invalid_argument("UsbBus: TotalLength beyond the configuration bytes");
  if (Script.ControllerPath.empty()) Script.ControllerPath = PciDevicePath({{0x14, 0}});

  auto Device = std::unique_ptr<UsbDevice>(new UsbDevice());
  Device->mCore = &mCore;
  Device->mScript = std::move(Script);
  UsbDevice &D = *Device;
  const auto &Bytes = D.mScript.Configuration;
  // The interface that following endpoint descriptors belong to; null while there is none to
  // collect for.
  I *Current = nullptr;
  // Starts after the configuration descriptor, and needs two bytes left to read a length and a
  // type.
  for (size_t Offset = Bytes[0]; Offset + 2 <= Total;) {
    uint8_t Length = Bytes[Offset], Type = Bytes[Offset + 1];
    // A length below 2 cannot cover its own header, and zero would keep the loop from advancing.
    if (Length < 2 || Offset + Length > Total) throw std::invalid_argument("UsbBus: malformed descriptor");
    if (Type == USB_DESC_TYPE_INTERFACE && Length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      USB_INTERFACE_DESCRIPTOR If;
      std::memcpy(&If, &Bytes[Offset], sizeof(If));
      // Reset before the alternate setting is looked at, so endpoints of a nonzero alternate
      // setting are skipped instead of joining the previous interface.
      Current = nullptr;
      if (If.AlternateSetting == 0) {
        // Allocated separately so that its address stays fixed while mInterfaces grows; the
        // published protocol pointer is that address.
        auto Rec = std::make_unique<I>();
        Rec->Device = &D;
        Rec->Descriptor = If;
        Current = Rec.get();
        D.mInterfaces.push_back(std::move(Rec));
      }
    } else if (Type == USB_DESC_TYPE_ENDPOINT && Length >= sizeof(USB_ENDPOINT_DESCRIPTOR) && Current) {
      USB_ENDPOINT_DESCRIPTOR E;
      std::memcpy(&E, &Bytes[Offset], sizeof(E));
      Current->Endpoints.push_back(E);
    }
    Offset += Length;
  }
  D.mConfiguration = UsbAccess::Config(D)->ConfigurationValue;
  // Publishing waits until all descriptors are parsed, so malformed bytes throw before any handle
  // exists.
  for (auto &If : D.mInterfaces) {
    // Filled by position: the order must match the member order of EFI_USB_IO_PROTOCOL.
    If->Io = {UsbControlTransfer,     UsbBulkTransfer,          UsbAsyncInterruptTransfer, UsbSyncInterruptTransfer,
              UsbIsochronousTransfer, UsbAsyncIsochronousTransfer, UsbGetDeviceDescriptor, UsbGetConfigDescriptor,
              UsbGetInterfaceDescriptor, UsbGetEndpointDescriptor, UsbGetStringDescriptor, UsbGetSupportedLanguages,
              UsbPortReset};
    USB_DEVICE_PATH Node{};
    Node.Header.Type = MESSAGING_DEVICE_PATH;
    Node.Header.SubType = MSG_USB_DP;
    Node.Header.Length[0] = sizeof(Node);
    Node.ParentPortNumber = D.mScript.Port;
    Node.InterfaceNumber = If->Descriptor.InterfaceNumber;
    const auto &Parent = D.mScript.ControllerPath;
    // Drops the parent's 4-byte end node so the USB node can follow. A 22-byte parent path becomes
    // 18 + 6 for the USB node + 4 for a new end node = 28 bytes.
    If->Path.assign(Parent.begin(), Parent.size() >= 4 ? Parent.end() - 4 : Parent.end());
    auto *N = reinterpret_cast<const uint8_t *>(&Node);
    If->Path.insert(If->Path.end(), N, N + sizeof(Node));
    If->Path.insert(If->Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(mCore.InstallMultiple(&Handle, {{&gEfiDevicePathProtocolGuid, If->Path.data()},
                                                  {&gEfiUsbIoProtocolGuid, &If->Io}})))
      throw std::runtime_error("UsbBus: install failed");
    // Handles are appended in interface order, so entry N here belongs to entry N of mInterfaces.
    D.mHandles.push_back(Handle);
  }
  HostTraceNote("USB: device attached");
  // Only the owning pointer moves; the device stays where it is, so the returned reference remains
  // valid as more devices are added.
  mDevices.push_back(std::move(Device));
  return D;
}

}  // namespace Host
