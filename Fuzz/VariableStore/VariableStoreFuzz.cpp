// The machine's variable store under a script of SetVariable, GetVariable and
// GetNextVariableName calls with names, sizes and attributes from the input:
// variable names and sizes come from every caller of the runtime services.
#include "FuzzTarget.h"

#include <Machine/VariableStore.h>

namespace {

EFI_GUID kGuids[2] = {{0xA1A1A1A1, 0xA1A1, 0xA1A1, {1, 1, 1, 1, 1, 1, 1, 1}},
                      {0xB2B2B2B2, 0xB2B2, 0xB2B2, {2, 2, 2, 2, 2, 2, 2, 2}}};

// A name from a four-letter alphabet (so that names repeat), terminated.
std::vector<CHAR16> NameFrom(Fuzz::Reader &In) {
  uint8_t Length = In.U8() % 24;
  std::vector<CHAR16> Name;
  for (uint8_t I = 0; I < Length; I++) {
    uint8_t B = In.U8();
    Name.push_back(B >= 0xF0 ? CHAR16(0x100 + B) : CHAR16(u'A' + B % 4));
  }
  Name.push_back(0);
  return Name;
}

UINT32 AttributesFrom(Fuzz::Reader &In) {
  uint8_t B = In.U8();
  if (B == 0xFF) return In.U32();
  return B & 0x7F;  // NV, BS, RT, HR, the two authenticated kinds and append
}

void RunOne(const uint8_t *Data, size_t Size) {
  Host::VariableStore Store;
  Fuzz::Reader In(Data, Size);
  for (int Step = 0; Step < 64 && In.Left() > 0; Step++) {
    switch (In.U8() % 7) {
      case 0: {  // SetVariable
        auto Name = NameFrom(In);
        const EFI_GUID &Guid = kGuids[In.U8() & 1];
        UINT32 Attributes = AttributesFrom(In);
        UINTN DataSize = In.U16();
        if (In.U8() == 0xFF) DataSize = UINTN(In.U64());
        std::vector<uint8_t> Bytes(DataSize <= 0x20000 ? DataSize : 0);
        for (size_t I = 0; I < Bytes.size(); I++) Bytes[I] = uint8_t(I * 31);
        const VOID *Payload = Bytes.empty() ? (DataSize == 0 ? nullptr : reinterpret_cast<VOID *>(uintptr_t(1)))
                                            : Bytes.data();
        if (Bytes.empty() && DataSize != 0) {
          // A size larger than any buffer: must be refused before the data is read.
          EFI_STATUS Status = Store.SetVariable(Name.data(), &Guid, Attributes, DataSize, Payload);
          Fuzz::Expect(EFI_ERROR(Status), "an oversized variable was accepted");
          break;
        }
        EFI_STATUS Status = Store.SetVariable(Name.data(), &Guid, Attributes, DataSize, Payload);
        if (Status == EFI_SUCCESS && DataSize != 0 && (Attributes & ~EFI_VARIABLE_APPEND_WRITE) != 0 &&
            !(Attributes & EFI_VARIABLE_APPEND_WRITE)) {
          std::u16string Key(Name.data());
          const auto *E = Store.Find(Key, Guid);
          Fuzz::Expect(E != nullptr && E->Data == Bytes, "a written variable reads back differently");
        }
        break;
      }
      case 1: {  // GetVariable into a buffer of exactly the size given
        auto Name = NameFrom(In);
        const EFI_GUID &Guid = kGuids[In.U8() & 1];
        UINTN DataSize = In.U16() % 0x1000;
        std::vector<uint8_t> Buffer(DataSize);
        UINT32 Attributes = 0;
        UINTN Given = DataSize;
        EFI_STATUS Status = Store.GetVariable(Name.data(), &Guid, In.U8() & 1 ? &Attributes : nullptr, &DataSize,
                                              Buffer.empty() ? nullptr : Buffer.data());
        if (Status == EFI_SUCCESS) Fuzz::Expect(DataSize <= Given, "GetVariable wrote past the buffer");
        if (Status == EFI_BUFFER_TOO_SMALL) Fuzz::Expect(DataSize > Given, "too small but no larger size");
        break;
      }
      case 2: {  // GetNextVariableName with the caller's size and bytes
        UINTN NameSize = In.U8();
        std::vector<uint8_t> Buffer(NameSize);
        uint8_t How = In.U8();
        if (How & 1) {
          Fuzz::Bytes Raw = In.Take(NameSize);
          if (!Raw.empty()) std::memcpy(Buffer.data(), Raw.data(), Raw.size());
        } else if (!Store.Entries().empty()) {
          // An existing name, as far as it fits (perhaps without its terminator).
          const auto &E = Store.Entries()[How % Store.Entries().size()];
          size_t Bytes = std::min(Buffer.size(), (E.Name.size() + 1) * sizeof(CHAR16));
          if (Bytes != 0) std::memcpy(Buffer.data(), E.Name.c_str(), Bytes);
        }
        EFI_GUID Guid = kGuids[(How >> 1) & 1];
        UINTN Given = NameSize;
        EFI_STATUS Status = Store.GetNextVariableName(
            &NameSize, Buffer.empty() ? nullptr : reinterpret_cast<CHAR16 *>(Buffer.data()), &Guid);
        if (Status == EFI_SUCCESS) Fuzz::Expect(NameSize <= Given, "GetNextVariableName wrote past the buffer");
        break;
      }
      case 3: {  // a whole enumeration visits every visible variable once
        std::vector<CHAR16> Name(512, 0);
        EFI_GUID Guid{};
        size_t Seen = 0;
        for (;;) {
          UINTN NameSize = Name.size() * sizeof(CHAR16);
          EFI_STATUS Status = Store.GetNextVariableName(&NameSize, Name.data(), &Guid);
          if (Status == EFI_NOT_FOUND) break;
          Fuzz::Expect(Status == EFI_SUCCESS, "enumeration failed");
          Fuzz::Expect(++Seen <= Store.Entries().size(), "enumeration does not end");
        }
        // One variable per name and GUID, whatever the order of writes.
        const auto &All = Store.Entries();
        for (size_t I = 0; I < All.size(); I++) {
          for (size_t J = I + 1; J < All.size(); J++) {
            Fuzz::Expect(!(All[I].Name == All[J].Name && std::memcmp(&All[I].Guid, &All[J].Guid, sizeof(EFI_GUID)) == 0),
                         "two variables of one name and GUID");
          }
        }
        break;
      }
      case 4:
        Store.SetRuntime(In.U8() & 1);
        break;
      case 5: {
        UINT64 Max = 0, Remaining = 0, MaxSize = 0;
        Store.QueryInfo(AttributesFrom(In), &Max, &Remaining, &MaxSize);
        break;
      }
      case 6: {  // small stores, so that the space checks are reached
        Host::VariableStore::Limits L;
        L.MaxVariableSize = In.U16();
        L.NonVolatileSpace = In.U16();
        L.VolatileSpace = In.U16();
        Store.SetLimits(L);
        break;
      }
    }
  }
}

std::vector<Fuzz::Bytes> Seeds() {
  // Set A/BS+NV 8 bytes, read it back, enumerate, append, delete.
  Fuzz::Bytes S;
  auto Name = [&](const char *N) {
    Fuzz::Put8(S, uint8_t(std::strlen(N)));
    for (const char *P = N; *P; P++) Fuzz::Put8(S, uint8_t(*P - 'A'));
  };
  Fuzz::Put8(S, 0); Name("AB"); Fuzz::Put8(S, 0); Fuzz::Put8(S, 0x03); Fuzz::Put16(S, 8); Fuzz::Put8(S, 0);
  Fuzz::Put8(S, 0); Name("C"); Fuzz::Put8(S, 1); Fuzz::Put8(S, 0x07); Fuzz::Put16(S, 300); Fuzz::Put8(S, 0);
  Fuzz::Put8(S, 1); Name("AB"); Fuzz::Put8(S, 0); Fuzz::Put16(S, 4); Fuzz::Put8(S, 1);
  Fuzz::Put8(S, 3);
  Fuzz::Put8(S, 2); Fuzz::Put8(S, 64); Fuzz::Put8(S, 0);
  Fuzz::Put8(S, 2); Fuzz::Put8(S, 3); Fuzz::Put8(S, 0);
  Fuzz::Put8(S, 0); Name("AB"); Fuzz::Put8(S, 0); Fuzz::Put8(S, 0x43); Fuzz::Put16(S, 8); Fuzz::Put8(S, 0);
  Fuzz::Put8(S, 4); Fuzz::Put8(S, 1);
  Fuzz::Put8(S, 0); Name("C"); Fuzz::Put8(S, 1); Fuzz::Put8(S, 0x07); Fuzz::Put16(S, 0); Fuzz::Put8(S, 0);
  Fuzz::Put8(S, 5); Fuzz::Put8(S, 0x03);
  return {S};
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"VariableStore", RunOne, Seeds};
