/** @file
  The TPM register window (five 4 KB localities), at the
  fidelity pre-memory code needs: the first byte of each locality is the
  access register (FIFO interface) or the locality-state byte (CRB
  interface); both keep bit 7 = register valid and bit 0 = establishment
  (0 once a measured launch has run since the TPM was last reset). With no
  TPM fitted the whole window reads all ones, so that byte reads 0xFF.
  The interface-id register tells the two apart (bits 0-3: 0 FIFO, 1 CRB).

  Survival: the establishment flag is TPM state and survives every reset of
  the platform (only a TPM reset by a measured launch's exit would clear it,
  which tests set directly), and a state folder keeps it between runs
  (tpm.bin, there only while a launch is recorded); the valid delay restarts
  on every boot.
**/
#pragma once
#include <Machine.h>
#include <Register/AddressMap.h>
#include <Register/TpmRegs.h>

#include <cstdint>

namespace Host {

class TpmModel : public Device {
public:
  static constexpr uint64_t kBase = AddressMap::kTpmBase;
  static constexpr uint64_t kSize = TpmRegs::kWindowBytes;
  static constexpr uint32_t kInterfaceId = TpmRegs::kInterfaceId;
  enum class Interface : uint8_t { None, Fifo, Crb };

  struct Settings {
    Interface Kind = Interface::Crb;
    bool Established = false;       // a measured launch ran: bit 0 reads 0
    uint32_t InvalidReads = 0;      // reads of the access byte before bit 7 is set (each boot)
    bool NeverValid = false;        // bit 7 never comes
  };

  TpmModel(Machine &M, const Settings &S);
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;
  void OnReset(ResetKind Kind) override { mInvalidLeft = mSettings.InvalidReads; }

  Settings &settings() { return mSettings; }
  void SetSettings(const Settings &S) { mSettings = S; mInvalidLeft = S.InvalidReads; }
  // The byte at offset 0 of a locality as software reads it now (without consuming a read).
  uint8_t AccessByte() const;
  uint64_t AccessReads() const { return mAccessReads; }
  // tpm.bin: one byte, 1 when a measured launch is recorded (the
  // establishment flag); written only then.
  void SaveState(StateFiles &Files) const override;
  void LoadState(StateFiles &Files) override;

private:
  Settings mSettings;
  uint32_t mInvalidLeft = 0;
  uint64_t mAccessReads = 0;
};

// Claims the TPM window with the given settings; returns the model.
TpmModel &InstallTpm(Machine &M, const TpmModel::Settings &S = {});

}  // namespace Host
