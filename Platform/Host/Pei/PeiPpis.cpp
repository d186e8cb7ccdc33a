/** @file
  PPIs the simulated PEI core publishes itself (PCD, read-only variables) and
  the stand-ins for a board's platform PEIMs.
**/
#include <PeiCore.h>
#include <Machine.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/Pcd.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/SecPlatformInformation.h>
#include <Ppi/TpmInitialized.h>

#include <cstring>

namespace Host {

namespace {

// Plain C functions fill the PCD and read-only variable PPI tables, and small dispatch entries
// publish the PPIs a board's own PEIMs would install. The PCD functions forward to the database
// instance and the variable functions to the machine's store; InstallCorePeiPpis hands both tables
// to a core as one list. PlatformStandIn turns a name into a DispatchItem, and only when the core
// runs that item is its descriptor built in PEI pool and installed. The core list has to be in
// place before SiliconPolicy can run, since that item waits on the variable PPI.
PcdDatabase &Pcd() { return PcdDatabase::Instance(); }

// ---- PCD PPI ------------------------------------------------------------------------

VOID EFIAPI PcdSetSku(UINTN SkuId) { Pcd().SetSku(SkuId); }
// The database returns one wide value and the narrow getters keep its low bits, so a stored 0x1FF
// reads as 0xFF here. The null GUID marks a plain token number; the Ex forms pass the caller's
// token space instead.
UINT8 EFIAPI PcdGet8(UINTN Token) { return static_cast<UINT8>(Pcd().GetValue(nullptr, Token)); }
UINT16 EFIAPI PcdGet16(UINTN Token) { return static_cast<UINT16>(Pcd().GetValue(nullptr, Token)); }
UINT32 EFIAPI PcdGet32(UINTN Token) { return static_cast<UINT32>(Pcd().GetValue(nullptr, Token)); }
UINT64 EFIAPI PcdGet64(UINTN Token) { return Pcd().GetValue(nullptr, Token); }
VOID *EFIAPI PcdGetPtr(UINTN Token) { return Pcd().GetPointer(nullptr, Token); }
// Compares with zero instead of casting: a stored 0x100 is TRUE here, while a cast to the one-byte
// BOOLEAN would give 0.
BOOLEAN EFIAPI PcdGetBool(UINTN Token) { return Pcd().GetValue(nullptr, Token) != 0; }
UINTN EFIAPI PcdGetSize(UINTN Token) { return Pcd().GetSize(nullptr, Token); }

UINT8 EFIAPI PcdGet8Ex(CONST EFI_GUID *Guid, UINTN Token) { return static_cast<UINT8>(Pcd().GetValue(Guid, Token)); }
UINT16 EFIAPI PcdGet16Ex(CONST EFI_GUID *Guid, UINTN Token) {
  return static_cast<UINT16>(Pcd().GetValue(Guid, Token));
}
UINT32 EFIAPI PcdGet32Ex(CONST EFI_GUID *Guid, UINTN Token) {
  return static_cast<UINT32>(Pcd().GetValue(Guid, Token));
}
UINT64 EFIAPI PcdGet64Ex(CONST EFI_GUID *Guid, UINTN Token) { return Pcd().GetValue(Guid, Token); }
VOID *EFIAPI PcdGetPtrEx(CONST EFI_GUID *Guid, UINTN Token) { return Pcd().GetPointer(Guid, Token); }
BOOLEAN EFIAPI PcdGetBoolEx(CONST EFI_GUID *Guid, UINTN Token) { return Pcd().GetValue(Guid, Token) != 0; }
UINTN EFIAPI PcdGetSizeEx(CONST EFI_GUID *Guid, UINTN Token) { return Pcd().GetSize(Guid, Token); }

// Passes the width in bytes and the Kind together, because the width alone cannot tell this call
// from PcdSetBool: both pass 1.
EFI_STATUS EFIAPI PcdSet8(UINTN Token, UINT8 Value) {
  return Pcd().SetValue(nullptr, Token, Value, 1, PcdDatabase::Kind::Uint8);
}
EFI_STATUS EFIAPI PcdSet16(UINTN Token, UINT16 Value) { return Pcd().SetValue(nullptr, Token, Value, 2, PcdDatabase::Kind::Uint16); }
EFI_STATUS EFIAPI PcdSet32(UINTN Token, UINT32 Value) { return Pcd().SetValue(nullptr, Token, Value, 4, PcdDatabase::Kind::Uint32); }
EFI_STATUS EFIAPI PcdSet64(UINTN Token, UINT64 Value) { return Pcd().SetValue(nullptr, Token, Value, 8, PcdDatabase::Kind::Uint64); }
EFI_STATUS EFIAPI PcdSetPtr(UINTN Token, UINTN *Size, VOID *Buffer) {
  return Pcd().SetPointer(nullptr, Token, Size, Buffer);
}
EFI_STATUS EFIAPI PcdSetBool(UINTN Token, BOOLEAN Value) {
  return Pcd().SetValue(nullptr, Token, Value, 1, PcdDatabase::Kind::Bool);
}

// The Ex setters name no Kind, so this call and PcdSetBoolEx reach SetValue in the same form, with
// a width of 1.
EFI_STATUS EFIAPI PcdSet8Ex(CONST EFI_GUID *Guid, UINTN Token, UINT8 Value) {
  return Pcd().SetValue(Guid, Token, Value, 1);
}
EFI_STATUS EFIAPI PcdSet16Ex(CONST EFI_GUID *Guid, UINTN Token, UINT16 Value) {
  return Pcd().SetValue(Guid, Token, Value, 2);
}
EFI_STATUS EFIAPI PcdSet32Ex(CONST EFI_GUID *Guid, UINTN Token, UINT32 Value) {
  return Pcd().SetValue(Guid, Token, Value, 4);
}
EFI_STATUS EFIAPI PcdSet64Ex(CONST EFI_GUID *Guid, UINTN Token, UINT64 Value) {
  return Pcd().SetValue(Guid, Token, Value, 8);
}
EFI_STATUS EFIAPI PcdSetPtrEx(CONST EFI_GUID *Guid, UINTN Token, UINTN *Size, VOID *Buffer) {
  return Pcd().SetPointer(Guid, Token, Size, Buffer);
}
EFI_STATUS EFIAPI PcdSetBoolEx(CONST EFI_GUID *Guid, UINTN Token, BOOLEAN Value) {
  return Pcd().SetValue(Guid, Token, Value, 1);
}
EFI_STATUS EFIAPI PcdCallbackOnSet(CONST EFI_GUID *Guid, UINTN Token, PCD_PPI_CALLBACK Function) {
  return Pcd().AddCallback(Guid, Token, Function);
}
EFI_STATUS EFIAPI PcdCancelCallback(CONST EFI_GUID *Guid, UINTN Token, PCD_PPI_CALLBACK Function) {
  return Pcd().RemoveCallback(Guid, Token, Function);
}
EFI_STATUS EFIAPI PcdGetNextToken(CONST EFI_GUID *Guid, UINTN *Token) { return Pcd().GetNextToken(Guid, Token); }
EFI_STATUS EFIAPI PcdGetNextTokenSpace(CONST EFI_GUID **Guid) { return Pcd().GetNextTokenSpace(Guid); }

// The initializers are positional and must follow the field order of PCD_PPI. The compiler catches
// only some mistakes: PcdCallbackOnSet and PcdCancelCallback have the same signature, so swapping
// them would still build.
PCD_PPI mPcdPpi = {
    PcdSetSku,    PcdGet8,     PcdGet16,     PcdGet32,     PcdGet64,          PcdGetPtr,         PcdGetBool,
    PcdGetSize,   PcdGet8Ex,   PcdGet16Ex,   PcdGet32Ex,   PcdGet64Ex,        PcdGetPtrEx,       PcdGetBoolEx,
    PcdGetSizeEx, PcdSet8,     PcdSet16,     PcdSet32,     PcdSet64,          PcdSetPtr,         PcdSetBool,
    PcdSet8Ex,    PcdSet16Ex,  PcdSet32Ex,   PcdSet64Ex,   PcdSetPtrEx,       PcdSetBoolEx,      PcdCallbackOnSet,
    PcdCancelCallback, PcdGetNextToken, PcdGetNextTokenSpace,
};

// ---- read-only variable PPI over the machine's store ---------------------------------

EFI_STATUS EFIAPI PeiGetVariable(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *, CONST CHAR16 *VariableName,
                                 CONST EFI_GUID *VariableGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  // Attributes and Data are passed on unchecked, so a null in either is for the store to answer.
  if (VariableName == nullptr || VariableGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  // The machine is looked up on each call and not held in the PPI, so this static table needs no
  // rebuilding when another machine is created.
  return Machine::Get().variables().GetVariable(VariableName, VariableGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI PeiNextVariableName(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *, UINTN *VariableNameSize,
                                      CHAR16 *VariableName, EFI_GUID *VariableGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VariableGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Machine::Get().variables().GetNextVariableName(VariableNameSize, VariableName, VariableGuid);
}

EFI_PEI_READ_ONLY_VARIABLE2_PPI mVariablePpi = {PeiGetVariable, PeiNextVariableName};

// One list for both PPIs. Its end is marked only by the terminate flag on the last entry, so a new
// entry goes before that one; without the flag a walk would run off the array.
EFI_PEI_PPI_DESCRIPTOR mCorePpis[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &gPcdPpiGuid, &mPcdPpi},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiReadOnlyVariable2PpiGuid,
     &mVariablePpi},
};

// ---- platform stand-ins ------------------------------------------------------------------

UINT32 mSecHealthFlags = 0;

// Follows the usual size handshake: a caller that passes size 0 gets EFI_BUFFER_TOO_SMALL and the
// needed size, then calls again with a buffer of that size and gets the record.
EFI_STATUS EFIAPI SecPlatformInformation(CONST EFI_PEI_SERVICES **, UINT64 *StructureSize,
                                         EFI_SEC_PLATFORM_INFORMATION_RECORD *Record) {
  if (StructureSize == nullptr) return EFI_INVALID_PARAMETER;
  // A null Record is answered like a short buffer, even if the stated size is large enough, so a
  // pure size query needs no buffer.
  if (*StructureSize < sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD) || Record == nullptr) {
    *StructureSize = sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD);
    return EFI_BUFFER_TOO_SMALL;
  }
  *StructureSize = sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD);
  Record->IA32HealthFlags.Uint32 = mSecHealthFlags;
  return EFI_SUCCESS;
}

