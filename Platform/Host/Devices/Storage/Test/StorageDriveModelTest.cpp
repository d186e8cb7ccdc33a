// The drive models: the ATA security feature set (states, wrong passwords,
// the prepare-then-erase rule, power loss, frozen drives) and NVMe Format NVM's
// checks.
#include <Devices/Storage/AtaDrive.h>
#include <Devices/Storage/NvmeController.h>
#include <IndustryStandard/Ata.h>
#include <IndustryStandard/Nvme.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace Host;

// Exercises the drive models directly through their command calls, and the AHCI controller through
// a simulated machine's PCI, MMIO and clock. The ATA fixture marks its medium first, so an erase
// can be told from a refused one, and each test walks the security state through a sequence in
// which earlier commands matter. The NVMe test sends refused formats before an accepted one. The
// AHCI fixture maps the registers itself and has to do so again after a reset that clears them.
class AtaDriveModelTest : public ::testing::Test {
 protected:
  // The written block makes MediumErased() false at the start; without it the erase checks would
  // pass on an untouched image.
  AtaDriveModelTest() : Medium(std::make_shared<DiskImage>(4096)), Drive(AtaDriveSpec{}, Medium) {
    std::vector<uint8_t> Block(512, 0x77);
    Medium->Write(0, Block.data(), Block.size());
  }
  // Lays out the sector as the drive reads it: word 0 low byte first, then the password from byte
  // 2 with zeros behind it, which matches how the drive pads stored passwords. The password must
  // fit in the remaining 510 bytes.
  AtaOutcome Run(uint8_t Command, uint16_t Word0 = 0, const std::string &Password = "") {
    std::vector<uint8_t> Data(512, 0);
    Data[0] = uint8_t(Word0);
    Data[1] = uint8_t(Word0 >> 8);
    std::memcpy(Data.data() + 2, Password.data(), Password.size());
    AtaTaskFile Tf;
    Tf.Command = Command;
    // These two commands carry no data, so they go out with a null buffer and the drive logs word
    // 0 as 0.
    bool Out = Command != Ata::kSecurityErasePrepare && Command != Ata::kSecurityFreezeLock;
    return Drive.Execute(Tf, Out ? Data.data() : nullptr, Out ? Data.size() : 0, nullptr, 0);
  }
  // Word 128 of the IDENTIFY data, low byte at 256.
  uint16_t SecurityWord() {
    std::vector<uint8_t> Id = Drive.Identify();
    return uint16_t(Id[256] | Id[257] << 8);
  }
  bool MediumErased() const { return Medium->TouchedChunks() == 0; }

  std::shared_ptr<DiskImage> Medium;
  AtaDrive Drive;
};

