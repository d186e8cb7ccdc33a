/** @file
  The boot policy kept by setup: the QX_UefiBootOrder and QX_LegacyBootOrder
  lists with their switches, QX_BootOptions, their compaction when an option
  goes away, and the predicates that decide whether an option may boot.

  The three variables are runtime-writable: a value of the wrong size counts
  as missing, and a stored count above 25 reads as 25.
**/
#include "BootManagerLibInternal.h"

namespace {

// The image's cache of the three variables.
QX_BOOT_ORDER *mQxLegacyOrder = NULL;
QX_BOOT_ORDER *mQxUefiOrder = NULL;
UINT8 *mQxBootOptions = NULL;
// TRUE only while all three cache pointers are set. Readers test it, directly or through
// LoadQxBootVariables, before they dereference one of them.
BOOLEAN mQxValid = FALSE;
// IsLegacyEntryEnabled's own copy, kept once read.
QX_BOOT_ORDER *mLegacyEntryCopy = NULL;

// Option numbers sit unaligned in the packed record: reach them through bytes.
UINT16 QxNumber(CONST QX_BOOT_ORDER *Order, UINTN Index) {
  return BmRead16((CONST UINT8 *)Order + __builtin_offsetof(QX_BOOT_ORDER, OptionNumber) + Index * sizeof(UINT16));
}
VOID SetQxNumber(QX_BOOT_ORDER *Order, UINTN Index, UINT16 Value) {
  UINT8 *At = (UINT8 *)Order + __builtin_offsetof(QX_BOOT_ORDER, OptionNumber) + Index * sizeof(UINT16);
  // Stored low byte first: 0x0012 becomes the bytes 12 00.
  At[0] = (UINT8)Value;
  At[1] = (UINT8)(Value >> 8);
}

// Loops over the entries use this bound instead of Count itself, because a large stored count
// would carry them past the end of the record.
UINTN ClampedCount(CONST QX_BOOT_ORDER *Order) {
  return Order->Count > QX_BOOT_ORDER_MAX_ENTRIES ? QX_BOOT_ORDER_MAX_ENTRIES : Order->Count;
}

// A QX list of exactly its 104 bytes, in pool, with its count clamped.
QX_BOOT_ORDER *ReadQxOrder(CONST CHAR16 *Name) {
  UINTN Size = 0;
  QX_BOOT_ORDER *Order = (QX_BOOT_ORDER *)GetGlobalVariableAlloc(Name, &gSetupOptionsVariableGuid, &Size);
  if (Order != NULL && Size != sizeof(QX_BOOT_ORDER)) {
    FreePool(Order);
    return NULL;
  }
  if (Order != NULL) Order->Count = (UINT16)ClampedCount(Order);
  return Order;
}

// QX_BootOptions with at least the bytes this library reads.
UINT8 *ReadQxBootOptions(VOID) {
  UINTN Size = 0;
  UINT8 *Options = (UINT8 *)GetGlobalVariableAlloc(QX_BOOT_OPTIONS_VARIABLE_NAME, &gSetupOptionsVariableGuid, &Size);
  // A longer value is accepted here, unlike the two order lists, which must have their exact size.
  if (Options != NULL && Size < QX_BOOT_OPTIONS_SIZE) {
    FreePool(Options);
    return NULL;
  }
  return Options;
}

VOID FreeCache(VOID) {
  if (mQxLegacyOrder != NULL) FreePool(mQxLegacyOrder);
  if (mQxUefiOrder != NULL) FreePool(mQxUefiOrder);
  if (mQxBootOptions != NULL) FreePool(mQxBootOptions);
  mQxLegacyOrder = NULL;
  mQxUefiOrder = NULL;
  mQxBootOptions = NULL;
  mQxValid = FALSE;
}

// The option's path walked node by node, bounded by its validated size.
template <typename Visit>
VOID ForEachNode(CONST EFI_DEVICE_PATH_PROTOCOL *Path, Visit &&Fn) {
  // GetDevicePathSize gives 0 for a malformed path, so the walk below only follows node lengths
  // that were checked. It ends at the first end-type node, which means that only the first
  // instance of a multi-instance path is visited.
  if (Path == NULL || GetDevicePathSize(Path) == 0) return;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEndType(Node); Node = NextDevicePathNode(Node)) {
    if (!Fn(Node)) return;
  }
}