// Installs one PPI whose descriptor (and interface copy, when Bytes is given)
// live in PEI pool, as a platform PEIM's would.
EFI_STATUS InstallFromPool(CONST EFI_PEI_SERVICES **Services, EFI_GUID *Guid, const void *Bytes, UINTN Size,
                           VOID *Interface) {
  VOID *Memory = nullptr;
  // One allocation holds the descriptor followed by Size bytes of interface, so there is a single
  // failure point and nothing to release if it fails.
  EFI_STATUS Status = (*Services)->AllocatePool(Services, sizeof(EFI_PEI_PPI_DESCRIPTOR) + Size, &Memory);
  if (EFI_ERROR(Status)) return Status;
  auto *Descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR *>(Memory);
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = Guid;
  Descriptor->Ppi = Interface;
  if (Bytes != nullptr) {
    // The copy starts right after the descriptor and replaces the Interface argument. With Bytes
    // null, Interface is published as given, which may itself be null for a PPI that only signals
    // an event.
    Descriptor->Ppi = Descriptor + 1;
    if (Size != 0) std::memcpy(Descriptor->Ppi, Bytes, Size);
  }
  return (*Services)->InstallPpi(Services, Descriptor);
}

EFI_SEC_PLATFORM_INFORMATION_PPI mSecPlatformInformationPpi = {SecPlatformInformation};

}  // namespace

