/** @file
  Keeps the platform's list of password-protected drives in SMRAM and, on an
  S3 resume, unlocks them again: the drive loses power in S3 and comes back
  locked, and the operating system resumes without asking for a password.

  The list arrives once per boot, before SmmReadyToBoot, through SMM
  communication. The message and the blocks it points to come from outside
  SMM: all of them must lie outside SMRAM, the 72 bytes are read once into
  SMRAM before any field is used, and sizes and counts are checked before a
  byte of the blocks is copied.

  The unlock runs only on the resume path: the S3-entry handler arms it and
  the unlock disarms it. Run at any other time it would stop a live port
  under the operating system's driver and send the passwords again.

  The data page is zeroed after every command: UNLOCK puts the password in
  it, and the page is runtime memory the operating system can read.
**/
#include "DriveUnlockResume.h"

#include <Register/AddressMap.h>
#include <Register/AhciRegs.h>
#include <Register/HostBridgeRegs.h>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/LockBoxLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/S3PciRegisterSave.h>
#include <Protocol/SmmReadyToBoot.h>
#include <Protocol/SmmSxDispatch2.h>

using namespace AhciRegs;

namespace {

constexpr UINT32 kSetSize = 9;
constexpr UINT32 kBelow4G = 0xFFFFFFFFu;
constexpr UINT8 kAtaIdentify = 0xEC;
constexpr UINT8 kAtaSecurityUnlock = 0xF2;
constexpr UINT32 kIdentifyAttempts = 3;
constexpr UINT32 kIdentifyMajorVersion = 80;  // IDENTIFY words
constexpr UINT32 kIdentifySecurity = 128;
constexpr UINT16 kSecurityLocked = BIT2;
constexpr UINT32 kMaxPorts = 32;

struct RegisterSpec {
  UINT32 Offset;
  UINT32 Width;
};

// What a controller and a bridge need back before their devices answer, in restore order.
constexpr RegisterSpec kControllerSet[kSetSize] = {
    {0x09, RESUME_REGISTER_WIDTH_8},  {0x3C, RESUME_REGISTER_WIDTH_8},  {0x10, RESUME_REGISTER_WIDTH_32},
    {0x14, RESUME_REGISTER_WIDTH_32}, {0x18, RESUME_REGISTER_WIDTH_32}, {0x1C, RESUME_REGISTER_WIDTH_32},
    {0x20, RESUME_REGISTER_WIDTH_32}, {0x24, RESUME_REGISTER_WIDTH_32}, {0x04, RESUME_REGISTER_WIDTH_8}};
constexpr RegisterSpec kBridgeSet[kSetSize] = {
    {0x18, RESUME_REGISTER_WIDTH_32}, {0x20, RESUME_REGISTER_WIDTH_32}, {0x3C, RESUME_REGISTER_WIDTH_8},
    {0x1C, RESUME_REGISTER_WIDTH_16}, {0x24, RESUME_REGISTER_WIDTH_32}, {0x28, RESUME_REGISTER_WIDTH_32},
    {0x2C, RESUME_REGISTER_WIDTH_32}, {0x30, RESUME_REGISTER_WIDTH_32}, {0x04, RESUME_REGISTER_WIDTH_8}};

DRIVE_UNLOCK_PAGES mPages;
EFI_HANDLE mCommHandle = NULL;
EFI_HANDLE mUnlockHandle = NULL;
BOOLEAN mMessageTaken = FALSE;
DRIVE_PASSWORD_S3_DEVICE *mDevices = NULL;  // SMRAM copy
UINTN mDeviceCount = 0;
UINT32 mBridges[DRIVE_PASSWORD_S3_MAX_BRIDGES];
UINTN mBridgeCount = 0;
RESUME_REGISTER_ENTRY *mRestore = NULL;
UINTN mRestoreCount = 0;
BOOLEAN mUnlockArmed = FALSE;

UINT32 Cf8Address(UINT32 Address) {
  return 0x80000000u | (((Address >> 20) & 0xFF) << 16) | (((Address >> 15) & 0x1F) << 11) |
         (((Address >> 12) & 0x7) << 8) | (Address & 0xFC);
}

UINT32 PciBase(CONST DRIVE_PASSWORD_S3_DEVICE *Record) {
  return ((Record->Bus & 0xFF) << 20) | ((Record->Device & 0x1F) << 15) | ((Record->Function & 0x7) << 12);
}

EFI_STATUS SaveLockBoxByte(UINT8 Value) {
  RETURN_STATUS Status = SaveLockBox(&gDrivePasswordS3ListLockBoxGuid, &Value, sizeof Value);
  // A reset that kept SMRAM kept last boot's box: this boot's answer replaces it.
  if (Status == RETURN_ALREADY_STARTED) Status = UpdateLockBox(&gDrivePasswordS3ListLockBoxGuid, 0, &Value, sizeof Value);
  return (EFI_STATUS)Status;
}

VOID FreePages() {
  UINT8 **Pages[] = {&mPages.Data, &mPages.ReceivedFis, &mPages.CommandList, &mPages.CommandTable};
  for (UINT8 **Page : Pages) {
    if (*Page != NULL) gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)*Page, 1);
    *Page = NULL;
  }
}

