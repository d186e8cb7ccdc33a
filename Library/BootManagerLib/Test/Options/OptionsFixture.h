// A fresh machine and DXE core for the load-option, policy and console tests,
// with byte-level builders for the variables they read, and hooks on the
// runtime services to inject read errors.
#pragma once
#include "../CallerId.h"

#include <DxeCore.h>
#include <Machine.h>

#include <Guid/BootManagerVariables.h>
#include <Guid/GlobalVariable.h>
#include <Library/BootManagerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "BootManagerLibInternal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OptionsTest {

using Bytes = std::vector<UINT8>;

// ---- device paths ----
inline Bytes Node(UINT8 Type, UINT8 Sub, Bytes Body) {
  // The length counts the 4-byte header as well as the body and is stored low byte first: a PCI
  // body of 2 bytes gives 6, 0.
  Bytes N{Type, Sub, UINT8(4 + Body.size()), UINT8((4 + Body.size()) >> 8)};
  N.insert(N.end(), Body.begin(), Body.end());
  return N;
}
inline Bytes End() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }
// Joins the nodes and adds the end node itself, so the nodes passed in must not contain one.
inline Bytes Path(std::initializer_list<Bytes> Nodes) {
  Bytes P;
  for (auto &N : Nodes) P.insert(P.end(), N.begin(), N.end());
  Bytes E = End();
  P.insert(P.end(), E.begin(), E.end());
  return P;
}
inline Bytes Root() { return Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}); }
// The node stores the function before the device, the reverse of the parameters: Pci(0x17, 0) has
// the body 0, 0x17.
inline Bytes Pci(UINT8 Dev, UINT8 Fn) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {Fn, Dev}); }
inline Bytes Sata(UINT8 Port) { return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {Port, 0, 0xFF, 0xFF, 0, 0}); }
inline Bytes Usb(UINT8 Port) { return Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {Port, 0}); }
inline Bytes UsbClass() { return Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0xFF, 0xFF, 0xFF, 0xFF, 8, 6, 0x50}); }
// This and the two IP nodes have zero bodies of the full size for their type, 37, 27 and 60 bytes
// with the header. They serve where the kind of node matters and not the address in it.
inline Bytes Mac() { return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(33, 0)); }
inline Bytes Ipv4() { return Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Bytes(23, 0)); }
inline Bytes Ipv6() { return Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Bytes(56, 0)); }
// The text has no NUL; the node length alone says where it ends.
inline Bytes Uri() { return Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, {'h', 't'}); }
// Writes the name as 16-bit units, low byte first, with a 16-bit NUL that counts in the node
// length: "\\A" gives 4 + 4 + 2 = 10 bytes.
inline Bytes File(const std::u16string &Name) {
  Bytes B;
  for (char16_t C : Name) {
    B.push_back(UINT8(C));
    B.push_back(UINT8(C >> 8));
  }
  B.push_back(0);
  B.push_back(0);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, B);
}
// The body is the device type, two zero bytes and the text with a one-byte NUL. Unlike File the
// text is 8-bit, so "Disk" gives 4 + 4 + 5 = 13 bytes.
inline Bytes Bbs(UINT16 DeviceType, const char *Text = "Disk") {
  Bytes B{UINT8(DeviceType), UINT8(DeviceType >> 8), 0, 0};
  for (const char *C = Text; *C; C++) B.push_back(UINT8(*C));
  B.push_back(0);
  return Node(BBS_DEVICE_PATH, BBS_BBS_DP, B);
}
// A view of the vector, not a copy. The Bytes must outlive the pointer and must not grow while it
// is in use.
inline const EFI_DEVICE_PATH_PROTOCOL *Dp(const Bytes &P) { return (const EFI_DEVICE_PATH_PROTOCOL *)P.data(); }
// Instances joined into one multi-instance path.
inline Bytes Multi(std::initializer_list<Bytes> Instances) {
  // Each instance must be a finished path, as Path() returns it, and the list must not be empty,
  // because bytes are patched by their distance from the end.
  Bytes M;
  for (auto &I : Instances) {
    M.insert(M.end(), I.begin(), I.end());
    // An end node is type, subtype, 4, 0, so the third byte from the end is the subtype. It is
    // turned into an end of instance for every path, the last one included.
    M[M.size() - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  }
  // The last instance gets its end-entire subtype back. Without this a walk over the path would
  // not stop at the end of the buffer.
  M[M.size() - 3] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  return M;
}

// ---- variable images ----
inline void Put16(Bytes &B, UINT16 V) {
  B.push_back(UINT8(V));
  B.push_back(UINT8(V >> 8));
}
// Low half first, so 0x11 becomes 11 00 00 00.
inline void Put32(Bytes &B, UINT32 V) {
  Put16(B, UINT16(V));
  Put16(B, UINT16(V >> 16));
}
// The NUL is always added: an empty string gives two zero bytes, which is how an empty description
// is stored.
inline Bytes Ucs2(const std::u16string &S) {
  Bytes B;
  for (char16_t C : S) Put16(B, C);
  Put16(B, 0);
  return B;
}
// A Boot####/Driver#### image; Trailer given: its flags followed by "ISXQ".
inline Bytes OptionImage(UINT32 Attributes, const std::u16string &Description, const Bytes &FilePath,
                         const Bytes &Optional = {}, std::optional<UINT32> TrailerFlags = std::nullopt) {
  Bytes B;
  Put32(B, Attributes);
  // The path length comes before the description although the path itself follows it. It covers
  // the path only; the size of the optional data is not stored anywhere and follows from the size
  // of the variable.
  Put16(B, UINT16(FilePath.size()));
  Bytes D = Ucs2(Description);
  B.insert(B.end(), D.begin(), D.end());
  B.insert(B.end(), FilePath.begin(), FilePath.end());
  B.insert(B.end(), Optional.begin(), Optional.end());
  // Tests whether flags were given, not their value: flags of 0 still produce a trailer, while
  // leaving the argument out gives a plain load option.
  if (TrailerFlags) {
    Put32(B, *TrailerFlags);
    B.insert(B.end(), {'I', 'S', 'X', 'Q'});
  }
  return B;
}
inline Bytes Order(std::initializer_list<UINT16> Numbers) {
  Bytes B;
  for (UINT16 N : Numbers) Put16(B, N);
  return B;
}
// Count is a field of its own and is not derived from the vectors, so a test can store a count
// that disagrees with the entries. The defaults describe an enabled list with no entries.
struct QxList {
  UINT16 Count = 0;
  std::vector<UINT8> OrderBytes;
  std::vector<UINT16> Numbers;
  UINT8 ListEnabled = 1;
  std::vector<UINT8> Enabled;
};
inline Bytes QxImage(const QxList &L) {
  // The image always has 104 bytes, with room for 25 entries: order bytes at 2 to 26, numbers at
  // 27 to 76, the list switch at 77 and the entry switches at 79 to 103. The loops do not check
  // the range, so no vector may have more than 25 elements.
  Bytes B(104, 0);
  B[0] = UINT8(L.Count);
  B[1] = UINT8(L.Count >> 8);
  for (size_t I = 0; I < L.OrderBytes.size(); I++) B[2 + I] = L.OrderBytes[I];
  for (size_t I = 0; I < L.Numbers.size(); I++) {
    // The numbers start at an odd offset and are written bytewise, low byte first: entry 1 goes to
    // bytes 29 and 30.
    B[27 + 2 * I] = UINT8(L.Numbers[I]);
    B[28 + 2 * I] = UINT8(L.Numbers[I] >> 8);
  }
  B[77] = L.ListEnabled;
  for (size_t I = 0; I < L.Enabled.size(); I++) B[79 + I] = L.Enabled[I];
  return B;
}

// Non-volatile (1), boot service access (2) and runtime access (4).
constexpr UINT32 kNvBsRt = 7;

// GetVariable through this hook while it is set: return a status to fail the
// call, or std::nullopt to let the store answer.
using GetVariableHook = std::function<std::optional<EFI_STATUS>(const std::u16string &Name, VOID *Data)>;
// The replacement service is a plain function pointer and cannot carry a fixture with it, so the
// hook lives in a function-local static. Being inline, the function has one such object for the
// whole program.
inline GetVariableHook &Hook() {
  static GetVariableHook H;
  return H;
}
// The service that was in the table before the hook. SetUp must fill it before the first call
// through the table, as it starts out null.
inline EFI_GET_VARIABLE &RealGetVariable() {
  static EFI_GET_VARIABLE Real = nullptr;
  return Real;
}
inline EFI_STATUS EFIAPI HookedGetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data) {
  if (Hook() && Name != nullptr) {
    // The hook may fill Data itself and return EFI_SUCCESS. Size and Attributes are then left as
    // the caller passed them, because the store is not asked.
    auto Answer = Hook()(std::u16string(Name), Data);
    // Checks that there is an answer, not that it is an error: EFI_SUCCESS is zero but still ends
    // the call here.
    if (Answer) return *Answer;
  }
  return RealGetVariable()(Name, Guid, Attributes, Size, Data);
}