// Passes the list's first descriptor; the core finds the second by walking on to the terminate
// flag.
void InstallCorePeiPpis(PeiCore &Core) { Core.InstallPpi(mCorePpis); }

const std::vector<std::string> &DefaultPlatformStandInOrder() {
  static const std::vector<std::string> Order = {"SecPlatformInformation", "SiliconPolicy", "MasterBootMode",
                                                 "TpmInitialized", "TpmInitializationDone"};
  return Order;
}

Depex PlatformStandInDependencies(std::string_view Name) {
  // What the platform PEIMs they stand for wait on: the policy producer reads
  // the setup variables; the TPM is started for the boot mode, and its
  // initialization ends after it is started.
  static const struct {
    const char *Name;
    const char *Expression;
  } kExpressions[] = {
      {"SiliconPolicy", "gEfiPeiReadOnlyVariable2PpiGuid"},
      {"TpmInitialized", "gEfiPeiMasterBootModePpiGuid"},
      {"TpmInitializationDone", "gPeiTpmInitializedPpiGuid"},
  };
  for (const auto &Entry : kExpressions) {
    // The parse result is dereferenced without a test, so each expression in the table has to be
    // one that Depex::Parse accepts.
    if (Name == Entry.Name) return *Depex::Parse(Entry.Expression);
  }
  // Names without an entry, such as MasterBootMode, wait on nothing. An unknown name also ends up
  // here; PlatformStandIn is what rejects it.
  return Depex();
}