// Reads the message's blocks into SMRAM; Message is already the SMRAM copy.
EFI_STATUS TakeList(CONST DRIVE_PASSWORD_S3_COMM *Message) {
  UINT64 ListSize = Message->DeviceListSize;
  UINT64 BridgeCount = Message->BridgeCount;
  if (ListSize % sizeof(DRIVE_PASSWORD_S3_DEVICE) != 0 || BridgeCount > DRIVE_PASSWORD_S3_MAX_BRIDGES) {
    return EFI_INVALID_PARAMETER;
  }
  if (ListSize != 0 && !SmmIsBufferOutsideSmmValid(Message->DeviceList, ListSize)) return EFI_ACCESS_DENIED;
  if (BridgeCount != 0 &&
      !SmmIsBufferOutsideSmmValid(Message->BridgeList, DRIVE_PASSWORD_S3_BRIDGE_BLOCK_SIZE)) {
    return EFI_ACCESS_DENIED;
  }
  if (ListSize == 0) return SaveLockBoxByte(0);

  VOID *Copy = NULL;
  EFI_STATUS Status = gSmst->SmmAllocatePool(EfiRuntimeServicesData, (UINTN)ListSize, &Copy);
  if (EFI_ERROR(Status) || Copy == NULL) return EFI_OUT_OF_RESOURCES;
  CopyMem(Copy, (CONST VOID *)(UINTN)Message->DeviceList, (UINTN)ListSize);
  mDevices = (DRIVE_PASSWORD_S3_DEVICE *)Copy;
  mDeviceCount = (UINTN)(ListSize / sizeof(DRIVE_PASSWORD_S3_DEVICE));
  ZeroMem(mBridges, sizeof mBridges);
  if (BridgeCount != 0) CopyMem(mBridges, (CONST VOID *)(UINTN)Message->BridgeList, (UINTN)BridgeCount * sizeof(UINT32));
  mBridgeCount = (UINTN)BridgeCount;

  VOID *Registration = NULL;
  Status = gSmst->SmmRegisterProtocolNotify(&gSmmReadyToBootProtocolGuid, SaveResumeRegisterList, &Registration);
  if (!EFI_ERROR(Status)) Status = gSmst->SmiHandlerRegister(DriveUnlockOnResume, &gDriveUnlockOnResumeSmiGuid, &mUnlockHandle);
  if (!EFI_ERROR(Status)) Status = SaveLockBoxByte(1);
  return Status;
}

UINT32 ReadSet(RESUME_REGISTER_ENTRY *Entry, UINT32 Base, CONST RegisterSpec &Spec) {
  Entry->PciAddress = Base + Spec.Offset;
  Entry->Width = Spec.Width;
  Entry->Value = DriveUnlockConfigRead(Entry->PciAddress, Entry->Width);
  return 1;
}

