// The chipset dispatch protocols and the eSPI protocol.
#include "Handlers.h"
#include <Library/IoLib.h>
#include <Library/S3BootScriptLib.h>
#include <Register/AcpiIoRegs.h>
#include <Register/PmcRegs.h>
#include <Register/PchSidebandPorts.h>
#include <Register/LpcRegs.h>
#include <Register/SpiRegs.h>
#include <RuleViolations.h>

namespace {

// A root port's configuration space whose SMI status register (0xDC) is write one to clear.
class RootPortModel : public Host::RegisterFile {
public:
  RootPortModel() : RegisterFile("root-port", 0x1000) {}
  // The base class stores the written value as it is, so the old status is read first and the
  // result put right afterwards: with 0x03 pending, writing 0x01 leaves 0x02. Other registers
  // behave as plain storage.
  void PciWrite(Host::PciFunction F, uint32_t Register, uint32_t Width, uint32_t Value) override {
    uint32_t Old = uint32_t(Get(0xDC, 4));
    RegisterFile::PciWrite(F, Register, Width, Value);
    if (Register == 0xDC) Set(0xDC, 4, Old & ~Value);
  }
};

class ChipsetDispatchTest : public ChipsetSmiTest {
protected:
  // Runs the driver's entry first, since that installs the protocols fetched here.
  void SetUp() override {
    ChipsetSmiTest::SetUp();
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    Tco = Smm<CHIPSET_TCO_SMI_DISPATCH_PROTOCOL>(gChipsetTcoSmiDispatchProtocolGuid);
    RootPort = Smm<CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL>(gChipsetRootPortSmiDispatchProtocolGuid);
    Acpi = Smm<CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL>(gChipsetAcpiSmiDispatchProtocolGuid);
    Misc = Smm<CHIPSET_MISC_SMI_DISPATCH_PROTOCOL>(gChipsetMiscSmiDispatchProtocolGuid);
    Espi = Smm<CHIPSET_ESPI_SMI_DISPATCH_PROTOCOL>(gChipsetEspiSmiDispatchProtocolGuid);
    ASSERT_TRUE(Tco && RootPort && Acpi && Misc && Espi);
    EXPECT_EQ(Tco->Revision, 2u);
  }
  // A root port's configuration space (device, function) as a register file.
  Host::RegisterFile &AddRootPort(uint8_t Device, uint8_t Function) {
    auto &Port = M->AddDevice<RootPortModel>();
    // Any vendor ID other than 0xFFFF makes the port count as present.
    Port.Set(0x00, 4, 0xA2B88086);
    M->router().ClaimPci({0, Device, Function}, &Port);
    return Port;
  }
  CHIPSET_TCO_SMI_DISPATCH_PROTOCOL *Tco = nullptr;
  CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL *RootPort = nullptr;
  CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL *Acpi = nullptr;
  CHIPSET_MISC_SMI_DISPATCH_PROTOCOL *Misc = nullptr;
  CHIPSET_ESPI_SMI_DISPATCH_PROTOCOL *Espi = nullptr;
};

TEST_F(ChipsetDispatchTest, TcoTimeoutRunsAndClearsItsStatus) {
  // Covers the whole life of a TCO source: registering sets bit 13 of SMI_EN, raising the status
  // runs the callback with the registered handle, and the status is clear again afterwards.
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Tco->RegisterTcoTimeout(Tco, ChipsetRecord<1>, &Handle), EFI_SUCCESS);
  EXPECT_NE(AcpiRead(AcpiIoRegs::kSmiEnable, 4) & (1u << 13), 0u);
  Smi->SetTcoStatus(1u << 3);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].Handle, Handle);
  EXPECT_EQ(Smi->Tco(0x04) & (1u << 3), 0u);
  EXPECT_EQ(Tco->UnRegister(Tco, Handle), EFI_SUCCESS);
}

TEST_F(ChipsetDispatchTest, LpcBiosWriteIsRefusedWithEspiAndKeptOtherwise) {
  EFI_HANDLE Handle = nullptr;
  // This bit tells the driver that eSPI is in use, in which case the LPC BIOS-write source is not
  // available.
  H->sideband().Set(PchPid::kEspi, 0xC00C, 1);
  EXPECT_EQ(Tco->RegisterLpcBiosWrite(Tco, ChipsetRecord<1>, &Handle), EFI_UNSUPPORTED);
  // Just the root handler is registered; the refused call added none.
  EXPECT_EQ(Core->HandlerCount(nullptr), 1u);
  H->sideband().Set(PchPid::kEspi, 0xC00C, 0);
  ASSERT_EQ(Tco->RegisterLpcBiosWrite(Tco, ChipsetRecord<1>, &Handle), EFI_SUCCESS);
  // Once armed, this source cannot be given up again, even before the lock.
  EXPECT_EQ(Tco->UnRegister(Tco, Handle), EFI_ACCESS_DENIED);
  H->lpc().Set(LpcRegs::kBiosControl, 1, H->lpc().Get(LpcRegs::kBiosControl, 1) | 2);
  // Raising the status runs the callback, so the refused UnRegister left the record in place.
  Smi->SetTcoStatus(1u << 8);
  EXPECT_EQ(gCalls.size(), 1u);
}

