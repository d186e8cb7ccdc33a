// The memory-type reserve over memory-type information HOBs of every shape.
#include "MemoryInitFixture.h"

#include <Guid/MemoryTypeInformation.h>
#include <Library/HobLib.h>

#include "MemoryInit.h"

namespace {

class MemoryHobsTest : public MemoryInitFixture {
protected:
  // The reserve with this list published (none published when Entries is empty and Publish false).
  uint64_t Reserve(const std::vector<EFI_MEMORY_TYPE_INFORMATION> &Entries, bool Publish = true) {
    Reboot();   // a fresh HOB list
    UINT64 Bytes = 0xDEAD;
    Run([&] {
      if (Publish) {
        ASSERT_NE(BuildGuidDataHob(&gEfiMemoryTypeInformationGuid, Entries.data(),
                                   Entries.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION)),
                  nullptr);
      }
      GetMemoryTypeReserve(&Bytes);
    });
    return Bytes;
  }
};

TEST_F(MemoryHobsTest, ReserveCountsPagesBeforeTheTerminatorAndStopsAtTheHobsEnd) {
  struct Case {
    const char *Name;
    std::vector<EFI_MEMORY_TYPE_INFORMATION> Entries;
    uint64_t Bytes;
  } Cases[] = {
      {"terminated list", {{10, 0x40}, {9, 0x80}, {15, 0}, {6, 0x1000}}, (0xC0 + 16) * 4096ull},
      {"no terminator: the HOB's end closes the list", {{10, 0x40}, {5, 0x20}}, (0x60 + 16) * 4096ull},
      {"no pages", {{10, 0}, {15, 0}}, 0},
      {"terminator first", {{15, 0}, {6, 0x100}}, 0},
      {"sum beyond 32 bits", {{10, 0xFFFFFFFF}, {9, 0xFFFFFFFF}, {15, 0}}, (0x1FFFFFFFEull + 16) * 4096ull},
      {"empty HOB", {}, 0},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Reserve(C.Entries), C.Bytes) << C.Name;
  }
  EXPECT_EQ(Reserve({}, false), 0u) << "no HOB";
}

}  // namespace
