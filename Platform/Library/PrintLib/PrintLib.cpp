/** @file
  Formatted output into CHAR16 and CHAR8 buffers. One engine, a template over
  the output and format character types, serves every entry point.
**/
#include <Library/PrintLib.h>
#include <Uefi/UefiBaseType.h>

namespace {

// Flags private to the engine. ValueToString translates the public flags into these, so the two
// sets must not be mixed.
constexpr UINTN kLeftJustify = 0x01;
constexpr UINTN kPrefixSign = 0x02;
constexpr UINTN kPrefixBlank = 0x04;
constexpr UINTN kComma = 0x08;
constexpr UINTN kLong = 0x10;
constexpr UINTN kPrefixZero = 0x20;
// Records that a '.' was seen, which keeps an explicit precision of 0 apart from none at all.
constexpr UINTN kPrecision = 0x40;
constexpr UINTN kHex = 0x80;
constexpr UINTN kUpper = 0x100;

// Output bounded to Capacity characters; the engine keeps the last slot for the NUL.
template <typename OutC>
struct Sink {
  OutC *Buffer;
  // Excludes the slot for the NUL, so whoever builds a Sink has to subtract one from the buffer's
  // size.
  UINTN Capacity;
  // Characters stored so far and also the next index. It never passes Capacity, which keeps
  // Terminate inside the buffer.
  UINTN Count;