TEST_F(ChipsetDispatchTest, RootPortIndexOutOfRangeWritesNothing) {
  EFI_HANDLE Handle = nullptr;
  // Compared at the end to show that a refused registration leaves the enables untouched.
  uint32_t EnableBefore = AcpiRead(AcpiIoRegs::kSmiEnable, 4);
  EXPECT_EQ(RootPort->RegisterHotPlug(RootPort, nullptr, 0, &Handle), EFI_INVALID_PARAMETER);
  CHIPSET_ROOT_PORT_SMI_CALLBACK Callback = [](EFI_HANDLE, ROOT_PORT_SMI_CONTEXT *) {};
  // 24 is refused although the callback is valid, so it is the index check that fails here.
  EXPECT_EQ(RootPort->RegisterHotPlug(RootPort, Callback, 24, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AcpiRead(AcpiIoRegs::kSmiEnable, 4), EnableBefore);
}

ROOT_PORT_SMI_CONTEXT gPortContext;
// Copies the context, because the dispatcher builds it on its own stack and it is gone once the
// callback returns.
VOID EFIAPI NotePort(EFI_HANDLE, ROOT_PORT_SMI_CONTEXT *Context) {
  gPortContext = *Context;
  gCalls.push_back({"port", nullptr, {}, {}});
}

TEST_F(ChipsetDispatchTest, HotPlugOfPortFourReachesItsCallback) {
  // Port 4 is the first port of sideband port 0xE1's group (device 0x1C); its function field says 2.
  H->sideband().Set(0xE1, 0x0, 0x3012);
  auto &Port = AddRootPort(0x1C, 2);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(RootPort->RegisterHotPlug(RootPort, NotePort, 4, &Handle), EFI_SUCCESS);
  // Bit 1 of the register at 0xD8 is the port's hot-plug SMI enable, which registration must have
  // set.
  EXPECT_NE(Port.Get(0xD8, 4) & 2u, 0u);
  // Models the hub's summary bit 20: it is asserted only while both the status and the enable of
  // the port are set, so clearing either one ends the SMI.
  Smi->AddSummary(20, [&Port] { return (Port.Get(0xDC, 4) & 2) && (Port.Get(0xD8, 4) & 2); });
  // Set stores the value directly and bypasses the write-one-to-clear rule in PciWrite. The hub
  // does not notice such a change by itself, hence the call to Evaluate.
  Port.Set(0xDC, 4, 2);
  Smi->Evaluate();
  ASSERT_EQ(gCalls.size(), 1u);
  // Index, device and function come from the record's own register address, which shows that the
  // callback learns about the right port.
  EXPECT_EQ(gPortContext.RootPortIndex, 4);
  EXPECT_EQ(gPortContext.Device, 0x1C);
  EXPECT_EQ(gPortContext.Function, 2);
  EXPECT_EQ(RootPort->UnRegister(RootPort, Handle), EFI_SUCCESS);
  EXPECT_EQ(Port.Get(0xD8, 4) & 2u, 0u);
}

TEST_F(ChipsetDispatchTest, PmeWaitsWhileSciEnabled) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Acpi->RegisterPme(Acpi, ChipsetRecord<1>, &Handle), EFI_SUCCESS);
  // Bit 0 of PM1_CNT is SCI_EN. While it is set, the root handler passes over the PME source, and
  // the status raised next stays pending.
  AcpiWrite(AcpiIoRegs::kPm1Control, 4, AcpiRead(AcpiIoRegs::kPm1Control, 4) | 1u);
  H->acpi().SetGpe0StatusBits(1u << 11);
  EXPECT_TRUE(gCalls.empty());
  // Clearing SCI_EN lets the PME that is still pending through, without a new event; its status is
  // then cleared.
  AcpiWrite(AcpiIoRegs::kPm1Control, 4, AcpiRead(AcpiIoRegs::kPm1Control, 4) & ~1u);
  EXPECT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(AcpiRead(AcpiIoRegs::kGpe0Status, 4) & (1u << 11), 0u);
}

