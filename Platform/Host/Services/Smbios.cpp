/** @file
  The SMBIOS protocol stand-in and the table dump.
**/
#include "Smbios.h"

#include <Machine.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Host {

namespace {

// Keeps SMBIOS records in a list, serves them through the SMBIOS protocol and renders a raw table
// as text. The protocol functions check only the interface pointer and forward to the service
// object, which validates records, assigns handles and edits strings. Each successful change
// rebuilds the whole table in arena memory and publishes it again through the configuration table,
// so list and table stay in step. Record sizes are never stored as such: they are found by
// scanning for the double NUL that closes the string area, and the string helpers rely on that
// scan having succeeded.
constexpr size_t kMaxRecord = 0x10000;  // bounds the scan for the closing double NUL

// The interface pointer is taken for the service object itself, so the protocol structure must sit
// at the very start of SmbiosService.
SmbiosService &Of(CONST EFI_SMBIOS_PROTOCOL *This) {
  return *reinterpret_cast<SmbiosService *>(const_cast<EFI_SMBIOS_PROTOCOL *>(This));
}
EFI_STATUS EFIAPI SmbiosAdd(CONST EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE Producer, EFI_SMBIOS_HANDLE *Handle,
                            EFI_SMBIOS_TABLE_HEADER *Record) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Of(This).Add(Producer, Handle, Record);
}
EFI_STATUS EFIAPI SmbiosUpdateString(CONST EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *Handle, UINTN *Number,
                                     CHAR8 *String) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Of(This).UpdateString(Handle, Number, String);
}
EFI_STATUS EFIAPI SmbiosRemove(CONST EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE Handle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Of(This).Remove(Handle);
}
EFI_STATUS EFIAPI SmbiosGetNext(CONST EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *Handle, EFI_SMBIOS_TYPE *Type,
                                EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *Producer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Of(This).GetNext(Handle, Type, Record, Producer);
}

// Size of a record (formatted area, strings, closing NULs); 0 when malformed.
size_t RecordSize(const uint8_t *Bytes, size_t Limit) {
  // Byte 1 is the length of the formatted area, which includes the four-byte header; a smaller
  // value cannot be a record.
  if (Limit < sizeof(SMBIOS_STRUCTURE) || Bytes[1] < sizeof(SMBIOS_STRUCTURE)) return 0;
  size_t At = Bytes[1];
  if (At + 2 > Limit) return 0;
  if (Bytes[At] == 0 && Bytes[At + 1] == 0) return At + 2;  // no strings
  // Start marks the current string and At looks for its NUL. With a formatted length of 4 and the
  // one string "AB", the NULs are at 6 and 7 and the size is 8.
  size_t Start = At;
  for (; At < Limit; ++At) {
    if (Bytes[At] != 0) continue;
    if (At - Start > SMBIOS_STRING_MAX_LENGTH) return 0;
    if (At + 1 < Limit && Bytes[At + 1] == 0) return At + 2;
    Start = At + 1;
  }
  return 0;
}

// Expects bytes that RecordSize accepted: the closing NULs must be present, because each string is
// read up to its NUL without a further bound.
std::vector<std::string> Strings(const std::vector<uint8_t> &Bytes) {
  std::vector<std::string> Out;
  size_t At = Bytes[1];
  if (Bytes[At] == 0 && Bytes[At + 1] == 0) return Out;
  while (At < Bytes.size() && Bytes[At] != 0) {
    std::string S(reinterpret_cast<const char *>(Bytes.data() + At));
    Out.push_back(S);
    At += S.size() + 1;
  }
  return Out;
}

// Copies the formatted area unchanged, so the string numbers in its fields still fit as long as
// Texts keeps its order and count.
std::vector<uint8_t> Rebuild(const std::vector<uint8_t> &Bytes, const std::vector<std::string> &Texts) {
  std::vector<uint8_t> Out(Bytes.begin(), Bytes.begin() + Bytes[1]);
  for (const std::string &T : Texts) {
    Out.insert(Out.end(), T.begin(), T.end());
    Out.push_back(0);
  }
  // A record without strings still ends in two NULs; otherwise the last string's own NUL is the
  // first of the pair.
  if (Texts.empty()) Out.push_back(0);
  Out.push_back(0);
  return Out;
}

}  // namespace

SmbiosService::SmbiosService(DxeCore &Core) : mCore(Core) {
  // The closing 3 and 2 are the protocol's version, which Publish copies into the entry point.
  mProtocol = {SmbiosAdd, SmbiosUpdateString, SmbiosRemove, SmbiosGetNext, 3, 2};
  if (EFI_ERROR(Core.InstallProtocolInterface(&mHandle, &gEfiSmbiosProtocolGuid, EFI_NATIVE_INTERFACE, &mProtocol)))
    throw std::runtime_error("SmbiosService: install failed");
  // Makes a table available before the first record is added; it then holds just the end marker.
  Publish();
}

