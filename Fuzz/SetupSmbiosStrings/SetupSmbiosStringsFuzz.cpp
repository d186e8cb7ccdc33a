// GetSmbiosString over records from the SMBIOS table, which other drivers
// fill: whatever the string area holds, a string is found within the bytes
// of its record's string area and is never longer than an SMBIOS string.
//
// Input: the string number, then the record (header and formatted area and
// strings). A record whose strings run to the end of the input is ended with
// two NULs, as the SMBIOS protocol keeps every record.
#include "FuzzTarget.h"

#include "SystemInfo.h"

namespace {

void RunOne(const uint8_t *Data, size_t Size) {
  Fuzz::Reader In(Data, Size);
  uint8_t Number = In.U8();
  std::vector<uint8_t> Record = In.Rest();
  if (Record.size() < sizeof(SMBIOS_STRUCTURE)) return;
  if (Record[1] < sizeof(SMBIOS_STRUCTURE)) Record[1] = sizeof(SMBIOS_STRUCTURE);
  if (Record.size() < Record[1]) Record.resize(Record[1], 0);
  Record.push_back(0);
  Record.push_back(0);
  CONST CHAR8 *Text = GetSmbiosString(reinterpret_cast<SMBIOS_STRUCTURE *>(Record.data()), Number);
  if (Text == nullptr || Number == 0) return;
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Text);
  Fuzz::Expect(P >= Record.data() + Record[1] && P < Record.data() + Record.size(), "a string outside the record");
  size_t Length = 0;
  while (P + Length < Record.data() + Record.size() && P[Length] != 0) Length++;
  Fuzz::Expect(Length >= 1 && Length <= SMBIOS_STRING_MAX_LENGTH, "a string of the wrong length");
}

std::vector<Fuzz::Bytes> Seeds() {
  return {{1, 1, 5, 0, 0, 1, 'a', 'b', 0, 'c', 0, 0}, {2, 4, 8, 0, 0, 1, 2, 3, 4, 'x', 0, 'y', 0, 0}};
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"SetupSmbiosStrings", RunOne, Seeds};