  // Characters that do not fit are dropped silently, so the emitters need no checks of their own.
  void Put(UINTN Char) {
    if (Count < Capacity) {
      // A CHAR8 buffer cannot hold a character above 0xFF.
      Buffer[Count++] = (sizeof(OutC) == 1 && Char > 0xFF) ? (OutC)'?' : (OutC)Char;
    }
  }
  // Stops as soon as the buffer is full; otherwise a huge width would keep looping over characters
  // that Put drops.
  void Repeat(UINTN Char, UINTN Times) {
    for (UINTN Index = 0; Index < Times && Count < Capacity; Index++) {
      Put(Char);
    }
  }
  void Terminate() { Buffer[Count] = 0; }
};

// Goes through the unsigned type so that a signed CHAR8 is not sign-extended: byte 0xE9 gives 0xE9
// and not a huge value that Put would turn into '?'.
template <typename C>
UINTN Code(C Char) {
  if constexpr (sizeof(C) == 1) {
    return (UINT8)Char;
  } else {
    return (UINT16)Char;
  }
}

// Emits Length characters of Text padded to Width as the flags say.
template <typename OutC, typename TextC>
void EmitText(Sink<OutC> &Out, CONST TextC *Text, UINTN Length, UINTN Flags, UINTN Width) {
  // The comparison guards the unsigned subtraction. Length 3 with Width 5 pads by 2; Width 2 pads
  // by nothing, and the text is not cut.
  UINTN Pad = Width > Length ? Width - Length : 0;
  if ((Flags & kLeftJustify) == 0) {
    Out.Repeat(' ', Pad);
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Out.Put(Code(Text[Index]));
  }
  if ((Flags & kLeftJustify) != 0) {
    Out.Repeat(' ', Pad);
  }
}

// A NUL-terminated string, at most MaxLength characters of it.
template <typename OutC, typename TextC>
void EmitString(Sink<OutC> &Out, CONST TextC *Text, UINTN MaxLength, UINTN Flags, UINTN Width) {
  // A NULL string prints a placeholder, which obeys precision and width like real text.
  if (Text == NULL) {
    static constexpr CHAR8 Null[] = "<null string>";
    EmitText(Out, Null, MIN(MaxLength, sizeof(Null) - 1), Flags, Width);
    return;
  }
  UINTN Length = 0;
  // MaxLength is tested before the character is read, so text without a NUL can be printed when
  // the precision gives its length.
  while (Length < MaxLength && Text[Length] != 0) {
    Length++;
  }
  EmitText(Out, Text, Length, Flags, Width);
}

// Digits of Magnitude in reverse order; returns the count. Commas every three decimal digits.
UINTN ReverseDigits(CHAR8 *Digits, UINT64 Magnitude, UINTN Flags) {
  static constexpr CHAR8 Lower[] = "0123456789abcdef";
  static constexpr CHAR8 Upper[] = "0123456789ABCDEF";
  CONST CHAR8 *Set = (Flags & kUpper) != 0 ? Upper : Lower;
  UINT32 Radix = (Flags & kHex) != 0 ? 16 : 10;
  // Commas apply to decimal only; with kHex set the comma flag has no effect.
  bool Commas = (Flags & (kComma | kHex)) == kComma;
  UINTN Count = 0;
  UINTN Produced = 0;
  // The loop body runs at least once so that 0 yields the digit "0".
  do {
    // The comma goes in just before a further digit, so none is left at the front: 123 has no
    // comma, and 1234567 is stored as "765,432,1".
    if (Commas && Produced != 0 && Produced % 3 == 0) {
      Digits[Count++] = ',';
    }
    Digits[Count++] = Set[Magnitude % Radix];
    Magnitude /= Radix;
    Produced++;
  } while (Magnitude != 0);
  return Count;
}

template <typename OutC>
void EmitNumber(Sink<OutC> &Out, UINT64 Magnitude, bool Negative, UINTN Flags, UINTN Width, UINTN Precision) {
  CHAR8 Digits[32];  // 20 digits, 6 commas
  UINTN DigitCount = ReverseDigits(Digits, Magnitude, Flags);
  // A minus sign wins over '+', and '+' wins over a blank.
  CHAR8 Sign = 0;
  if (Negative) {
    Sign = '-';
  } else if ((Flags & kPrefixSign) != 0) {
    Sign = '+';
  } else if ((Flags & kPrefixBlank) != 0) {
    Sign = ' ';
  }
  // DigitCount includes the commas, so 1,234 counts as 5 and a precision of 5 adds no zeros.
  UINTN PrecisionZeros = ((Flags & kPrecision) != 0 && Precision > DigitCount) ? Precision - DigitCount : 0;
  UINTN Body = (Sign != 0 ? 1 : 0) + PrecisionZeros + DigitCount;
  // For -42 with width 8 and precision 4, Body is 1 + 2 + 2 = 5 and Pad is 3, which prints three
  // blanks and then -0042.
  UINTN Pad = Width > Body ? Width - Body : 0;
  // Left justification cancels zero padding, since zeros after the number would change its value.
  bool ZeroPad = (Flags & (kPrefixZero | kLeftJustify)) == kPrefixZero;

  if (!ZeroPad && (Flags & kLeftJustify) == 0) {
    Out.Repeat(' ', Pad);
  }
  // The sign goes between blank padding and zeros: -42 zero-padded to width 6 prints -00042.
  if (Sign != 0) {
    Out.Put((UINTN)Sign);
  }
  Out.Repeat('0', PrecisionZeros + (ZeroPad ? Pad : 0));
  // Reads the digits from the end, undoing the reverse order of ReverseDigits.
  while (DigitCount != 0) {
    Out.Put((UINTN)Digits[--DigitCount]);
  }
  if ((Flags & kLeftJustify) != 0) {
    Out.Repeat(' ', Pad);
  }
}

// Appends Value as Digits lower-case hex digits.
UINTN PutHex(CHAR8 *Text, UINTN At, UINT64 Value, UINTN Digits) {
  static constexpr CHAR8 Lower[] = "0123456789abcdef";
  for (UINTN Index = 0; Index < Digits; Index++) {
    // Takes the highest digit first: 0x1A2 with 4 digits uses shifts 12, 8, 4 and 0 and gives
    // 01a2. Bits above the requested digits are lost.
    Text[At + Index] = Lower[(Value >> (4 * (Digits - 1 - Index))) & 0xF];
  }
  return At + Digits;
}

// Fills the field from the right with leading zeros, so 7 in two digits is 07. Higher digits that
// do not fit are dropped. Like PutHex, it returns the next free position and writes no NUL.
UINTN PutDecimal(CHAR8 *Text, UINTN At, UINTN Value, UINTN Digits) {
  for (UINTN Index = 0; Index < Digits; Index++) {
    Text[At + Digits - 1 - Index] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  }
  return At + Digits;
}

// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, lower case. The GUID may sit unaligned in a record.
UINTN FormatGuid(CHAR8 *Text, CONST VOID *GuidPointer) {
  GUID Guid;
  // Copying bytes into a local avoids a misaligned access to the record.
  __builtin_memcpy(&Guid, GuidPointer, sizeof(Guid));
  UINTN At = PutHex(Text, 0, Guid.Data1, 8);
  Text[At++] = '-';
  At = PutHex(Text, At, Guid.Data2, 4);
  Text[At++] = '-';
  At = PutHex(Text, At, Guid.Data3, 4);
  Text[At++] = '-';
  // The fourth group is the first two bytes of Data4, and the loop below prints the other six. The
  // text comes to 36 characters.
  At = PutHex(Text, At, Guid.Data4[0], 2);
  At = PutHex(Text, At, Guid.Data4[1], 2);
  Text[At++] = '-';
  for (UINTN Index = 2; Index < 8; Index++) {
    At = PutHex(Text, At, Guid.Data4[Index], 2);
  }
  return At;
}

// mm/dd/yyyy  hh:mm
UINTN FormatTime(CHAR8 *Text, CONST VOID *TimePointer) {
  // Fields are printed as they are, with no range check. The result has 17 characters.
  EFI_TIME Time;
  __builtin_memcpy(&Time, TimePointer, sizeof(Time));
  UINTN At = PutDecimal(Text, 0, Time.Month, 2);
  Text[At++] = '/';
  At = PutDecimal(Text, At, Time.Day, 2);
  Text[At++] = '/';
  At = PutDecimal(Text, At, Time.Year, 4);
  Text[At++] = ' ';
  Text[At++] = ' ';
  At = PutDecimal(Text, At, Time.Hour, 2);
  Text[At++] = ':';
  return PutDecimal(Text, At, Time.Minute, 2);
}

CONST CHAR8 *StatusName(RETURN_STATUS Status) {
  static constexpr CONST CHAR8 *Warnings[] = {
      "Success",
      "Warning Unknown Glyph",
      "Warning Delete Failure",
      "Warning Write Failure",
      "Warning Buffer Too Small",
      "Warning Stale Data",
      "Warning File System",
      "Warning Reset Required",
  };
  // Indexed by the error code without its top bit, so the order must match the status values.
  // Entry 0 is NULL because an error with code 0 has no name.
  static constexpr CONST CHAR8 *Errors[] = {
      NULL,
      "Load Error",
      "Invalid Parameter",
      "Unsupported",
      "Bad Buffer Size",
      "Buffer Too Small",
      "Not Ready",
      "Device Error",
      "Write Protected",
      "Out of Resources",
      "Volume Corrupt",
      "Volume Full",
      "No Media",
      "Media changed",
      "Not Found",
      "Access Denied",
      "No Response",
      "No mapping",
      "Time out",
      "Not started",
      "Already started",
      "Aborted",
      "ICMP Error",
      "TFTP Error",
      "Protocol Error",
      "Incompatible Version",
      "Security Violation",
      "CRC Error",
      "End of Media",
      "Reserved (29)",
      "Reserved (30)",
      "End of File",
      "Invalid Language",
      "Compromised Data",
      "IP Address Conflict",
      "HTTP Error",
  };
  if (RETURN_ERROR(Status)) {
    // Removes the error bit: MAX_BIT | 14 becomes 14 and finds "Not Found".
    UINTN Code = Status & ~MAX_BIT;
    // NULL for an unknown code makes the caller print the status as a number.
    return Code < ARRAY_SIZE(Errors) ? Errors[Code] : NULL;
  }
  return Status < ARRAY_SIZE(Warnings) ? Warnings[Status] : NULL;
}

template <typename C>
UINTN Length(CONST C *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) {
    Count++;
  }
  return Count;
}

