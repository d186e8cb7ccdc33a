/** @file
  What dmidecode makes of an SMBIOS table, for tests that check the records
  as an operating-system tool reads them: the table in dmidecode's dump
  format (entry point at 0, the structure table at 0x20, the entry point's
  table address 0x20, as the simulator writes its dump), decoded by
  dmidecode itself.
**/
#pragma once
#include <IndustryStandard/SmBios.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Host {

inline constexpr const char *kDmidecodeTool = "/usr/sbin/dmidecode";

inline bool DmidecodeInstalled() { return access(kDmidecodeTool, X_OK) == 0; }

// dmidecode's text for the table; empty when dmidecode is not installed.
inline std::string DmidecodeText(const SMBIOS_TABLE_3_0_ENTRY_POINT &Entry, const std::vector<uint8_t> &Table) {
  if (!DmidecodeInstalled()) return {};
  SMBIOS_TABLE_3_0_ENTRY_POINT E = Entry;
  E.TableAddress = 0x20;
  E.EntryPointStructureChecksum = 0;
  uint8_t Sum = 0;
  for (size_t K = 0; K < sizeof(E); ++K) Sum += reinterpret_cast<const uint8_t *>(&E)[K];
  E.EntryPointStructureChecksum = uint8_t(0 - Sum);
  std::vector<uint8_t> Image(0x20, 0);
  std::memcpy(Image.data(), &E, sizeof(E));
  Image.insert(Image.end(), Table.begin(), Table.end());
  const std::filesystem::path File =
      std::filesystem::temp_directory_path() / ("qx-smbios-dump-" + std::to_string(getpid()) + ".bin");
  std::ofstream(File, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(Image.data()), std::streamsize(Image.size()));
  std::string Text;
  if (FILE *Pipe = popen((std::string(kDmidecodeTool) + " --from-dump '" + File.string() + "' 2>&1").c_str(), "r")) {
    char Buffer[4096];
    for (size_t Got; (Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0;) Text.append(Buffer, Got);
    pclose(Pipe);
  }
  std::filesystem::remove(File);
  return Text;
}

}  // namespace Host
