/** @file
  CMOS and the real-time clock: ports 0x70-0x77, 256 battery-backed bytes.
**/
#include <Machine.h>
#include <Register/RtcRegs.h>

#include <algorithm>
#include <cstring>

namespace Host {

namespace {

// Emulates a battery-backed clock and its 256 bytes behind index and data ports. IoWrite latches
// an index or passes a byte to WriteRegister, and IoRead fetches one through ReadRegister. The
// date is not stored in the bytes: it is worked out from a count of seconds since 2000, which
// follows the machine's clock unless register B holds updates. A time-field write decodes that
// count, changes one field and encodes it again, so reads, writes and the saved state share one
// value.
constexpr uint8_t kRegA = RtcRegs::kRegisterA, kRegB = RtcRegs::kRegisterB, kRegC = RtcRegs::kRegisterC,
                  kRegD = RtcRegs::kRegisterD;
// The hold bit drives mFrozen; the other two choose how the time fields are encoded, on reads and
// writes alike.
constexpr uint8_t kBSet = RtcRegs::kUpdatesHeld, kBBinary = 0x04, kB24Hour = 0x02;
constexpr uint64_t kNsPerSecond = 1'000'000'000ull;

// Month and Day count from 1. FromCivil ignores WeekDay, so changing it has no effect on the
// stored time.
struct CivilTime {
  int64_t Year;
  unsigned Month, Day, Hour, Minute, Second, WeekDay;  // WeekDay 1 = Sunday
};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
  // Years start in March here, which puts the leap day last; January and February belong to the
  // year before.
  Y -= M <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to land in the
  // right 400-year era.
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = unsigned(Y - Era * 400);
  // Days before a March-based month: April is month 1 and gives (153 + 2) / 5 = 31, the length of
  // March.
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  // For 2000-01-01: era 4, year 399, day 306, so 584388 + 146037 - 719468 = 10957.
  return Era * 146097 + int64_t(Doe) - 719468;
}

void CivilFromDays(int64_t Z, int64_t &Y, unsigned &M, unsigned &D) {
  Z += 719468;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = unsigned(Z - Era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 cannot run into the next year
  // on a leap day.
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  Y = int64_t(Yoe) + Era * 400;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  D = Doy - (153 * Mp + 2) / 5 + 1;
  M = Mp < 10 ? Mp + 3 : Mp - 9;
  // January and February go back to the calendar year that follows their March-based one.
  Y += M <= 2;
}

const int64_t kEpoch2000 = DaysFromCivil(2000, 1, 1);

CivilTime ToCivil(uint64_t Seconds) {
  CivilTime T;
  int64_t Days = int64_t(Seconds / 86400) + kEpoch2000;
  uint64_t Rest = Seconds % 86400;
  CivilFromDays(Days, T.Year, T.Month, T.Day);
  T.Hour = unsigned(Rest / 3600);
  T.Minute = unsigned(Rest / 60 % 60);
  T.Second = unsigned(Rest % 60);
  // Day 0 gives 4 + 1 = 5, Thursday with Sunday as 1. The second modulo keeps negative days in
  // range.
  T.WeekDay = unsigned(((Days + 4) % 7 + 7) % 7) + 1;  // 1970-01-01 was a Thursday
  return T;
}

// The inverse of ToCivil for dates from 2000 on. An earlier date becomes 2000-01-01 with its time
// of day kept, as the count is unsigned.
uint64_t FromCivil(const CivilTime &T) {
  int64_t Days = DaysFromCivil(T.Year, T.Month, T.Day) - kEpoch2000;
  if (Days < 0) {
    Days = 0;
  }
  return uint64_t(Days) * 86400 + T.Hour * 3600ull + T.Minute * 60ull + T.Second;
}

// Packs two decimal digits, 59 becoming 0x59, so V must stay below 100.
uint8_t ToBcd(unsigned V) { return uint8_t(((V / 10) << 4) | (V % 10)); }
unsigned FromBcd(uint8_t V) { return (V >> 4) * 10 + (V & 0xF); }

} // namespace

// Starts in 24-hour BCD mode, as the binary bit of register B is clear.
Cmos::Cmos(Machine &M, uint64_t StartSeconds) : Device("cmos"), mMachine(M) {
  mBytes[kRegA] = 0x26;
  mBytes[kRegB] = kB24Hour;
  mBytes[kRegD] = 0x80;
  SetRtcSeconds(StartSeconds);
}

// Nothing ticks: the time is the base plus the whole seconds elapsed since it was set. A base of
// 100 set at tick 5 reads 107 at tick 12.
uint64_t Cmos::RtcSeconds() const {
  if (mFrozen) {
    return mFrozenSeconds;
  }
  uint64_t Tick = mMachine.clock().Now() / kNsPerSecond;
  return mBaseSeconds + (Tick - mBaseTick);
}

// While updates are held only the held time changes; releasing the hold calls this again to rebase
// the running clock.
void Cmos::SetRtcSeconds(uint64_t Seconds) {
  if (mFrozen) {
    mFrozenSeconds = Seconds;
    return;
  }
  mBaseSeconds = Seconds;
  mBaseTick = mMachine.clock().Now() / kNsPerSecond;
}

uint8_t Cmos::EncodeTimeField(uint8_t Index) const {
  CivilTime T = ToCivil(RtcSeconds());
  bool Binary = mBytes[kRegB] & kBBinary;
  auto Enc = [&](unsigned V) { return Binary ? uint8_t(V) : ToBcd(V); };
  switch (Index) {
  case 0: return Enc(T.Second);
  case 2: return Enc(T.Minute);
  case 4:
    if (mBytes[kRegB] & kB24Hour) {
      return Enc(T.Hour);
    } else {
      // Hours 0 and 12 both show as 12, told apart by bit 7. In BCD midnight is 0x12, noon 0x92
      // and 13:00 0x81.
      unsigned H = T.Hour % 12 == 0 ? 12 : T.Hour % 12;
      return uint8_t(Enc(H) | (T.Hour >= 12 ? 0x80 : 0));
    }
  case 6: return Enc(T.WeekDay);
  case 7: return Enc(T.Day);
  case 8: return Enc(T.Month);
  case 9: return Enc(unsigned(T.Year % 100));
  default: return mBytes[Index];  // alarms are plain storage
  }
}

uint8_t Cmos::ReadRegister(uint8_t Index) {
  // Reading the clock takes the port accesses' time (the router charges them),
  // so a loop waiting for the update to pass ends.
  switch (Index) {
  case 0: case 2: case 4: case 6: case 7: case 8: case 9:
    return EncodeTimeField(Index);
  case kRegA: {
    // The update flag covers the last kUipWindowNs of each second, just before RtcSeconds steps. A
    // held clock never shows it.
    uint64_t Phase = mMachine.clock().Now() % kNsPerSecond;
    bool Updating = !mFrozen && Phase >= kNsPerSecond - kUipWindowNs;
    return uint8_t((mBytes[kRegA] & 0x7F) | (Updating ? 0x80 : 0));
  }
  case kRegC: {
    // Reading register C clears it, so a second read returns 0.
    uint8_t V = mBytes[kRegC];
    mBytes[kRegC] = 0;
    return V;
  }
  case kRegD:
    return uint8_t(0x80 | (mBytes[kRegD] & 0x7F));
  default:
    return mBytes[Index];
  }
}

void Cmos::WriteRegister(uint8_t Index, uint8_t Value) {
  switch (Index) {
  case 0: case 2: case 4: case 6: case 7: case 8: case 9: {
    bool Binary = mBytes[kRegB] & kBBinary;
    auto Dec = [&](uint8_t V) { return Binary ? unsigned(V) : FromBcd(V); };
    CivilTime T = ToCivil(RtcSeconds());
    switch (Index) {
    case 0: T.Second = Dec(Value) % 60; break;
    case 2: T.Minute = Dec(Value) % 60; break;
    case 4:
      if (mBytes[kRegB] & kB24Hour) {
        T.Hour = Dec(Value) % 24;
      } else {
        // The modulo turns 12 into 0 before the afternoon bit adds 12: 0x92 gives 12 and 0x12
        // gives 0.
        T.Hour = Dec(Value & 0x7F) % 12 + ((Value & 0x80) ? 12 : 0);
      }
      break;
    case 6: break;  // the day of week follows from the date
    case 7: T.Day = std::max(1u, std::min(31u, Dec(Value))); break;
    case 8: T.Month = std::max(1u, std::min(12u, Dec(Value))); break;
    case 9: T.Year = 2000 + Dec(Value) % 100; break;
    }
    SetRtcSeconds(FromCivil(T));
    return;
  }
  case kRegA:
    mBytes[kRegA] = Value & 0x7F;  // update-in-progress is read-only
    return;
  case kRegB: {
    bool WasSet = mBytes[kRegB] & kBSet;
    bool Set = Value & kBSet;
    // The time is captured before mFrozen is set, because RtcSeconds returns the held value from
    // then on.
    if (Set && !WasSet) {
      mFrozenSeconds = RtcSeconds();
      mFrozen = true;
    } else if (!Set && WasSet) {
      // The flag must drop first, or SetRtcSeconds would only store the held value. Time spent
      // held is not counted.
      mFrozen = false;
      SetRtcSeconds(mFrozenSeconds);
    }
    mBytes[kRegB] = Value;
    return;
  }
  case kRegC:
  case kRegD:
    return;  // read-only
  default:
    mBytes[Index] = Value;
  }
}

uint32_t Cmos::IoRead(uint32_t Offset, uint32_t Width) {
  uint32_t Value = 0;
  // Each byte of a wide access is its own port, lowest first, so a two-byte read at offset 4
  // returns the index and then the register it selects.
  for (uint32_t I = 0; I < Width; I++) {
    uint32_t Port = Offset + I;
    uint8_t Byte;
    switch (Port) {
    case 1: case 5: Byte = ReadRegister(mIndex & 0x7F); break;
    case 3: case 7: Byte = ReadRegister(uint8_t(0x80 | (mExtIndex & 0x7F))); break;
    case 4: Byte = mIndex; break;      // the alias index reads back (SMI handlers save it)
    case 6: Byte = mExtIndex; break;
    default: Byte = 0xFF; break;       // 0x70 / 0x72 are write-only
    }
    Value |= uint32_t(Byte) << (8 * I);
  }
  return Value;
}

void Cmos::IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) {
  // Going upward lets one 16-bit write set an index and use it: 0x5A0E at offset 0 selects 0x0E,
  // then writes 0x5A there.
  for (uint32_t I = 0; I < Width; I++) {
    uint8_t Byte = uint8_t(Value >> (8 * I));
    switch (Offset + I) {
    case 0: case 4: mIndex = Byte; break;
    case 2: case 6: mExtIndex = Byte; break;
    case 1: case 5: WriteRegister(mIndex & 0x7F, Byte); break;
    case 3: case 7: WriteRegister(uint8_t(0x80 | (mExtIndex & 0x7F)), Byte); break;
    default: break;
    }
  }
}