// SetVariable through this hook while it is set (same contract).
using SetVariableHook = std::function<std::optional<EFI_STATUS>(const std::u16string &Name)>;
inline SetVariableHook &SetHook() {
  static SetVariableHook H;
  return H;
}
inline EFI_SET_VARIABLE &RealSetVariable() {
  static EFI_SET_VARIABLE Real = nullptr;
  return Real;
}
inline EFI_STATUS EFIAPI HookedSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN Size, VOID *Data) {
  if (SetHook() && Name != nullptr) {
    // A hook that answers EFI_SUCCESS makes the write vanish while the caller believes it took
    // place.
    auto Answer = SetHook()(std::u16string(Name));
    if (Answer) return *Answer;
  }
  return RealSetVariable()(Name, Guid, Attributes, Size, Data);
}

struct Fixture : ::testing::Test {
  void SetUp() override {
    // The machine comes first, as the core is built on it and the variable store belongs to it.
    // The global table pointers can be set only once the core exists.
    Host::Machine::Create(Host::BoardProfile::Default());
    Core = std::make_unique<Host::DxeCore>();
    gBS = Core->BootServices();
    gST = Core->SystemTable();
    // A private copy of the runtime table, so that a test can hook GetVariable.
    Runtime = *Core->RuntimeServices();
    // The original has to be saved before the entry is replaced; in the other order the hook would
    // call itself without end.
    RealGetVariable() = Runtime.GetVariable;
    Runtime.GetVariable = HookedGetVariable;
    RealSetVariable() = Runtime.SetVariable;
    Runtime.SetVariable = HookedSetVariable;
    // The hooks are static and outlive a test object, so they are emptied here as well as in
    // TearDown.
    Hook() = nullptr;
    SetHook() = nullptr;
    // Points into this fixture object, so the library sees the hooked copy while the core's own
    // table stays unchanged.
    gRT = &Runtime;
    gImageHandle = Core->ImageHandle();
    // Sets the image handle and the GUID the library reports as its caller; the status code test
    // compares against that GUID.
    BootManagerLibSetImageContext(Core->ImageHandle(), &kCallerId);
    BmResetPolicyCache(FALSE);
  }
  void TearDown() override {
    // A test's lambdas may have captured locals that are gone by now, so the hooks are removed
    // before anything else can read or write a variable.
    Hook() = nullptr;
    SetHook() = nullptr;
    // Must come before Core.reset(), while the services behind gBS and gRT still exist.
    BmResetPolicyCache(TRUE);
    Core.reset();
  }
  // Direct access to the store, past gRT: reads and writes made through it do not run into the
  // hooks.
  Host::VariableStore &Store() { return Host::Machine::Get().variables(); }
  void PutVar(const std::u16string &Name, const EFI_GUID &Guid, Bytes Data, UINT32 Attributes = kNvBsRt) {
    Store().Put(Name, Guid, Attributes, std::move(Data));
  }
  void PutGlobal(const std::u16string &Name, Bytes Data, UINT32 Attributes = kNvBsRt) {
    PutVar(Name, gEfiGlobalVariableGuid, std::move(Data), Attributes);
  }
  // Returns a copy, so a later write does not change what the test holds. nullopt means there is
  // no such variable, which differs from one with empty data.
  std::optional<Bytes> Var(const std::u16string &Name, const EFI_GUID &Guid = gEfiGlobalVariableGuid) {
    auto *E = Store().Find(Name, Guid);
    if (E == nullptr) return std::nullopt;
    return E->Data;
  }
  // Gives 0 when the variable does not exist, so a check against a non-zero value also fails on an
  // absent one.
  UINT32 Attr(const std::u16string &Name, const EFI_GUID &Guid = gEfiGlobalVariableGuid) {
    auto *E = Store().Find(Name, Guid);
    return E ? E->Attributes : 0;
  }
  void PutQx(const std::u16string &Name, const QxList &L) { PutVar(Name, gSetupOptionsVariableGuid, QxImage(L)); }
  // Both lists on and every device switch on.
  void PutPolicy(UINT8 Network = 1, UINT8 Cd = 1, UINT8 UsbSwitch = 1) {
    PutQx(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, QxList{});
    PutQx(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, QxList{});
    // Network is byte 0, Cd byte 4 and UsbSwitch byte 5; PutPolicy(1, 0) thus switches off only
    // the optical drives.
    PutVar(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {Network, 0, 0, 0, Cd, UsbSwitch});
  }