SmbiosService::~SmbiosService() {
  // The core is called only while it is still the current one. The configuration table entry is
  // withdrawn before the memory it points to is released below.
  if (DxeCore::Current() == &mCore) {
    mCore.UninstallProtocolInterface(mHandle, &gEfiSmbiosProtocolGuid, &mProtocol);
    mCore.InstallConfigurationTable(&gEfiSmbios3TableGuid, nullptr);
  }
  if (Machine::Exists()) {
    MemoryRange &Main = Machine::Get().arena().Main();
    if (mTable) Main.FreePages(mTable, mTablePages);
    if (mEntry) Main.FreePool(mEntry);
  }
}

EFI_STATUS SmbiosService::Add(EFI_HANDLE Producer, EFI_SMBIOS_HANDLE *Handle, const EFI_SMBIOS_TABLE_HEADER *Header) {
  if (Handle == nullptr || Header == nullptr) return EFI_INVALID_PARAMETER;
  size_t Size = RecordSize(reinterpret_cast<const uint8_t *>(Header), kMaxRecord);
  if (Size == 0) return EFI_INVALID_PARAMETER;
  auto InUse = [&](EFI_SMBIOS_HANDLE H) {
    for (const Record &R : mRecords)
      if (R.Handle == H) return true;
    return false;
  };
  EFI_SMBIOS_HANDLE Chosen = *Handle;
  if (Chosen == SMBIOS_HANDLE_PI_RESERVED) {
    // Takes the lowest free handle: with 0, 1 and 3 in use the result is 2. Reaching the reserved
    // value means that all are taken.
    for (Chosen = 0; Chosen < SMBIOS_HANDLE_PI_RESERVED && InUse(Chosen); ++Chosen) {
    }
    if (Chosen == SMBIOS_HANDLE_PI_RESERVED) return EFI_OUT_OF_RESOURCES;
  } else if (Chosen == SMBIOS_HANDLE_RESERVED) {
    return EFI_INVALID_PARAMETER;
  } else if (InUse(Chosen)) {
    return EFI_ALREADY_STARTED;
  }
  Record R{Chosen, Producer, {}};
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Header);
  R.Bytes.assign(Bytes, Bytes + Size);
  // Bytes 2 and 3 of the header hold the handle. The stored copy gets the chosen one, whatever the
  // caller's record said, so that it agrees with R.Handle.
  std::memcpy(R.Bytes.data() + 2, &Chosen, 2);
  mRecords.push_back(std::move(R));
  *Handle = Chosen;
  Publish();
  return EFI_SUCCESS;
}