template <typename OutC, typename FmtC>
UINTN FormatInto(OutC *Buffer, UINTN BufferSize, CONST FmtC *Format, VA_LIST Marker) {
  // Without room for even a NUL nothing is written, so on this path the buffer is not terminated.
  if (Buffer == NULL || BufferSize < sizeof(OutC)) {
    return 0;
  }
  // BufferSize is in bytes: 20 bytes of CHAR16 are 10 slots, which leaves a Capacity of 9.
  Sink<OutC> Out = {Buffer, BufferSize / sizeof(OutC) - 1, 0};
  if (Format == NULL) {
    Out.Terminate();
    return 0;
  }

  // Also ends when the output is full; arguments of later conversions are then never fetched.
  while (*Format != 0 && Out.Count < Out.Capacity) {
    if (*Format != '%') {
      Out.Put(Code(*Format++));
      continue;
    }
    // Remembers the '%' so that an unknown conversion can be copied in full.
    CONST FmtC *Start = Format++;
    UINTN Flags = 0;
    UINTN Width = 0;
    UINTN Precision = 0;
    // Tells a '0' flag from a '0' digit: in %010d the first 0 asks for zero padding, and the one
    // after the 1 belongs to the width 10.
    bool WidthDigits = false;
    UINTN Type = 0;
    for (; *Format != 0; Format++) {
      UINTN Char = Code(*Format);
      if (Char == '-') {
        Flags |= kLeftJustify;
      } else if (Char == '+') {
        Flags |= kPrefixSign;
      } else if (Char == ' ') {
        Flags |= kPrefixBlank;
      } else if (Char == ',') {
        Flags |= kComma;
      } else if (Char == 'l' || Char == 'L') {
        Flags |= kLong;
      } else if (Char == '.') {
        Flags |= kPrecision;
        Precision = 0;
      } else if (Char == '*') {
        // Taken as a UINTN of which only the low 32 bits count, so that an int
        // argument works as well on a 64-bit image.
        UINTN Value = (UINTN)(UINT32)VA_ARG(Marker, UINTN);
        if ((Flags & kPrecision) != 0) {
          Precision = Value;
        } else {
          Width = Value;
        }
      } else if (Char == '0' && (Flags & kPrecision) == 0 && !WidthDigits) {
        Flags |= kPrefixZero;
      } else if (Char >= '0' && Char <= '9') {
        UINTN &Target = (Flags & kPrecision) != 0 ? Precision : Width;
        // Bounded so that an absurd width cannot overflow; output is bounded anyway.
        Target = MIN(Target * 10 + (Char - '0'), (UINTN)0xFFFFFF);
        if ((Flags & kPrecision) == 0) {
          WidthDigits = true;
        }
      } else {
        Type = Char;
        Format++;
        break;
      }
    }
    // An incomplete conversion at the end prints nothing, and what came before it is kept.
    if (Type == 0) {
      break;  // the format ended inside a conversion
    }

    // Scratch space for the fixed formats: 36 characters for a GUID and 17 for a time.
    CHAR8 Text[48];
    switch (Type) {
      case '%':
        Out.Put('%');
        break;
      case 'c': {
        // Fetched as int because narrower arguments are promoted when passed through "...".
        CHAR16 Char = (CHAR16)VA_ARG(Marker, int);
        EmitText(Out, &Char, 1, Flags, Width);
        break;
      }
      case 's':
      case 'S':
        // %s takes CHAR16 text and %a CHAR8 text, whatever the types of the buffer and the format.
        // Without a precision the length is limited only by the NUL.
        EmitString(Out, VA_ARG(Marker, CONST CHAR16 *), (Flags & kPrecision) != 0 ? Precision : MAX_UINTN, Flags,
                   Width);
        break;
      case 'a':
        EmitString(Out, VA_ARG(Marker, CONST CHAR8 *), (Flags & kPrecision) != 0 ? Precision : MAX_UINTN, Flags,
                   Width);
        break;
      case 'd':
      case 'i': {
        INT64 Value = (Flags & kLong) != 0 ? VA_ARG(Marker, INT64) : (INT64)VA_ARG(Marker, int);
        // Negating in unsigned arithmetic stays defined for the smallest INT64, whose magnitude
        // 2^63 does not fit in an INT64.
        UINT64 Magnitude = Value < 0 ? 0 - (UINT64)Value : (UINT64)Value;
        EmitNumber(Out, Magnitude, Value < 0, Flags, Width, Precision);
        break;
      }
      case 'X':
        // %X implies zero padding, which shows only with a width: 0xAB under %4X prints 00AB.
        Flags |= kUpper | kPrefixZero;
        [[fallthrough]];
      case 'x':
        Flags |= kHex;
        [[fallthrough]];
      case 'u': {
        // Without 'l' the argument is read as a 32-bit unsigned value, so an int of -1 prints as
        // ffffffff under %x.
        UINT64 Value = (Flags & kLong) != 0 ? VA_ARG(Marker, UINT64) : (UINT64)VA_ARG(Marker, unsigned int);
        EmitNumber(Out, Value, false, Flags & ~(kPrefixSign | kPrefixBlank), Width, Precision);
        break;
      }
      case 'p': {
        UINTN Value = (UINTN)VA_ARG(Marker, VOID *);
        // At least two digits per byte of a pointer, so 16 on a 64-bit image. Of the caller's
        // flags only left justification is kept.
        EmitNumber(Out, Value, false, kHex | kUpper | kPrefixZero | (Flags & kLeftJustify),
                   MAX(Width, sizeof(VOID *) * 2), 0);
        break;
      }
      case 'g': {
        CONST VOID *Guid = VA_ARG(Marker, CONST VOID *);
        if (Guid == NULL) {
          EmitString(Out, "<null guid>", MAX_UINTN, Flags, Width);
        } else {
          EmitText(Out, Text, FormatGuid(Text, Guid), Flags, Width);
        }
        break;
      }
      case 't': {
        CONST VOID *Time = VA_ARG(Marker, CONST VOID *);
        if (Time == NULL) {
          EmitString(Out, "<null time>", MAX_UINTN, Flags, Width);
        } else {
          EmitText(Out, Text, FormatTime(Text, Time), Flags, Width);
        }
        break;
      }
      case 'r': {
        RETURN_STATUS Status = VA_ARG(Marker, RETURN_STATUS);
        CONST CHAR8 *Name = StatusName(Status);
        if (Name != NULL) {
          EmitText(Out, Name, Length(Name), Flags, Width);
        } else {
          // The numeric form ignores the caller's flags and width and fills all digits of the
          // status type.
          EmitNumber(Out, Status, false, kHex | kUpper | kPrefixZero, sizeof(RETURN_STATUS) * 2, 0);
        }
        break;
      }
      default:
        // Not a conversion this library knows: copy it as written.
        while (Start != Format) {
          Out.Put(Code(*Start++));
        }
        break;
    }
  }
  // Each path out of the loop arrives here, so truncated output is terminated too. The count
  // returned leaves out the NUL.
  Out.Terminate();
  return Out.Count;
}

