// Reads the headers of a PE/COFF image and lists what makes it unfit to be a
// firmware image of the given module type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QxTest {

struct PeFacts {
  uint16_t Machine = 0;
  uint16_t Magic = 0;
  uint16_t Subsystem = 0;
  uint16_t Characteristics = 0;
  uint32_t EntryPoint = 0;
  uint32_t ImportRva = 0, ImportSize = 0;
  uint32_t DelayImportRva = 0, DelayImportSize = 0;
  bool EntryInCode = false;
};

// Empty when the image is valid for a module of ModuleType (PEIM, DXE_DRIVER,
// DXE_SMM_DRIVER, UEFI_APPLICATION); otherwise one line per fault.
std::vector<std::string> CheckFirmwareImage(const std::vector<uint8_t> &Image, const std::string &ModuleType,
                                            PeFacts *Facts = nullptr);

}  // namespace QxTest