  // A reference and not a copy, so &kCallerId is the address of the GUID object itself.
  static inline EFI_GUID &kCallerId = gBootManagerTestCallerIdGuid;
  std::unique_ptr<Host::DxeCore> Core;
  EFI_RUNTIME_SERVICES Runtime;
};

// An in-memory option (freed by its owner).
struct Option {
  BOOT_OPTION Record{};
  Option(const std::u16string &Description, const Bytes &FilePath, const Bytes &Optional = {},
         UINT32 Attributes = LOAD_OPTION_ACTIVE, UINTN Number = LOAD_OPTION_NUMBER_UNASSIGNED,
         std::optional<UINT32> Flags = std::nullopt) {
    BOOT_OPTION_TRAILER T{Flags.value_or(0), 0};
    // EXPECT because a fatal assertion returns from its function, which a constructor does not
    // allow. Empty data is passed as NULL with size 0, the one form without data that the
    // initializer accepts. Without Flags no trailer is passed at all.
    EXPECT_EQ(EfiBootManagerInitializeLoadOption(&Record, Number, LOAD_OPTION_TYPE_BOOT, Attributes,
                                                 (const CHAR16 *)Description.c_str(), Dp(FilePath),
                                                 Optional.empty() ? nullptr : Optional.data(), UINT32(Optional.size()),
                                                 Flags ? &T : nullptr),
              EFI_SUCCESS);
  }
  // Releases the buffers inside Record, so a test that replaces one through the arrow operator
  // must leave pool memory or NULL there. Pass get() around instead of copying an Option; two
  // destructors would release the same buffers.
  ~Option() { EfiBootManagerFreeLoadOption(&Record); }
  BOOT_OPTION *operator->() { return &Record; }
  BOOT_OPTION *get() { return &Record; }
};

}  // namespace OptionsTest