TEST_F(ChipsetDispatchTest, UnRegisterRefusesRecordsOfOtherProtocols) {
  // Each protocol must refuse a handle that another one handed out, although all the records share
  // one database. The rightful owner can still remove its record afterwards, and that switches the
  // PME enable off.
  EFI_HANDLE Pme = nullptr, Timeout = nullptr;
  ASSERT_EQ(Acpi->RegisterPme(Acpi, ChipsetRecord<1>, &Pme), EFI_SUCCESS);
  ASSERT_EQ(Tco->RegisterTcoTimeout(Tco, ChipsetRecord<2>, &Timeout), EFI_SUCCESS);
  EXPECT_EQ(Tco->UnRegister(Tco, Pme), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Misc->UnRegister(Misc, Timeout), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Acpi->UnRegister(Acpi, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Acpi->UnRegister(Acpi, Pme), EFI_SUCCESS);
  EXPECT_EQ(AcpiRead(AcpiIoRegs::kGpe0Enable, 4) & (1u << 11), 0u);
}

TEST_F(ChipsetDispatchTest, RegistrationsAfterTheLockAreRefused) {
  // One registration is tried on each of three protocols, as they have to honour the lock
  // separately.
  Core->SignalReadyToLock();
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(Tco->RegisterCpuSmi(Tco, ChipsetRecord<1>, &Handle), EFI_ACCESS_DENIED);
  EXPECT_EQ(Misc->RegisterSmbus(Misc, ChipsetRecord<1>, &Handle), EFI_ACCESS_DENIED);
  EXPECT_EQ(Espi->RegisterFlashFatal(Espi, ChipsetRecord<1>, &Handle), EFI_ACCESS_DENIED);
  // A NULL handle is still reported as an invalid parameter after the lock, not as a denied
  // access.
  EXPECT_EQ(Espi->UnRegister(Espi, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ChipsetDispatchTest, EspiBiosWriteProtectSharesOneGroupRoot) {
  // Two records on one event: a single write attempt has to run both callbacks, in the order of
  // registration, and clear the status afterwards.
  EFI_HANDLE A = nullptr, B = nullptr;
  ASSERT_EQ(Espi->RegisterBiosWriteProtect(Espi, ChipsetRecord<1>, &A), EFI_SUCCESS);
  ASSERT_EQ(Espi->RegisterBiosWriteProtect(Espi, ChipsetRecord<2>, &B), EFI_SUCCESS);
  EXPECT_NE(H->lpc().Get(LpcRegs::kBiosControl, 4) & 2u, 0u);
  AcpiWrite(AcpiIoRegs::kSmiEnable, 4, AcpiRead(AcpiIoRegs::kSmiEnable, 4) | (1u << 13));  // TCO_EN, set by the platform's SMM init
  Smi->BiosWriteAttempt();
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].Name, "C1");
  EXPECT_EQ(gCalls[1].Name, "C2");
  EXPECT_EQ(H->lpc().Get(LpcRegs::kBiosControl, 4) & 0x100, 0u);
  EXPECT_EQ(Espi->UnRegister(Espi, A), EFI_SUCCESS);
  EXPECT_EQ(Espi->UnRegister(Espi, B), EFI_SUCCESS);
  // The record behind this handle is gone, so removing it a second time has to fail.
  EXPECT_EQ(Espi->UnRegister(Espi, B), EFI_INVALID_PARAMETER);
}

// The BIOS lock and the asynchronous SMI enable of the SPI controller are
// lost with the power in S3: the boot script sets them again, and a write
// enable is then refused again.
TEST_F(ChipsetDispatchTest, SpiBiosControlEnablesComeBackAfterAResume) {
  EFI_HANDLE Write = nullptr, Async = nullptr;
  ASSERT_EQ(Tco->RegisterSpiBiosWrite(Tco, ChipsetRecord<1>, &Write), EFI_SUCCESS);
  ASSERT_EQ(Misc->RegisterSpiAsync(Misc, ChipsetRecord<2>, &Async), EFI_SUCCESS);
  const Host::PciFunction Spi{0, 31, 5};
  // Both bits are checked together: the lock enable comes from the Tco registration and the
  // asynchronous SMI enable from the Misc one.
  const uint32_t Enables = SpiRegs::kBiosLockEnable | (1u << SpiRegs::kAsyncSmiEnableBit);
  ASSERT_EQ(M->router().PciRead(Spi, SpiRegs::kBiosControl, 4) & Enables, Enables);

  M->Reset(Host::ResetKind::S3Resume);
  // Proves that the reset really lost the bits; otherwise the check after the replay would show
  // nothing.
  ASSERT_EQ(M->router().PciRead(Spi, SpiRegs::kBiosControl, 4) & Enables, 0u);
  Core->ReplayBootScript();
  EXPECT_EQ(M->router().PciRead(Spi, SpiRegs::kBiosControl, 4) & Enables, Enables);
  EXPECT_FALSE(H->spi().BiosWriteStatus());
  // Asks for write access while keeping the lock enable set, which is the case the lock has to
  // catch.
  M->router().PciWrite(Spi, SpiRegs::kBiosControl, 1, SpiRegs::kWriteProtectDisable | SpiRegs::kBiosLockEnable);
  EXPECT_TRUE(H->spi().BiosWriteStatus()) << "the locked write enable raises the BIOS-write SMI again";
}

// The LPC bridge's BIOS lock is lost in S3 as well: once its source is
// armed, the boot script sets it again (one byte, the status bits left
// alone), and a write enable is refused again. Without the LPC source (the
// eSPI interface enabled) nothing is recorded.
TEST_F(ChipsetDispatchTest, LpcBiosLockComesBackAfterAResume) {
  const Host::PciFunction Lpc{0, 31, 0};
  // Counted first, so that exactly one new boot script entry can be credited to this registration.
  const size_t Before = Core->BootScript().size();
  EFI_HANDLE Write = nullptr;
  ASSERT_EQ(Tco->RegisterLpcBiosWrite(Tco, ChipsetRecord<1>, &Write), EFI_SUCCESS);
  ASSERT_EQ(Core->BootScript().size(), Before + 1);
  const QX_BOOT_SCRIPT_ENTRY &Entry = Core->BootScript().back().Header;
  EXPECT_EQ(Entry.OpCode, uint32_t(EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE));
  EXPECT_EQ(Entry.Width, uint32_t(EfiBootScriptWidthUint8));
  EXPECT_EQ(Entry.Address, S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 31, 0, LpcRegs::kBiosControl));
  ASSERT_EQ(M->router().PciRead(Lpc, LpcRegs::kBiosControl, 4) & LpcRegs::kBiosLockEnable, LpcRegs::kBiosLockEnable);

  M->Reset(Host::ResetKind::S3Resume);
  ASSERT_EQ(M->router().PciRead(Lpc, LpcRegs::kBiosControl, 4) & LpcRegs::kBiosLockEnable, 0u);
  Core->ReplayBootScript();
  // Compares the whole register and not just the lock bit, so a stray status or write enable
  // brought back by the replay would fail here.
  EXPECT_EQ(M->router().PciRead(Lpc, LpcRegs::kBiosControl, 4), uint32_t(LpcRegs::kBiosLockEnable));
  M->router().PciWrite(Lpc, LpcRegs::kBiosControl, 1, 1);
  EXPECT_NE(Smi->Tco(TcoRegs::kTco1Status) & (1u << 8), 0u) << "the locked write enable raises the BIOS-write SMI again";

  // Starts over with a new boot, since the LPC source is already armed in the old one. The entry
  // has to run again and the protocol pointer has to be fetched anew.
  Boot("default");
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  Tco = Smm<CHIPSET_TCO_SMI_DISPATCH_PROTOCOL>(gChipsetTcoSmiDispatchProtocolGuid);
  H->sideband().Set(PchPid::kEspi, EspiRegs::kSlaveStatus, 1);
  const size_t Espi = Core->BootScript().size();
  EXPECT_EQ(Tco->RegisterLpcBiosWrite(Tco, ChipsetRecord<1>, &Write), EFI_UNSUPPORTED);
  // The refused registration must not leave a boot script entry behind either.
  EXPECT_EQ(Core->BootScript().size(), Espi);
}