BOOLEAN IsNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType;
}

// TRUE when the path is a BBS node of the embedded-network device type.
BOOLEAN IsBbsNetworkPath(CONST BOOT_OPTION *Option) {
  if (!IsBbsBootOption(Option)) return FALSE;
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = Option->FilePath;
  // The device type is the first field after the node header; a node too short to hold it is not
  // read.
  if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(UINT16)) return FALSE;
  return BmRead16((CONST UINT8 *)Node + sizeof(EFI_DEVICE_PATH_PROTOCOL)) == BBS_TYPE_EMBEDDED_NETWORK;
}

UINT32 TrailerFlags(CONST BOOT_OPTION *Option) {
  // Without the signature the flag bits carry no meaning, so such an option counts as having none:
  // neither hidden nor in a category.
  return Option->Trailer.Signature == BOOT_OPTION_TRAILER_SIGNATURE ? Option->Trailer.Flags : 0;
}

}  // namespace

// Forgets the cached policy, so that the next use reads the variables again. With FreeBuffers
// FALSE the pointers are dropped and their pool is left allocated. This is also the one place that
// clears IsLegacyEntryEnabled's separate copy; LoadQxBootVariables(TRUE) leaves that one alone.
VOID EFIAPI BmResetPolicyCache(BOOLEAN FreeBuffers) {
  if (FreeBuffers) {
    FreeCache();
    if (mLegacyEntryCopy != NULL) FreePool(mLegacyEntryCopy);
  }
  mQxLegacyOrder = NULL;
  mQxUefiOrder = NULL;
  mQxBootOptions = NULL;
  mQxValid = FALSE;
  mLegacyEntryCopy = NULL;
  BmForgetBdsTable();
  BmForgetModalGuard();
  BmForgetPrebootAuthState();
}

// All or nothing: if one of the three variables is missing, the others are freed too and FALSE is
// returned. A failure is not remembered, so the next call tries the reads again. Reload frees the
// old buffers first, which invalidates pointers handed out by the two getters below.
BOOLEAN EFIAPI LoadQxBootVariables(BOOLEAN Reload) {
  if (Reload) FreeCache();
  if (mQxValid) return TRUE;
  mQxLegacyOrder = ReadQxOrder(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME);
  mQxUefiOrder = ReadQxOrder(QX_UEFI_BOOT_ORDER_VARIABLE_NAME);
  mQxBootOptions = ReadQxBootOptions();
  if (mQxLegacyOrder == NULL || mQxUefiOrder == NULL || mQxBootOptions == NULL) {
    FreeCache();
    return FALSE;
  }
  mQxValid = TRUE;
  return TRUE;
}

// The result points into the cache and stays owned by it: callers must not free it, nor keep it
// across a reload or a reset.
CONST QX_BOOT_ORDER *EFIAPI GetCachedQxBootOrder(BOOLEAN Legacy) {
  if (!mQxValid) return NULL;
  return Legacy ? mQxLegacyOrder : mQxUefiOrder;
}

CONST UINT8 *EFIAPI GetCachedQxBootOptions(VOID) { return mQxValid ? mQxBootOptions : NULL; }

// Works on the caller's buffer only; nothing is written to the store. Order holds entry indexes
// plus one. Example: numbers {1, 5, 3, 7} with Order {2, 4, 1, 3}, removing 5 (Entry 1), give
// numbers {1, 3, 7} and Order {4, 1, 3, 0}, which the last loop renumbers to {3, 1, 2, 0}.
BOOLEAN EFIAPI QxBootOrderRemoveOption(QX_BOOT_ORDER *Order, UINT16 OptionNumber) {
  if (Order == NULL) return FALSE;
  UINTN Count = ClampedCount(Order);
  UINTN Entry = Count;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (QxNumber(Order, Index) == OptionNumber) {
      Entry = Index;
      break;
    }
  }
  if (Entry == Count) return FALSE;
  // The entry's number and switch leave; the last used slots keep their old values.
  for (UINTN K = Entry; K + 1 < Count; K++) {
    SetQxNumber(Order, K, QxNumber(Order, K + 1));
    Order->EntryEnabled[K] = Order->EntryEnabled[K + 1];
  }
  // Its place in the display order leaves too.
  BOOLEAN Shifting = FALSE;
  for (UINTN K = 0; K + 1 < Count; K++) {
    if (!Shifting && Order->Order[K] == Entry + 1) Shifting = TRUE;
    if (Shifting) Order->Order[K] = Order->Order[K + 1];
  }
  // When the removed entry was displayed last, the loop above never starts shifting, and this zero
  // is what takes it out.
  Order->Order[Count - 1] = 0;
  Count--;
  Order->Count = (UINT16)Count;
  // Entries behind the removed one move up one index.
  for (UINTN K = 0; K < Count; K++) {
    if (Order->Order[K] > Entry) Order->Order[K]--;
  }
  return TRUE;
}

