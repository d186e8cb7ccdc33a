/** @file
  An NVMe controller at the admin-command level: Identify (controller and
  namespace) and Format NVM over namespaces whose media are DiskImages.

  Identify Controller carries the serial, the model and OACS (bit 1: Format
  NVM supported); each namespace reports its LBA formats and the one in use
  (FLBAS). Format NVM checks the namespace, the LBA format (one the namespace
  offers) and the secure erase setting (0 none, 1 user data erase, 2
  cryptographic erase when the controller offers it), keeps the controller
  busy for its modelled time, zeroes the namespace and makes the chosen
  format current. Commands answer with the status field of the completion
  (0 success) and how long the controller stays busy.
**/
#pragma once
#include <Storage/Storage.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Host {

struct NvmeNamespaceSpec {
  uint32_t Id = 1;
  std::shared_ptr<DiskImage> Medium;
  std::vector<uint8_t> LbaDataShifts = {9, 12};  // the LBA formats: 2^n-byte blocks
  uint8_t CurrentFormat = 0;                      // FLBAS bits 0-3
};

struct NvmeControllerSpec {
  std::string Model = "QX NVMe SSD 512GB";
  std::string Serial = "QXN0001234567";
  std::string Firmware = "QX01";
  bool FormatSupported = true;         // OACS bit 1
  bool CryptoErase = false;            // FNA bit 2
  uint64_t FormatNs = 20ull * 1000000000ull;
  std::vector<NvmeNamespaceSpec> Namespaces = {NvmeNamespaceSpec{}};
};

struct NvmeAdminCommand {
  uint8_t Opcode = 0;
  uint32_t Nsid = 0;
  uint32_t Cdw10 = 0;
  uint32_t Cdw11 = 0;
};

struct NvmeOutcome {
  uint32_t Status = 0;   // the completion's status field (bits 17-31 of DW3)
  uint64_t BusyNs = 0;
};

struct NvmeCommandLogEntry {
  uint8_t Opcode = 0;
  uint32_t Nsid = 0;
  uint32_t Cdw10 = 0;
  uint32_t Status = 0;
};

class NvmeController {
 public:
  explicit NvmeController(NvmeControllerSpec Spec);
  const NvmeControllerSpec &Spec() const { return mSpec; }

  // Runs one admin command; Data receives Identify's 4096 bytes.
  NvmeOutcome Admin(const NvmeAdminCommand &Command, uint8_t *Data, size_t Length);
  std::vector<uint8_t> IdentifyController() const;
  // Empty for an unknown namespace.
  std::vector<uint8_t> IdentifyNamespace(uint32_t Nsid) const;
  const NvmeNamespaceSpec *Namespace(uint32_t Nsid) const;

  // Fault injection: the next command with this opcode fails with Status.
  struct Fault {
    uint8_t Opcode = 0;
    uint32_t Status = 0x06;  // internal error
  };
  std::vector<Fault> Faults;
  std::vector<NvmeCommandLogEntry> Log;

 private:
  NvmeOutcome Run(const NvmeAdminCommand &Command, uint8_t *Data, size_t Length);
  NvmeControllerSpec mSpec;
};

}  // namespace Host