TEST_F(ChipsetDispatchTest, LastFlashFatalRecordDisablesItsSource) {
  // Both records depend on the same enable bits (mask 0x60). They must survive the first removal,
  // because the second record still needs them, and go away with the last one.
  EFI_HANDLE A = nullptr, B = nullptr;
  ASSERT_EQ(Espi->RegisterFlashFatal(Espi, ChipsetRecord<1>, &A), EFI_SUCCESS);
  ASSERT_EQ(Espi->RegisterFlashFatal(Espi, ChipsetRecord<2>, &B), EFI_SUCCESS);
  EXPECT_EQ(H->sideband().Get(PchPid::kEspi, 0x4040) & 0x60, 0x60u);
  EXPECT_EQ(Espi->UnRegister(Espi, A), EFI_SUCCESS);
  EXPECT_EQ(H->sideband().Get(PchPid::kEspi, 0x4040) & 0x60, 0x60u);
  EXPECT_EQ(Espi->UnRegister(Espi, B), EFI_SUCCESS);
  EXPECT_EQ(H->sideband().Get(PchPid::kEspi, 0x4040) & 0x60, 0u);
}

TEST_F(ChipsetDispatchTest, SlaveSmiRegistersOncePerBoot) {
  EFI_HANDLE Slave = nullptr, Other = nullptr;
  // Registering the slave SMI also sets bit 3 of the power management register read below.
  ASSERT_EQ(Espi->RegisterSlaveSmi(Espi, ChipsetRecord<1>, &Slave), EFI_SUCCESS);
  EXPECT_NE(H->pmc().Get(PmcRegs::kGenPmCon1, 4) & 8u, 0u);
  ASSERT_EQ(Espi->RegisterLinkType1Error(Espi, ChipsetRecord<2>, &Other), EFI_SUCCESS);
  // The slave record cannot be removed, while the link error record registered beside it can.
  EXPECT_EQ(Espi->UnRegister(Espi, Slave), EFI_ACCESS_DENIED);
  EXPECT_EQ(Espi->UnRegister(Espi, Other), EFI_SUCCESS);
  // A second registration is refused in the same boot, although the lock has not been signalled.
  EXPECT_EQ(Espi->RegisterSlaveSmi(Espi, ChipsetRecord<3>, &Other), EFI_ACCESS_DENIED);
  // The first record still answers its status bit: one call, with the original handle.
  H->acpi().SetSmiStatusBits(1u << 28);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].Handle, Slave);
}

}  // namespace