// Read, edit and write back in one step, on a private copy: the cached lists keep the old entry
// until they are reloaded. The variable is written only when the number was listed; otherwise the
// result is EFI_NOT_FOUND, as for a missing list.
EFI_STATUS EFIAPI QxBootOrderDeleteOption(CONST CHAR16 *VariableName, UINT16 OptionNumber) {
  if (VariableName == NULL) return EFI_INVALID_PARAMETER;
  QX_BOOT_ORDER *Order = ReadQxOrder(VariableName);
  if (Order == NULL) return EFI_NOT_FOUND;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (QxBootOrderRemoveOption(Order, OptionNumber)) {
    Status = gRT->SetVariable((CHAR16 *)VariableName, &gSetupOptionsVariableGuid, BM_VARIABLE_NV_BS_RT,
                              sizeof(QX_BOOT_ORDER), Order);
  }
  FreePool(Order);
  return Status;
}

BOOLEAN EFIAPI IsBbsBootOption(CONST BOOT_OPTION *Option) {
  if (Option == NULL || Option->FilePath == NULL || GetDevicePathSize(Option->FilePath) == 0) return FALSE;
  return IsNode(Option->FilePath, BBS_DEVICE_PATH, BBS_BBS_DP);
}

BOOLEAN EFIAPI GetBbsIndexOfOption(CONST BOOT_OPTION *Option, UINT16 *BbsIndex) {
  if (Option == NULL || BbsIndex == NULL || Option->OptionalData == NULL || Option->OptionalDataSize < sizeof(UINT16)) {
    return FALSE;
  }
  *BbsIndex = BmRead16(Option->OptionalData);
  return TRUE;
}

// An option that no entry names is not disabled, and neither is one whose policy cannot be loaded.
// Callers that must refuse without a policy have to check the load themselves, as
// IsBootOptionAllowed does.
BOOLEAN EFIAPI IsOptionDisabledInQxOrder(CONST BOOT_OPTION *Option) {
  if (Option == NULL || !LoadQxBootVariables(FALSE)) return FALSE;
  CONST QX_BOOT_ORDER *Order = IsBbsBootOption(Option) ? mQxLegacyOrder : mQxUefiOrder;
  UINTN Count = ClampedCount(Order);
  for (UINTN Index = 0; Index < Count; Index++) {
    if (QxNumber(Order, Index) == Option->OptionNumber) return Order->EntryEnabled[Index] == 0;
  }
  return FALSE;
}

BOOLEAN EFIAPI IsUsbBootOption(CONST BOOT_OPTION *Option) {
  if (Option == NULL) return FALSE;
  if (IsBbsBootOption(Option)) {
    UINT16 Index;
    return GetBbsIndexOfOption(Option, &Index) && Index >= BBS_USB_INDEX_FIRST && Index <= BBS_USB_INDEX_LAST;
  }
  BOOLEAN Usb = FALSE;
  ForEachNode(Option->FilePath, [&](CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
    Usb = IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_DP) || IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
    // Stop at the first USB node: Usb is assigned anew for each node, so a later one would
    // overwrite the answer.
    return !Usb;
  });
  return Usb;
}