std::optional<DispatchItem> PlatformStandIn(std::string_view Name, const PeiPlatformData &Data) {
  DispatchItem Item;
  Item.Name = std::string(Name);
  Item.Dependencies = PlatformStandInDependencies(Name);
  if (Name == "SecPlatformInformation") {
    // The entries capture copies of what they need, so the returned item stays usable after Data
    // is gone.
    UINT32 Health = Data.SecHealthFlags;
    Item.Entry = [Health](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **Services) {
      // The PPI function has no context argument, so the flags reach it through this file-level
      // variable. It is set when the item is dispatched, and the last such dispatch decides what
      // every core's PPI reports.
      mSecHealthFlags = Health;
      return InstallFromPool(Services, &gEfiSecPlatformInformationPpiGuid, nullptr, 0, &mSecPlatformInformationPpi);
    };
  } else if (Name == "SiliconPolicy") {
    std::vector<UINT8> Table = Data.SiliconPolicy;
    Item.Entry = [Table](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **Services) {
      return InstallFromPool(Services, &gSiliconInitPolicyPpiGuid, Table.data(), Table.size(), nullptr);
    };
  } else if (Name == "MasterBootMode") {
    EFI_BOOT_MODE Mode = Data.BootMode;
    Item.Entry = [Mode](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **Services) {
      // The mode is set before the PPI is installed because callback notifies run inside
      // InstallPpi, and one waiting for this PPI may read the boot mode at once. If setting it
      // fails, the PPI is not published.
      EFI_STATUS Status = (*Services)->SetBootMode(Services, Mode);
      if (EFI_ERROR(Status)) return Status;
      return InstallFromPool(Services, &gEfiPeiMasterBootModePpiGuid, nullptr, 0, nullptr);
    };
  } else if (Name == "TpmInitialized") {
    Item.Entry = [](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **Services) {
      return InstallFromPool(Services, &gPeiTpmInitializedPpiGuid, nullptr, 0, nullptr);
    };
  } else if (Name == "TpmInitializationDone") {
    Item.Entry = [](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **Services) {
      return InstallFromPool(Services, &gPeiTpmInitializationDonePpiGuid, nullptr, 0, nullptr);
    };
  } else {
    return std::nullopt;
  }
  return Item;
}

}  // namespace Host