TEST_F(AtaDriveModelTest, SetPasswordThenEraseUnitRightAfterPrepare) {
  EXPECT_EQ(SecurityWord(), Ata::kSecurityFeatureSupported);
  EXPECT_FALSE(Run(Ata::kSecuritySetPassword, 0, "pw").Failed());
  EXPECT_EQ(SecurityWord(), Ata::kSecurityFeatureSupported | Ata::kSecurityEnabled);
  // Without ERASE PREPARE just before, ERASE UNIT is refused.
  EXPECT_TRUE(Run(Ata::kSecurityEraseUnit, 0, "pw").Failed());
  EXPECT_FALSE(Run(Ata::kSecurityErasePrepare).Failed());
  // The power cycle also drops the preparation just made, which is why ERASE PREPARE is sent again
  // below.
  Drive.PowerCycle();  // unfreeze, and the password locks the drive
  EXPECT_EQ(Drive.State(), AtaDrive::Security::Locked);
  EXPECT_EQ(Drive.MediaAccess(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(Run(Ata::kSecurityErasePrepare).Failed());
  // The drive is locked here, so this also shows that an erase needs no UNLOCK first.
  AtaOutcome Erase = Run(Ata::kSecurityEraseUnit, 0, "pw");
  EXPECT_FALSE(Erase.Failed());
  EXPECT_EQ(Erase.BusyNs, AtaDriveSpec{}.EraseNs);
  EXPECT_TRUE(MediumErased());
  EXPECT_EQ(Drive.State(), AtaDrive::Security::Disabled);
  EXPECT_EQ(Drive.MediaAccess(), EFI_SUCCESS);
  // The log has the commands, not the password.
  ASSERT_FALSE(Drive.Log.empty());
  EXPECT_EQ(Drive.Log.back().Command, Ata::kSecurityEraseUnit);
}

TEST_F(AtaDriveModelTest, FiveWrongPasswordsExpireTheCountUntilPowerCycle) {
  Drive.SetUserPassword("right", true);
  // Each mismatch takes one from the count, from 5 down to 0.
  for (int I = 0; I < 5; I++) EXPECT_TRUE(Run(Ata::kSecurityUnlock, 0, "wrong").Failed());
  EXPECT_NE(SecurityWord() & Ata::kSecurityCountExpired, 0);
  // The right password fails too, as the drive looks at the count before it compares.
  EXPECT_TRUE(Run(Ata::kSecurityUnlock, 0, "right").Failed());
  // With the preparation in place, the refusal of the next erase can only come from the expired
  // count.
  Run(Ata::kSecurityErasePrepare);
  EXPECT_TRUE(Run(Ata::kSecurityEraseUnit, 0, "right").Failed());
  EXPECT_FALSE(MediumErased());
  Drive.PowerCycle();
  // The power cycle set the count back to 5 and kept the password, so the unlock works again.
  EXPECT_FALSE(Run(Ata::kSecurityUnlock, 0, "right").Failed());
  EXPECT_EQ(Drive.State(), AtaDrive::Security::Unlocked);
}

TEST_F(AtaDriveModelTest, FrozenDriveRefusesSecurityCommands) {
  Drive.Freeze();
  EXPECT_NE(SecurityWord() & Ata::kSecurityFrozen, 0);
  // The refusal must come before the password is stored; HasUserPassword() below confirms that
  // nothing was kept.
  EXPECT_TRUE(Run(Ata::kSecuritySetPassword, 0, "pw").Failed());
  EXPECT_TRUE(Run(Ata::kSecurityErasePrepare).Failed());
  EXPECT_FALSE(Drive.HasUserPassword());
}

TEST_F(AtaDriveModelTest, MasterPasswordErasesAndEnhancedEraseNeedsSupport) {
  Drive.SetUserPassword("user", false);
  Run(Ata::kSecurityErasePrepare);
  // The password is right, so the refusal comes from the enhanced bit alone. It is decided before
  // the compare and costs no attempt.
  EXPECT_TRUE(Run(Ata::kSecurityEraseUnit, Ata::kEraseEnhanced, "user").Failed());  // not supported
  // The refused erase used up the first preparation.
  Run(Ata::kSecurityErasePrepare);
  // The master bit makes the drive compare with its master password, although a different user
  // password is set.
  EXPECT_FALSE(Run(Ata::kSecurityEraseUnit, Ata::kPasswordMaster, "").Failed());  // factory master: zeros
  EXPECT_TRUE(MediumErased());
}

TEST_F(AtaDriveModelTest, FaultInjectionAbortsOnce) {
  // Only the opcode is given; Abort defaults to true, so the first IDENTIFY fails and removes the
  // entry, and the second reaches the drive.
  Drive.Faults.push_back({Ata::kIdentifyDevice});
  std::vector<uint8_t> Id(512);
  AtaTaskFile Tf;
  Tf.Command = Ata::kIdentifyDevice;
  EXPECT_TRUE(Drive.Execute(Tf, nullptr, 0, Id.data(), Id.size()).Failed());
  EXPECT_FALSE(Drive.Execute(Tf, nullptr, 0, Id.data(), Id.size()).Failed());
  // Model text: two characters per word, the first in the high byte.
  EXPECT_EQ(Id[54], 'X');
  EXPECT_EQ(Id[55], 'Q');
}

TEST(NvmeControllerModelTest, FormatChecksNamespaceFormatAndEraseSetting) {
  NvmeControllerSpec Spec;
  // The controller gets its own copy of Spec, but the copy shares this image, so the block written
  // here is in the medium it formats.
  Spec.Namespaces[0].Medium = std::make_shared<DiskImage>(8192);
  std::vector<uint8_t> Block(512, 0x33);
  Spec.Namespaces[0].Medium->Write(0, Block.data(), Block.size());
  NvmeController C(Spec);
  // The refused cases come first and the accepted one last, so the checks after the loop see the
  // effect of a single format. 0x205 asks for format 5 where the namespace offers two.
  struct Case {
    uint32_t Nsid, Cdw10, Status;
  } Cases[] = {
      {2, 0x200, Nvme::kStatusInvalidNamespace},
      {1, 0x205, Nvme::kStatusInvalidFormat},
      {1, 0x400, Nvme::kStatusInvalidField},  // cryptographic erase: not offered
      {1, 0x201, 0},
  };
  for (const Case &K : Cases) {
    // Format takes no data, so a null buffer is valid; Cdw11 is left out and defaults to 0.
    NvmeOutcome R = C.Admin({Nvme::kAdminFormatNvm, K.Nsid, K.Cdw10}, nullptr, 0);
    EXPECT_EQ(R.Status, K.Status) << std::hex << K.Cdw10;
  }
  EXPECT_EQ(C.Namespace(1)->CurrentFormat, 1);
  EXPECT_EQ(C.Namespace(1)->Medium->TouchedChunks(), 0u);
  std::vector<uint8_t> Id(4096);
  EXPECT_EQ(C.Admin({Nvme::kAdminIdentify, 0, Nvme::kIdentifyController}, Id.data(), Id.size()).Status, 0u);
  EXPECT_EQ(Id[Nvme::kOacsOffset] & Nvme::kOacsFormatNvm, Nvme::kOacsFormatNvm);
  // The model field starts at byte 24 and the name has 17 characters, hence the end at 41; the
  // padding after it is not compared.
  EXPECT_EQ(std::string(Id.begin() + 24, Id.begin() + 41), "QX NVMe SSD 512GB");
  EXPECT_EQ(C.IdentifyNamespace(1)[Nvme::kFlbasOffset], 1);
}

}  // namespace

// The AHCI controller on 0:23.0: its registers follow ABAR and memory space,
// COMRESET brings a port's link up after its delays, and losing power resets
// the function and locks a drive with a password (a warm reset does not).
#include <Devices/Storage/AhciController.h>
#include <Machine.h>
#include <Register/AhciRegs.h>

namespace {

using namespace Host;

class AhciModelTest : public ::testing::Test {
 protected:
  // Port 2 gets a drive with a password, still unlocked, so a loss of power is visible as a change
  // to Locked.
  void SetUp() override {
    M = &Machine::Create(BoardProfile::Default());
    Ahci = &M->AddDevice<AhciController>(*M);
    Drive = &Ahci->AddDrive(2, AtaDriveSpec{}, std::make_shared<DiskImage>(64));
    Drive->SetUserPassword("secret", false);
    Place();
  }
  // Writes the base address first and then turns on memory space and bus mastering (0x6). Needed
  // again after a reset that clears these registers, before Port() can reach the controller.
  void Place() {
    M->router().PciWrite({0, 23, 0}, AhciRegs::kCfgAbar, 4, kAbar);
    M->router().PciWrite({0, 23, 0}, 0x04, 2, 0x6);
  }
  uint32_t Port(uint32_t Register) { return uint32_t(M->router().MmioRead(kAbar + AhciRegs::PortRegister(2, Register), 4)); }
  static constexpr uint32_t kAbar = 0xFE200000u;
  Machine *M = nullptr;
  AhciController *Ahci = nullptr;
  AtaDrive *Drive = nullptr;
};

TEST_F(AhciModelTest, ComresetBringsTheLinkUpThenTheDrive) {
  // The shift drops the revision byte and leaves class 01, subclass 06 and interface 01.
  EXPECT_EQ(M->router().PciRead({0, 23, 0}, 0x08, 4) >> 8, 0x010601u);
  // Six ports by default, so bits 0 to 5 are set.
  EXPECT_EQ(M->router().MmioRead(kAbar + AhciRegs::kPi, 4), 0x3Fu);
  EXPECT_EQ(Port(AhciRegs::kPxSsts), 0u) << "no link before a COMRESET";
  // COMRESET is a pair of writes: DET 1 asserts it and DET 0 releases it, and the link delay
  // counts from the release.
  M->router().MmioWrite(kAbar + AhciRegs::PortRegister(2, AhciRegs::kPxSctl), 4, 1);
  M->router().MmioWrite(kAbar + AhciRegs::PortRegister(2, AhciRegs::kPxSctl), 4, 0);
  const AhciControllerSpec &Spec = Ahci->Spec();
  // Stops 1000 ns short, at 4,999,000 of the default 5,000,000 ns, to show that the link does not
  // come up early.
  M->clock().Advance(Spec.LinkUpNs - 1000);
  EXPECT_EQ(Port(AhciRegs::kPxSsts) & 0xF, 0u);
  M->clock().Advance(1000);
  EXPECT_EQ(Port(AhciRegs::kPxSsts) & 0xF, 3u);
  EXPECT_EQ(Port(AhciRegs::kPxTfd), 0x7Fu) << "the drive is not ready yet";
  // The ready delay starts when the link comes up, not at the COMRESET, so the full ReadyNs is
  // still to pass.
  M->clock().Advance(Spec.ReadyNs);
  EXPECT_EQ(Port(AhciRegs::kPxTfd), 0x50u);
  // With memory space off the registers are gone.
  M->router().PciWrite({0, 23, 0}, 0x04, 2, 0);
  // An address no device decodes reads as all ones.
  EXPECT_EQ(M->router().MmioRead(kAbar + AhciRegs::kPi, 4), 0xFFFFFFFFu);
}

TEST_F(AhciModelTest, PowerLossResetsTheFunctionAndLocksTheDrive) {
  M->Reset(ResetKind::Warm);
  EXPECT_EQ(Drive->State(), AtaDrive::Security::Unlocked) << "a warm reset keeps the drive powered";
  Place();
  // A nonzero value is stored so that the zero read at the end proves a reset.
  M->router().MmioWrite(kAbar + AhciRegs::PortRegister(2, AhciRegs::kPxClb), 4, 0x10000000u);
  // Unlike the warm reset above, this one counts as a loss of power for both the function and the
  // drive.
  M->Reset(ResetKind::S3Resume);
  EXPECT_EQ(Drive->State(), AtaDrive::Security::Locked);
  EXPECT_EQ(M->router().PciRead({0, 23, 0}, AhciRegs::kCfgAbar, 4), 0u);
  EXPECT_EQ(M->router().MmioRead(kAbar, 4), 0xFFFFFFFFu);
  // The registers must be mapped again first; unmapped, the read below would give 0xFFFFFFFF and
  // say nothing about the port.
  Place();
  EXPECT_EQ(Port(AhciRegs::kPxClb), 0u);
}

}  // namespace