template <typename OutC>
RETURN_STATUS ValueToString(OutC *Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width) {
  // Hex with commas is refused here rather than ignored as in the engine, and so are flags other
  // than the four listed.
  if (Buffer == NULL || Width >= MAXIMUM_VALUE_CHARACTERS ||
      (Flags & ~(UINTN)(LEFT_JUSTIFY | COMMA_TYPE | PREFIX_ZERO | RADIX_HEX)) != 0 ||
      (Flags & (RADIX_HEX | COMMA_TYPE)) == (RADIX_HEX | COMMA_TYPE)) {
    return RETURN_INVALID_PARAMETER;
  }
  // The number is built here first, so a buffer that turns out too small is left untouched.
  CHAR16 Text[MAXIMUM_VALUE_CHARACTERS + 8];
  Sink<CHAR16> Out = {Text, ARRAY_SIZE(Text) - 1, 0};
  UINTN EngineFlags = 0;
  EngineFlags |= (Flags & LEFT_JUSTIFY) != 0 ? kLeftJustify : 0;
  EngineFlags |= (Flags & COMMA_TYPE) != 0 ? kComma : 0;
  EngineFlags |= (Flags & PREFIX_ZERO) != 0 ? kPrefixZero : 0;
  if ((Flags & RADIX_HEX) != 0) {
    // Hex shows the bit pattern without a sign: -1 becomes sixteen F digits.
    EmitNumber(Out, (UINT64)Value, false, EngineFlags | kHex | kUpper, Width, 0);
  } else {
    UINT64 Magnitude = Value < 0 ? 0 - (UINT64)Value : (UINT64)Value;
    EmitNumber(Out, Magnitude, Value < 0, EngineFlags, Width, 0);
  }
  // Equality also fails, because the NUL needs a slot: 3 characters require room for 4.
  if (BufferSize / sizeof(OutC) <= Out.Count) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  for (UINTN Index = 0; Index < Out.Count; Index++) {
    Buffer[Index] = (OutC)Text[Index];
  }
  Buffer[Out.Count] = 0;
  return RETURN_SUCCESS;
}

}  // namespace

// The caller starts and ends Marker; the "..." variants do both around the same engine call.
UINTN EFIAPI UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, VA_LIST Marker) {
  return FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN EFIAPI UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN EFIAPI UnicodeVSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString,
                                       VA_LIST Marker) {
  return FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN EFIAPI UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, VA_LIST Marker) {
  return FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN EFIAPI AsciiVSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString,
                                       VA_LIST Marker) {
  return FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
}

// Output is CHAR8, so a format or argument character above 0xFF appears as '?'.
UINTN EFIAPI AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = FormatInto(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

// Returns a status instead of a count, and too little room is an error here, whereas the print
// functions truncate.
RETURN_STATUS EFIAPI UnicodeValueToStringS(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width) {
  return ValueToString(Buffer, BufferSize, Flags, Value, Width);
}

RETURN_STATUS EFIAPI AsciiValueToStringS(CHAR8 *Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width) {
  return ValueToString(Buffer, BufferSize, Flags, Value, Width);
}