BOOLEAN EFIAPI IsNetworkBootOption(CONST BOOT_OPTION *Option) {
  if (Option == NULL) return FALSE;
  CONST EFI_DEVICE_PATH_PROTOCOL *Last = NULL;
  ForEachNode(Option->FilePath, [&](CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
    // Only the node before the end decides. A path that goes on after its IP node, for example
    // with a URI node, is not a network option here.
    Last = Node;
    return TRUE;
  });
  return Last != NULL &&
         (IsNode(Last, MESSAGING_DEVICE_PATH, MSG_IPv4_DP) || IsNode(Last, MESSAGING_DEVICE_PATH, MSG_IPv6_DP));
}

// Removable by its trailer and neither USB nor network; what remains is governed by the CD-ROM
// switch in IsBootOptionAllowed.
BOOLEAN EFIAPI IsOpticalBootOption(CONST BOOT_OPTION *Option) {
  if (Option == NULL) return FALSE;
  if (BOOT_TRAILER_CATEGORY(TrailerFlags(Option)) != BOOT_CATEGORY_REMOVABLE) return FALSE;
  return !IsUsbBootOption(Option) && !IsBbsNetworkPath(Option) && !IsNetworkBootOption(Option);
}

// The checks run from general to specific: list switch, the entry's own switch, device class
// switch, hidden flag. Applications skip the list switch but not the others, so with no policy
// loaded a USB or optical application is still refused.
BOOLEAN EFIAPI IsBootOptionAllowed(CONST BOOT_OPTION *Option) {
  if (Option == NULL) return FALSE;
  BOOLEAN Application = (Option->Attributes & LOAD_OPTION_CATEGORY) == LOAD_OPTION_CATEGORY_APP;
  BOOLEAN Loaded = LoadQxBootVariables(FALSE);
  if (!Application) {
    // The list switch fails closed: without the policy only applications boot.
    CONST QX_BOOT_ORDER *List = IsBbsBootOption(Option) ? mQxLegacyOrder : mQxUefiOrder;
    if (!Loaded || List->ListEnabled == 0) return FALSE;
  }
  if (IsOptionDisabledInQxOrder(Option)) return FALSE;

  BOOLEAN Allowed;
  if (IsUsbBootOption(Option)) {
    // A network path over a USB adapter contains a USB node too, so the USB switch must not block
    // it.
    Allowed = (Loaded && mQxBootOptions[QX_BOOT_OPTIONS_USB] != 0) || IsNetworkBootOption(Option) ||
              IsBbsNetworkPath(Option);
  } else if (IsOpticalBootOption(Option)) {
    Allowed = Loaded && mQxBootOptions[QX_BOOT_OPTIONS_CDROM] != 0;
  } else {
    Allowed = TRUE;
  }
  if (Allowed && (TrailerFlags(Option) & BOOT_TRAILER_HIDDEN) != 0) Allowed = FALSE;
  return Allowed;
}

BOOLEAN EFIAPI IsNetworkBootEnabled(VOID) {
  // Read afresh on each call, so a changed setting counts without a cache reload. Only the value 1
  // enables; the USB and CD-ROM switches accept any nonzero value.
  UINT8 *Options = ReadQxBootOptions();
  if (Options == NULL) return FALSE;
  BOOLEAN Enabled = Options[QX_BOOT_OPTIONS_NETWORK] == 1;
  FreePool(Options);
  return Enabled;
}

// Finds the list entry whose stored option is a BBS option carrying BbsIndex and returns its
// switch. Entries whose option cannot be loaded are passed over, and an index that no entry
// carries counts as enabled, as does a missing list.
BOOLEAN EFIAPI IsLegacyEntryEnabled(UINT16 BbsIndex) {
  if (mLegacyEntryCopy == NULL) mLegacyEntryCopy = ReadQxOrder(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME);
  if (mLegacyEntryCopy == NULL) return TRUE;
  UINTN Count = ClampedCount(mLegacyEntryCopy);
  for (UINTN Index = 0; Index < Count; Index++) {
    BOOT_OPTION Option;
    if (EFI_ERROR(LoadBootOptionByNumber(QxNumber(mLegacyEntryCopy, Index), &Option))) continue;
    UINT16 OptionIndex;
    BOOLEAN Match = IsBbsBootOption(&Option) && GetBbsIndexOfOption(&Option, &OptionIndex) && OptionIndex == BbsIndex;
    EfiBootManagerFreeLoadOption(&Option);
    if (Match) return mLegacyEntryCopy->EntryEnabled[Index] != 0;
  }
  return TRUE;
}