namespace {

// A new-century status that never clears: the clear's wait gives up, and the
// SMIs that the stuck status keeps asking for are a storm, named as such.
TEST_F(ChipsetDispatchTest, StuckNewCenturyStatusDoesNotHangTheHandler) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Tco->RegisterNewCentury(Tco, ChipsetRecord<1>, &Handle), EFI_SUCCESS);
  // From here on bit 7 of the TCO status ignores attempts to clear it, so the wait for it to clear
  // has to run into its limit.
  Smi->SetTcoStuck(1u << 7);
  uint64_t Before = Core->SmiCount();
  Smi->SetTcoStatus(1u << 7);
  // The count is finite and exact: the handler returned every time, and the model stopped
  // repeating the SMI after its set number of rounds.
  EXPECT_EQ(Core->SmiCount() - Before, 2u + Host::kSmiStormRepeats);
  EXPECT_GT(Smi->SuppressedSmis(), 0u);
  EXPECT_FALSE(gCalls.empty());
  std::vector<std::string> Violations = Host::TakeRuleViolations();
  ASSERT_EQ(Violations.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this checks how the
  // message begins.
  EXPECT_EQ(Violations[0].rfind("SMI storm: the hub's SMI still asserted", 0), 0u) << Violations[0];
  EXPECT_NE(Violations[0].find("TCO1_STS 0x0080"), std::string::npos) << Violations[0];
}

// The same stuck status with a handler that flips an enable (SMI_EN bit 3)
// on every SMI: the source's status never changes, so the flip is no
// progress and the storm is named after as many SMIs.
uint16_t gProbeSmiEnable = 0;
// The callback gets nothing but a handle, so the port number reaches it through the global above.
// The XOR changes the enable on every call: 0 becomes 8, then 0 again.
VOID EFIAPI FlipAnEnable(EFI_HANDLE) { IoWrite32(gProbeSmiEnable, IoRead32(gProbeSmiEnable) ^ BIT3); }

TEST_F(ChipsetDispatchTest, AHandlerFlippingAnEnableUnderAStuckStatusIsAStorm) {
  gProbeSmiEnable = uint16_t(AcpiBase() + AcpiIoRegs::kSmiEnable);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Tco->RegisterNewCentury(Tco, FlipAnEnable, &Handle), EFI_SUCCESS);
  Smi->SetTcoStuck(1u << 7);
  uint64_t Before = Core->SmiCount();
  Smi->SetTcoStatus(1u << 7);
  // The same count as without the flip, which shows that a changing enable does not restart the
  // storm counter.
  EXPECT_EQ(Core->SmiCount() - Before, 2u + Host::kSmiStormRepeats);
  std::vector<std::string> Violations = Host::TakeRuleViolations();
  ASSERT_EQ(Violations.size(), 1u);
  EXPECT_EQ(Violations[0].rfind("SMI storm: the hub's SMI still asserted", 0), 0u) << Violations[0];
}

}  // namespace