VOID ClearDataPage() { ZeroMem(mPages.Data, 512); }

UINT16 IdentifyWord(UINT32 Word) {
  UINT16 Value;
  CopyMem(&Value, mPages.Data + 2 * Word, sizeof Value);
  return Value;
}

// IDENTIFY (at most three attempts), then UNLOCK when the drive says it is
// locked. The data page is zero again when this returns.
VOID IdentifyAndUnlock(CONST AHCI_PORT *Port, CONST DRIVE_PASSWORD_S3_DEVICE *Record) {
  UINT64 Data = (UINT64)(UINTN)mPages.Data;
  AHCI_ATA_COMMAND Identify = {};
  Identify.Command = kAtaIdentify;
  Identify.SectorCount = 1;
  BOOLEAN Identified = FALSE;
  UINT16 Security = 0;
  for (UINT32 Attempt = 0; Attempt < kIdentifyAttempts && !Identified; Attempt++) {
    EFI_STATUS Status = IssueCommand(Port, Record->PortMultiplierPort, TRUE, &Identify, Data, DRIVE_UNLOCK_TIMEOUT_10S);
    Identified = !EFI_ERROR(Status) && IdentifyWord(kIdentifyMajorVersion) != 0;
    Security = IdentifyWord(kIdentifySecurity);
    ClearDataPage();
  }
  if (!Identified || (Security & kSecurityLocked) == 0) return;
  AHCI_ATA_COMMAND Unlock = {};
  Unlock.Command = kAtaSecurityUnlock;
  Unlock.SectorCount = 1;
  UINT16 Control = (UINT16)(Record->Flags & DRIVE_PASSWORD_S3_FLAG_MASTER);
  CopyMem(mPages.Data, &Control, sizeof Control);
  CopyMem(mPages.Data + 2, Record->Password, sizeof Record->Password);
  (void)IssueCommand(Port, Record->PortMultiplierPort, FALSE, &Unlock, Data, DRIVE_UNLOCK_TIMEOUT_10S);
  ClearDataPage();
}

// An AHCI base the unlock may write through: assigned, in the MMIO range
// above the top of low DRAM (as far as a host bridge that answers tells), and
// with the port's registers below 4 GB and outside SMRAM. A base of 0 (the
// BAR never assigned, or the restore list missing after an allocation
// failure) would put the controller's registers over low DRAM.
BOOLEAN AhciBaseUsable(UINT32 Abar, UINT32 Port) {
  if (Abar == 0) return FALSE;
  UINT32 Tolud = DriveUnlockConfigRead(HostBridgeRegs::kTopOfLowDram, RESUME_REGISTER_WIDTH_32);
  if (Tolud != 0xFFFFFFFFu && Abar < (Tolud & HostBridgeRegs::kTopOfLowDramMask)) return FALSE;
  UINT64 End = (UINT64)Abar + PortRegister(Port, 0) + kPortSize;
  if (End > (UINT64)kBelow4G + 1) return FALSE;
  return SmmIsBufferOutsideSmmValid(Abar, End - Abar);
}