EFI_STATUS SmbiosService::UpdateString(const EFI_SMBIOS_HANDLE *Handle, const UINTN *StringNumber,
                                       const CHAR8 *String) {
  if (Handle == nullptr || StringNumber == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  // Looking one character past the limit tells a string of exactly the maximum length, which is
  // accepted, from a longer one, while reading no further.
  size_t Length = strnlen(String, SMBIOS_STRING_MAX_LENGTH + 1);
  if (Length > SMBIOS_STRING_MAX_LENGTH) return EFI_UNSUPPORTED;
  for (Record &R : mRecords) {
    if (R.Handle != *Handle) continue;
    std::vector<std::string> Texts = Strings(R.Bytes);
    // String numbers count from 1 as in SMBIOS. Only existing strings can be replaced; none is
    // appended.
    if (*StringNumber == 0 || *StringNumber > Texts.size()) return EFI_NOT_FOUND;
    // An empty string would end the string set early: a single space stands in.
    Texts[*StringNumber - 1] = Length ? std::string(String, Length) : std::string(" ");
    R.Bytes = Rebuild(R.Bytes, Texts);
    Publish();
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS SmbiosService::Remove(EFI_SMBIOS_HANDLE Handle) {
  for (auto It = mRecords.begin(); It != mRecords.end(); ++It) {
    if (It->Handle != Handle) continue;
    // Erasing invalidates the iterator, so the function must return without continuing the loop.
    mRecords.erase(It);
    Publish();
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

// Out receives a pointer into the stored record, not a copy. It lasts no longer than until that
// record is removed or has a string updated.
EFI_STATUS SmbiosService::GetNext(EFI_SMBIOS_HANDLE *Handle, const EFI_SMBIOS_TYPE *Type,
                                  EFI_SMBIOS_TABLE_HEADER **Out, EFI_HANDLE *Producer) {
  if (Handle == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
  size_t Start = 0;
  if (*Handle != SMBIOS_HANDLE_PI_RESERVED) {
    // SIZE_MAX marks a handle that is not in the list, for instance one removed during a walk; the
    // search otherwise resumes just behind the named record, whatever its type.
    Start = SIZE_MAX;
    for (size_t K = 0; K < mRecords.size(); ++K)
      if (mRecords[K].Handle == *Handle) Start = K + 1;
    if (Start == SIZE_MAX) return EFI_NOT_FOUND;
  }
  for (size_t K = Start; K < mRecords.size(); ++K) {
    Record &R = mRecords[K];
    if (Type != nullptr && R.Bytes[0] != *Type) continue;
    *Handle = R.Handle;
    *Out = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(R.Bytes.data());
    if (Producer != nullptr) *Producer = R.Producer;
    return EFI_SUCCESS;
  }
  *Handle = SMBIOS_HANDLE_PI_RESERVED;
  // The handle has been reset to the reserved value, so calling again with it starts over from the
  // first record.
  return EFI_NOT_FOUND;
}

std::vector<uint8_t> SmbiosService::TableBytes() const {
  std::vector<uint8_t> Out;
  EFI_SMBIOS_HANDLE Next = 0;
  for (const Record &R : mRecords) {
    Out.insert(Out.end(), R.Bytes.begin(), R.Bytes.end());
    // Add lets no stored handle reach the two reserved values, so adding 1 cannot wrap. Handles 0
    // and 5 give the end marker handle 6.
    Next = std::max<EFI_SMBIOS_HANDLE>(Next, R.Handle + 1);
  }
  // The end marker is a bare header with its handle in little-endian order, followed by the two
  // NULs of an empty string area.
  const uint8_t End[] = {SMBIOS_TYPE_END_OF_TABLE, 4, uint8_t(Next), uint8_t(Next >> 8), 0, 0};
  Out.insert(Out.end(), End, End + sizeof(End));
  return Out;
}

void SmbiosService::Publish() {
  MemoryRange &Main = Machine::Get().arena().Main();
  std::vector<uint8_t> Table = TableBytes();
  // Rounds up to whole pages: 4096 bytes take one page, 4097 take two. The end marker keeps the
  // count above zero.
  size_t Pages = (Table.size() + 4095) / 4096;
  void *Memory = Main.AllocatePages(Pages);
  if (Memory == nullptr) throw std::runtime_error("SmbiosService: arena exhausted");
  std::memcpy(Memory, Table.data(), Table.size());
  // The old table is released only after the new one is complete, so running out of memory leaves
  // the old one in place.
  if (mTable) Main.FreePages(mTable, mTablePages);
  mTable = Memory;
  mTablePages = Pages;
  // Allocated once and then overwritten, so the entry point keeps its address while the table
  // moves.
  if (mEntry == nullptr) {
    mEntry = static_cast<SMBIOS_TABLE_3_0_ENTRY_POINT *>(Main.AllocatePool(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT)));
    if (mEntry == nullptr) throw std::runtime_error("SmbiosService: arena exhausted");
  }
  SMBIOS_TABLE_3_0_ENTRY_POINT E{};
  std::memcpy(E.AnchorString, SMBIOS_3_0_ANCHOR, 5);
  E.EntryPointLength = sizeof(E);
  E.MajorVersion = mProtocol.MajorVersion;
  E.MinorVersion = mProtocol.MinorVersion;
  E.EntryPointRevision = 1;
  E.TableMaximumSize = uint32_t(Table.size());
  E.TableAddress = uint64_t(uintptr_t(mTable));
  // The checksum field is still zero while summing. Its final value makes all bytes add up to 0
  // modulo 256: a sum of 0x30 gives 0xD0.
  uint8_t Sum = 0;
  for (size_t K = 0; K < sizeof(E); ++K) Sum += reinterpret_cast<const uint8_t *>(&E)[K];
  E.EntryPointStructureChecksum = uint8_t(0 - Sum);
  *mEntry = E;
  mCore.InstallConfigurationTable(&gEfiSmbios3TableGuid, mEntry);
}

std::string SmbiosDumpText(const std::vector<uint8_t> &Table) {
  std::string Out;
  size_t At = 0;
  while (At < Table.size()) {
    size_t Size = RecordSize(Table.data() + At, Table.size() - At);
    if (Size == 0) {
      // Without a size the next record cannot be found, so the dump stops here and keeps what it
      // has.
      Out += "    (malformed record at offset " + std::to_string(At) + ")\n";
      break;
    }
    std::vector<uint8_t> Bytes(Table.begin() + At, Table.begin() + At + Size);
    char Line[64];
    std::snprintf(Line, sizeof(Line), "    type %u handle 0x%04X length 0x%02X:", Bytes[0],
                  unsigned(Bytes[2] | Bytes[3] << 8), Bytes[1]);
    Out += Line;
    // Starts behind the four header bytes, which the line above already shows as type, length and
    // handle.
    for (size_t K = 4; K < Bytes[1]; ++K) {
      std::snprintf(Line, sizeof(Line), " %02X", Bytes[K]);
      Out += Line;
    }
    Out += "\n";
    std::vector<std::string> Texts = Strings(Bytes);
    for (size_t K = 0; K < Texts.size(); ++K) Out += "      string " + std::to_string(K + 1) + ": " + Texts[K] + "\n";
    At += Size;
    // Whatever follows the end marker, such as the unused rest of a page, is not read as records.
    if (Bytes[0] == SMBIOS_TYPE_END_OF_TABLE) break;
  }
  return Out;
}

}  // namespace Host
