// SmiEnableRestoreSmm on a machine with the hub: the boot script it leaves
// and the register table it offers.
#include <Register/AcpiIoRegs.h>
#include <Protocol/S3PciRegisterSave.h>
#include <Testing/SmmMachineFixture.h>

EFI_STATUS EFIAPI SmiEnableRestoreEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI RecordSmiEnablesOnS3Entry(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                            UINTN *CommBufferSize);

namespace {

class SmiEnableRestoreTest : public SmmMachineTest {
protected:
  void SetUp() override {
    StartMachine(Host::HubProfile::Named("default"));
    PublishGlobals();
  }
  void TearDown() override { StopMachine(); }
  EFI_STATUS Enter() { return Core->RunDriverEntry([] { return SmiEnableRestoreEntry(gImageHandle, gST); }); }
  uint32_t SmiEnablePort() const { return H->Profile().AcpiBase + AcpiIoRegs::kSmiEnable; }
};

TEST_F(SmiEnableRestoreTest, ResumeSetsGlobalAndApmSmiEnables) {
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  ASSERT_EQ(Core->BootScript().size(), 1u);
  const QX_BOOT_SCRIPT_ENTRY &E = Core->BootScript()[0].Header;
  EXPECT_EQ(E.OpCode, uint32_t(EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE));
  EXPECT_EQ(E.Width, uint32_t(EfiBootScriptWidthUint32));
  EXPECT_EQ(E.Address, SmiEnablePort());
  EXPECT_EQ(E.Value, 0x21u);
  EXPECT_EQ(E.Mask, 0xFFFFFFFFu);

  // The resume finds the enables cleared and other bits set: only bits 0 and 5 change.
  M->router().IoWrite(SmiEnablePort(), 4, AcpiIoRegs::kSleepSmiEnable);
  ASSERT_EQ(M->router().IoRead(SmiEnablePort(), 4) & 0x21u, 0u);
  EXPECT_EQ(Core->ReplayBootScript(), 1u);
  uint32_t SmiEn = M->router().IoRead(SmiEnablePort(), 4);
  EXPECT_EQ(SmiEn & 0x21u, 0x21u);
  EXPECT_NE(SmiEn & AcpiIoRegs::kSleepSmiEnable, 0u);
}

// The enables a sleep request finds (the sleep SMI and the TCO SMI among
// them) are all back after the replay, not only the two of the load's entry;
// a second sleep with the same enables adds nothing, one after the OS
// changed them restores the new set. With nothing recorded in between, each
// exact set takes the place of the entry before it in the store.
TEST_F(SmiEnableRestoreTest, ResumeRestoresEveryEnableTheSleepFound) {
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  auto Sleep = [&](uint32_t SmiEn) {
    M->router().IoWrite(SmiEnablePort(), 4, SmiEn);
    Core->RunInsideSmi([] { RecordSmiEnablesOnS3Entry(nullptr, nullptr, nullptr, nullptr); });
  };
  auto Resume = [&] {
    M->router().IoWrite(SmiEnablePort(), 4, AcpiIoRegs::kEndOfSmi);  // what the hardware has after the reset
    Core->ReplayBootScript();
    return M->router().IoRead(SmiEnablePort(), 4);
  };
  const uint32_t Full = 0x2033;  // GBL, EOS, sleep, APM, TCO
  Sleep(Full);
  ASSERT_EQ(Core->BootScript().size(), 1u);
  const QX_BOOT_SCRIPT_ENTRY &E = Core->BootScript()[0].Header;
  EXPECT_EQ(E.OpCode, uint32_t(EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE));
  EXPECT_EQ(E.Address, SmiEnablePort());
  EXPECT_EQ(E.Value, 0x2031u);
  EXPECT_EQ(E.Mask, uint64_t(AcpiIoRegs::kEndOfSmi));
  EXPECT_EQ(Resume() & ~AcpiIoRegs::kEndOfSmi, 0x2031u);

  Sleep(Full);
  EXPECT_EQ(Core->BootScript().size(), 1u) << "the same enables are recorded once";
  Sleep(0x0031);  // the OS turned the TCO SMI off
  ASSERT_EQ(Core->BootScript().size(), 1u);
  EXPECT_EQ(Core->BootScript()[0].Header.Value, 0x0031u);
  EXPECT_EQ(Resume() & ~AcpiIoRegs::kEndOfSmi, 0x0031u);
}

// The operating system turns the sleep SMI off before it sleeps: no S3-entry
// record is made, and the resume still sets GBL_SMI_EN and TCO_EN (recorded
// when SMM was ready to lock, where the platform locks them) beside the APM
// enable of the load's entry. A sleep that finds just those adds nothing.
TEST_F(SmiEnableRestoreTest, TheLockedEnablesComeBackWithoutTheSleepSmi) {
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  Core->SignalReadyToLock();
  ASSERT_EQ(Core->BootScript().size(), 2u);
  const QX_BOOT_SCRIPT_ENTRY &E = Core->BootScript()[1].Header;
  EXPECT_EQ(E.OpCode, uint32_t(EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE));
  EXPECT_EQ(E.Address, SmiEnablePort());
  EXPECT_EQ(E.Value, uint64_t(AcpiIoRegs::kGlobalSmiEnable | AcpiIoRegs::kTcoSmiEnable));
  EXPECT_EQ(E.Mask, 0xFFFFFFFFu);
  M->router().IoWrite(SmiEnablePort(), 4, AcpiIoRegs::kEndOfSmi);  // the resume's reset
  Core->ReplayBootScript();
  EXPECT_EQ(M->router().IoRead(SmiEnablePort(), 4) & ~AcpiIoRegs::kEndOfSmi, 0x2021u);
  M->router().IoWrite(SmiEnablePort(), 4, 0x2023);
  Core->RunInsideSmi([] { RecordSmiEnablesOnS3Entry(nullptr, nullptr, nullptr, nullptr); });
  EXPECT_EQ(Core->BootScript().size(), 2u);
}

TEST_F(SmiEnableRestoreTest, GetTableOffersTheSataRegistersAndChecksItsPointers) {
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  auto *Save = static_cast<S3_PCI_REGISTER_SAVE_PROTOCOL *>(Core->FindProtocol(gS3PciRegisterSaveProtocolGuid));
  ASSERT_NE(Save, nullptr);
  UINTN Count = 7;
  VOID *Table = &Count;
  EXPECT_EQ(Save->GetTable(nullptr, &Table), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Table, &Count);
  EXPECT_EQ(Save->GetTable(&Count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Count, 7u);

  ASSERT_EQ(Save->GetTable(&Count, &Table), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  auto *Entry = static_cast<S3_PCI_REGISTER_SAVE_ENTRY *>(Table);
  EXPECT_EQ(Entry->PciAddress, 0x000B8000u);
  ASSERT_EQ(Entry->RegisterCount, 3u);
  const uint32_t Expected[3][2] = {{0x90, 0}, {0x74, 1}, {0x92, 1}};
  for (size_t K = 0; K < 3; ++K) {
    EXPECT_EQ(Entry->Registers[K].Offset, Expected[K][0]) << K;
    EXPECT_EQ(Entry->Registers[K].Width, Expected[K][1]) << K;
  }
}

}  // namespace
