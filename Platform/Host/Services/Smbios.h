/** @file
  The SMBIOS protocol stand-in: records kept in Add order, handles assigned
  or checked for uniqueness, strings validated, and the table (records and
  the end-of-table record) published with a version 3 entry point as a
  configuration table after every change.
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/Smbios.h>

#include <string>
#include <vector>

namespace Host {

class SmbiosService {
 public:
  // Installs the protocol in Core.
  explicit SmbiosService(DxeCore &Core);
  ~SmbiosService();
  SmbiosService(const SmbiosService &) = delete;
  SmbiosService &operator=(const SmbiosService &) = delete;

  EFI_SMBIOS_PROTOCOL *Protocol() { return &mProtocol; }
  // The structure table as published (records in Add order, type 127 last).
  std::vector<uint8_t> TableBytes() const;
  // The entry point installed under gEfiSmbios3TableGuid (arena memory).
  const SMBIOS_TABLE_3_0_ENTRY_POINT *EntryPoint() const { return mEntry; }

  struct Record {
    EFI_SMBIOS_HANDLE Handle;
    EFI_HANDLE Producer;
    std::vector<uint8_t> Bytes;  // formatted area + strings + terminating NULs
  };
  // Internal to the protocol functions.
  EFI_STATUS Add(EFI_HANDLE Producer, EFI_SMBIOS_HANDLE *Handle, const EFI_SMBIOS_TABLE_HEADER *Header);
  EFI_STATUS UpdateString(const EFI_SMBIOS_HANDLE *Handle, const UINTN *StringNumber, const CHAR8 *String);
  EFI_STATUS Remove(EFI_SMBIOS_HANDLE Handle);
  EFI_STATUS GetNext(EFI_SMBIOS_HANDLE *Handle, const EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
                     EFI_HANDLE *Producer);

 private:
  void Publish();
  EFI_SMBIOS_PROTOCOL mProtocol{};  // first: the protocol pointer is the service
  DxeCore &mCore;
  EFI_HANDLE mHandle = nullptr;
  std::vector<Record> mRecords;
  SMBIOS_TABLE_3_0_ENTRY_POINT *mEntry = nullptr;
  void *mTable = nullptr;
  size_t mTablePages = 0;
};

// Text a dump tool prints for a structure table: one line per record (type,
// handle, length, hex of the formatted area) and its strings.
std::string SmbiosDumpText(const std::vector<uint8_t> &Table);

}  // namespace Host