namespace {
// cmos.bin: the 256 bytes, then the clock (seconds since 2000, 64 bits).
constexpr const char *kStateFile = "cmos.bin";
constexpr size_t kStateSize = 256 + sizeof(uint64_t);
}  // namespace

void Cmos::SaveState(StateFiles &Files) const {
  uint8_t Image[kStateSize];
  memcpy(Image, mBytes, sizeof mBytes);
  // Taken through RtcSeconds, so a held clock saves its held time.
  const uint64_t Seconds = RtcSeconds();
  memcpy(Image + sizeof mBytes, &Seconds, sizeof Seconds);
  Files.Write(kStateFile, Image, sizeof Image);
}

void Cmos::LoadState(StateFiles &Files) {
  const std::optional<std::vector<uint8_t>> Image = Files.Read(kStateFile);
  if (!Image) return;
  const size_t Size = Image->size();
  if (Size > kStateSize) {
    Files.NotOfItsKind(kStateFile, "is " + std::to_string(Size) + " bytes, more than the " +
                                       std::to_string(kStateSize) + " of the CMOS bytes and the clock");
    return;
  }
  // A file cut short keeps the bytes it has (each is a register of its own);
  // the rest, and the clock when it is gone, stay as a new machine's.
  uint64_t Seconds = RtcSeconds();
  // A 260-byte file keeps all 256 registers but not the clock, whose eight bytes are used only
  // when complete.
  const size_t Kept = std::min(Size, sizeof mBytes);
  memcpy(mBytes, Image->data(), Kept);
  if (Size == kStateSize) memcpy(&Seconds, Image->data() + sizeof mBytes, sizeof Seconds);
  // The hold is not saved separately; register B implies it. It must be settled before
  // SetRtcSeconds, which acts on it.
  mFrozen = (mBytes[kRegB] & kBSet) != 0;
  mFrozenSeconds = Seconds;
  if (!mFrozen) {
    SetRtcSeconds(Seconds);
  }
  if (Size < kStateSize) {
    const std::string KeptText = Kept == sizeof mBytes
                                     ? "the 256 CMOS bytes kept, the clock as a new machine's"
                                     : "the first " + std::to_string(Kept) +
                                           " CMOS bytes kept, the rest and the clock as a new machine's";
    Files.Damaged(kStateFile,
                  "cut at byte " + std::to_string(Size) + " of " + std::to_string(kStateSize) + ": " + KeptText);
  }
}

} // namespace Host