VOID UnlockDrive(CONST DRIVE_PASSWORD_S3_DEVICE *Record) {
  UINT32 Base = PciBase(Record);
  UINT8 BaseClass = (UINT8)DriveUnlockConfigRead(Base + kCfgBaseClass, RESUME_REGISTER_WIDTH_8);
  UINT8 SubClass = (UINT8)DriveUnlockConfigRead(Base + kCfgSubClass, RESUME_REGISTER_WIDTH_8);
  if (BaseClass != kBaseClassStorage || (SubClass != kSubClassRaid && SubClass != kSubClassSata)) return;
  // A port number beyond the controller's 32 would address registers past ABAR.
  if (Record->Port >= kMaxPorts) return;
  UINT32 Abar = DriveUnlockConfigRead(Base + kCfgAbar, RESUME_REGISTER_WIDTH_32) & kAbarMask;
  if (!AhciBaseUsable(Abar, Record->Port)) return;
  AHCI_PORT Port = {Abar, Record->Port, &mPages};
  if (MmioRead32(Port.Abar) == 0xFFFFFFFFu) return;

  const UINT32 Saved[] = {kPxClb, kPxClbu, kPxFb, kPxFbu, kPxIe, kPxCmd, kPxSctl, kPxSerr};
  UINT32 Values[8];
  for (UINTN K = 0; K < 8; K++) Values[K] = MmioRead32(Port.Abar + PortRegister(Port.Port, Saved[K]));
  MmioOr32(Port.Abar + kGhc, kGhcAe);

  if ((MmioRead32(Port.Abar + kPi) & (1u << Port.Port)) != 0 && !EFI_ERROR(StopPort(&Port))) {
    auto At = [&](UINT32 Register) { return Port.Abar + PortRegister(Port.Port, Register); };
    (void)StopFisReceive(&Port);
    MmioWrite32(At(kPxClb), (UINT32)(UINTN)mPages.CommandList);
    MmioWrite32(At(kPxClbu), 0);
    MmioWrite32(At(kPxFb), (UINT32)(UINTN)mPages.ReceivedFis);
    MmioWrite32(At(kPxFbu), 0);
    MmioOr32(At(kPxCmd), kCmdFre);
    (void)WaitRegister(&Port, kPxCmd, kCmdFr, kCmdFr, DRIVE_UNLOCK_TIMEOUT_3S);
    if ((MmioRead32(Port.Abar + kCap) & kCapSss) != 0) MmioOr32(At(kPxCmd), kCmdSud);
    MmioWrite32(At(kPxSctl), MmioRead32(At(kPxSctl)) & kSctlKeep);
    MmioWrite32(At(kPxIe), 0);
    MmioWrite32(At(kPxSerr), MmioRead32(At(kPxSerr)));
    if (!EFI_ERROR(ResetPort(&Port))) IdentifyAndUnlock(&Port, Record);
  }
  (void)StopFisReceive(&Port);
  const UINT32 Restore[] = {kPxClb, kPxClbu, kPxFb, kPxFbu, kPxSctl, kPxSerr, kPxIe, kPxCmd};
  for (UINT32 Register : Restore) {
    for (UINTN K = 0; K < 8; K++) {
      if (Saved[K] == Register) MmioWrite32(Port.Abar + PortRegister(Port.Port, Register), Values[K]);
    }
  }
}

}  // namespace

UINT32 DriveUnlockConfigRead(UINT32 Address, UINT32 Width) {
  // Only the first 256 bytes of a function answer through 0xCF8.
  if ((Address & 0xFFF) > 0xFF) return Width == RESUME_REGISTER_WIDTH_8 ? 0xFF : Width == RESUME_REGISTER_WIDTH_16 ? 0xFFFF : 0xFFFFFFFFu;
  BOOLEAN Interrupts = SaveAndDisableInterrupts();
  UINT32 Saved = IoRead32(AddressMap::kPciConfigAddressPort);
  IoWrite32(AddressMap::kPciConfigAddressPort, Cf8Address(Address));
  UINTN Data = AddressMap::kPciConfigDataPort + (Address & 3);
  UINT32 Value = Width == RESUME_REGISTER_WIDTH_8    ? IoRead8(Data)
                 : Width == RESUME_REGISTER_WIDTH_16 ? IoRead16(Data)
                                                     : IoRead32(AddressMap::kPciConfigDataPort);
  IoWrite32(AddressMap::kPciConfigAddressPort, Saved);
  SetInterruptState(Interrupts);
  return Value;
}

VOID DriveUnlockConfigWrite(UINT32 Address, UINT32 Width, UINT32 Value) {
  if ((Address & 0xFFF) > 0xFF) return;
  BOOLEAN Interrupts = SaveAndDisableInterrupts();
  UINT32 Saved = IoRead32(AddressMap::kPciConfigAddressPort);
  IoWrite32(AddressMap::kPciConfigAddressPort, Cf8Address(Address));
  UINTN Data = AddressMap::kPciConfigDataPort + (Address & 3);
  if (Width == RESUME_REGISTER_WIDTH_8) {
    IoWrite8(Data, (UINT8)Value);
  } else if (Width == RESUME_REGISTER_WIDTH_16) {
    IoWrite16(Data, (UINT16)Value);
  } else {
    IoWrite32(AddressMap::kPciConfigDataPort, Value);
  }
  IoWrite32(AddressMap::kPciConfigAddressPort, Saved);
  SetInterruptState(Interrupts);
}

CONST DRIVE_UNLOCK_PAGES *DriveUnlockPagesInUse(VOID) { return &mPages; }

CONST RESUME_REGISTER_ENTRY *DriveUnlockRestoreList(UINTN *Count) {
  if (Count != NULL) *Count = mRestoreCount;
  return mRestore;
}

EFI_STATUS EFIAPI DrivePasswordS3CommHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                             UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  if (CommBuffer == NULL || CommBufferSize == NULL || *CommBufferSize != sizeof(DRIVE_PASSWORD_S3_COMM)) {
    return EFI_SUCCESS;
  }
  // A message inside SMRAM is not read, and its status not written.
  if (!SmmIsBufferOutsideSmmValid((PHYSICAL_ADDRESS)(UINTN)CommBuffer, sizeof(DRIVE_PASSWORD_S3_COMM))) {
    return EFI_SUCCESS;
  }
  DRIVE_PASSWORD_S3_COMM Message;
  CopyMem(&Message, CommBuffer, sizeof Message);
  EFI_STATUS Status;
  if (mMessageTaken) {
    Status = EFI_ACCESS_DENIED;
  } else {
    mMessageTaken = TRUE;
    Status = TakeList(&Message);
  }
  UINT64 Result = Status;
  CopyMem((UINT8 *)CommBuffer + OFFSET_OF(DRIVE_PASSWORD_S3_COMM, Status), &Result, sizeof Result);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseDrivePasswordS3Comm(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (void)Protocol;
  (void)Interface;
  (void)Handle;
  if (mCommHandle != NULL) gSmst->SmiHandlerUnRegister(mCommHandle);
  mCommHandle = NULL;
  if (!mMessageTaken) {
    mMessageTaken = TRUE;
    (void)SaveLockBoxByte(0);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SaveResumeRegisterList(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (void)Protocol;
  (void)Interface;
  (void)Handle;
  if (mRestore != NULL || mDevices == NULL) return EFI_SUCCESS;
  UINTN Controllers = 0;
  for (UINTN K = 0; K < mDeviceCount; K++) {
    if (K == 0 || PciBase(&mDevices[K]) != PciBase(&mDevices[K - 1])) Controllers++;
  }
  S3_PCI_REGISTER_SAVE_PROTOCOL *Save = NULL;
  UINTN TableCount = 0;
  S3_PCI_REGISTER_SAVE_ENTRY *Table = NULL;
  UINTN Extra = 0;
  if (!EFI_ERROR(gSmst->SmmLocateProtocol(&gS3PciRegisterSaveProtocolGuid, NULL, (VOID **)&Save)) && Save != NULL &&
      !EFI_ERROR(Save->GetTable(&TableCount, (VOID **)&Table)) && Table != NULL) {
    for (UINTN T = 0; T < TableCount; T++) Extra += Table[T].RegisterCount;
  } else {
    TableCount = 0;
  }
  UINTN Total = Extra + kSetSize * Controllers + kSetSize * mBridgeCount;
  VOID *List = NULL;
  if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, Total * sizeof(RESUME_REGISTER_ENTRY), &List)) ||
      List == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem(List, Total * sizeof(RESUME_REGISTER_ENTRY));
  RESUME_REGISTER_ENTRY *Entries = (RESUME_REGISTER_ENTRY *)List;
  UINTN N = 0;
  for (UINTN B = 0; B < mBridgeCount; B++) {
    for (CONST RegisterSpec &Spec : kBridgeSet) N += ReadSet(&Entries[N], mBridges[B] & ~0xFFFu, Spec);
  }
  for (UINTN K = 0; K < mDeviceCount; K++) {
    if (K != 0 && PciBase(&mDevices[K]) == PciBase(&mDevices[K - 1])) continue;
    for (CONST RegisterSpec &Spec : kControllerSet) N += ReadSet(&Entries[N], PciBase(&mDevices[K]), Spec);
  }
  for (UINTN T = 0; T < TableCount && N < Total; T++) {
    for (UINTN R = 0; R < Table[T].RegisterCount && N < Total; R++) {
      RegisterSpec Spec = {Table[T].Registers[R].Offset % 0x1000, Table[T].Registers[R].Width};
      N += ReadSet(&Entries[N], Table[T].PciAddress, Spec);
    }
  }
  mRestore = Entries;
  mRestoreCount = N;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriveUnlockArmOnS3Entry(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                          UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  mUnlockArmed = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriveUnlockOnResume(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                      UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  // Only once per S3 resume; at any other time the ports belong to the operating system.
  if (!mUnlockArmed || mDevices == NULL) return EFI_SUCCESS;
  mUnlockArmed = FALSE;
  for (UINTN K = 0; K < mRestoreCount; K++) {
    DriveUnlockConfigWrite(mRestore[K].PciAddress, mRestore[K].Width, mRestore[K].Value);
  }
  for (UINTN K = 0; K < mDeviceCount; K++) UnlockDrive(&mDevices[K]);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriveUnlockResumeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  // A boot starts with nothing received and nothing armed.
  mPages = DRIVE_UNLOCK_PAGES{};
  mCommHandle = NULL;
  mUnlockHandle = NULL;
  mMessageTaken = FALSE;
  mDevices = NULL;
  mDeviceCount = 0;
  mBridgeCount = 0;
  mRestore = NULL;
  mRestoreCount = 0;
  mUnlockArmed = FALSE;
  UINT8 **Pages[] = {&mPages.Data, &mPages.ReceivedFis, &mPages.CommandList, &mPages.CommandTable};
  for (UINT8 **Page : Pages) {
    EFI_PHYSICAL_ADDRESS Address = kBelow4G;
    EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 1, &Address);
    if (EFI_ERROR(Status)) {
      FreePages();
      return Status;
    }
    *Page = (UINT8 *)(UINTN)Address;
  }
  ClearDataPage();

  EFI_SMM_SX_DISPATCH2_PROTOCOL *Sx = NULL;
  EFI_STATUS Status = gSmst->SmmLocateProtocol(&gEfiSmmSxDispatch2ProtocolGuid, NULL, (VOID **)&Sx);
  EFI_HANDLE SxHandle = NULL;
  if (!EFI_ERROR(Status) && Sx != NULL) {
    EFI_SMM_SX_REGISTER_CONTEXT S3Entry = {SxS3, SxEntry};
    Status = Sx->Register(Sx, DriveUnlockArmOnS3Entry, &S3Entry, &SxHandle);
  } else if (!EFI_ERROR(Status)) {
    Status = EFI_NOT_FOUND;
  }
  if (!EFI_ERROR(Status)) Status = gSmst->SmiHandlerRegister(DrivePasswordS3CommHandler, &gDrivePasswordS3SmmCommGuid, &mCommHandle);
  VOID *Registration = NULL;
  if (!EFI_ERROR(Status)) {
    Status = gSmst->SmmRegisterProtocolNotify(&gSmmReadyToBootProtocolGuid, CloseDrivePasswordS3Comm, &Registration);
  }
  if (EFI_ERROR(Status)) {
    if (mCommHandle != NULL) gSmst->SmiHandlerUnRegister(mCommHandle);
    mCommHandle = NULL;
    if (SxHandle != NULL) Sx->UnRegister(Sx, SxHandle);
    FreePages();
  }
  return Status;
}
