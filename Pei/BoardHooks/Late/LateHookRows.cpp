// The late board hooks as rows: what each writes, in order, and on which
// revisions. GPIO and verb tables are SYNTHETIC board data (see
// BoardHookTables.h) until the target hardware's replace them.
#include "LateBoardData.h"

namespace {

// Describes the board hooks as constant lists of steps. Small builders fill LATE_STEP values, the
// kHook arrays put them in order, and Row wraps an array as the LATE_HOOK_ROW that LateBoardHook
// hands to ApplyLateSteps. That function runs the steps from top to bottom and skips those whose
// When does not match the running revision. A later step that writes the same token replaces the
// earlier value, which is how one hook builds on another: it includes the other's list first and
// then overrides parts of it.
constexpr LATE_STEP Step(LATE_OP Op, BOARD_REVISIONS When = kEveryRevision) {
  // Fields an operation does not use stay zero: no table tag, no pad, no nested list.
  LATE_STEP S{};
  S.Op = Op;
  S.When = When;
  return S;
}

// V is held as 64 bits whatever the PCD's size; Width must match the token's real size, since it
// is passed on with the value when the step runs.
constexpr LATE_STEP Value(UINT16 Token, PCD_WIDTH Width, UINT64 V, BOARD_REVISIONS When) {
  LATE_STEP S = Step(LATE_OP::Value, When);
  S.Token = Token;
  S.Width = Width;
  S.Value = V;
  return S;
}
constexpr LATE_STEP Flag(UINT16 Token, BOOLEAN On, BOARD_REVISIONS When = kEveryRevision) {
  return Value(Token, PCD_WIDTH::Bool, On, When);
}
constexpr LATE_STEP Byte(UINT16 Token, UINT8 V, BOARD_REVISIONS When) { return Value(Token, PCD_WIDTH::U8, V, When); }
constexpr LATE_STEP Dword(UINT16 Token, UINT32 V, BOARD_REVISIONS When) {
  return Value(Token, PCD_WIDTH::U32, V, When);
}

// Shared by the operations that name a table. For Gpio the count goes to Token + 1, so Token must
// be a pointer token directly followed by its count token.
constexpr LATE_STEP Tagged(LATE_OP Op, UINT16 Token, LATE_TABLE_TAG Tag, BOARD_REVISIONS When) {
  LATE_STEP S = Step(Op, When);
  S.Token = Token;
  S.Tag = Tag;
  return S;
}
constexpr LATE_STEP Gpio(UINT16 Token, LATE_TABLE_TAG Tag, BOARD_REVISIONS When = kEveryRevision) {
  return Tagged(LATE_OP::Gpio, Token, Tag, When);
}
// Writes no count. LNone does not skip the step; it publishes NULL.
constexpr LATE_STEP Pointer(UINT16 Token, LATE_TABLE_TAG Tag) { return Tagged(LATE_OP::Pointer, Token, Tag, kEveryRevision); }
constexpr LATE_STEP Verbs(UINT16 Token, LATE_TABLE_TAG Tag, BOARD_REVISIONS When = kEveryRevision) {
  return Tagged(LATE_OP::Verbs, Token, Tag, When);
}

// First is the base token to which SetWakePad adds its field offsets. The step stores Pad's
// address, so the argument must be a static object, not a temporary.
constexpr LATE_STEP WakePad(UINT16 First, const WAKE_PAD &Pad, BOARD_REVISIONS When = kEveryRevision) {
  LATE_STEP S = Step(LATE_OP::WakePad, When);
  S.Token = First;
  S.Pad = &Pad;
  return S;
}

template <UINTN N>
constexpr LATE_STEP Include(const LATE_STEP (&List)[N], STEP_FAILURE Failure) {
  LATE_STEP S = Step(LATE_OP::Include);
  S.List = List;
  // The cast drops high bits without a warning: a list of 260 steps would run just 4. Keep lists
  // to 255 steps at most.
  S.ListCount = UINT8(N);
  S.Failure = Failure;
  return S;
}

// A failed read of "Setup" or of the boot mode ends the list at this step, and the caller gets the
// error.
constexpr LATE_STEP kReadSetup = [] {
  LATE_STEP S = Step(LATE_OP::ReadSetup);
  S.Failure = STEP_FAILURE::Stops;
  return S;
}();
// Points the callback PCD at a function that returns success, so it holds a callable address
// instead of NULL.
constexpr LATE_STEP kNoLateCallback = Step(LATE_OP::NoLateCallback);

constexpr UINT32 kMethodE0C = GpeMethod('_', 'E', '0', 'C');
constexpr UINT32 kMethodE11 = GpeMethod('_', 'E', '1', '1');
// The first character lands in the low byte: '_' 0x5F, 'E' 0x45, '0' 0x30 and 'C' 0x43 give
// 0x4330455F.
static_assert(kMethodE0C == 0x4330455F && GpeMethod('_', 'E', '5', '7') == 0x3735455F && kMethodE11 == 0x3131455F,
              "GPE names");

//                          Kind      Mode Count Pad         Pad2        Method      Device  Param Gpe   Shared
constexpr WAKE_PAD kPad04 = {1,       1,   2,    0x0D,       0x02010011, kMethodE11, 0x188C, 0x0F, 0x6F, FALSE};
// Differs from kPad04 in Kind and Mode alone.
constexpr WAKE_PAD kPad0B = {0x100,   9,   2,    0x0D,       0x02010011, kMethodE11, 0x188C, 0x0F, 0x6F, FALSE};
constexpr WAKE_PAD kPad07 = {1,       1,   1,    0x02040000, 0x02010011, kMethodE11, 0x188C, 0x0F, 0x6F, FALSE};
constexpr WAKE_PAD kPad03 = {0x100,   9,   1,    0x02000008, 0x0203000A, kMethodE11, 0x188C, 0x0F, 0x6F, FALSE};
constexpr WAKE_PAD kPad03b = {0x10,   5,   1,    0x02000006, 0x02030009, kMethodE11, 0x188C, 0x0F, 0x6F, FALSE};
// Holds the same values as kWakePad41 in LateBoardRecords.cpp; the two are separate objects, so a
// change to one does not reach the other.
constexpr WAKE_PAD kPad44 = {0x100100, 9,  1,    0x01060010, 0x0106000C, kMethodE0C, 0x1881, 4,    0x0C, TRUE};
// Differs from kPad44 in its two pads alone.
constexpr WAKE_PAD kPad44r6 = {0x100100, 9, 1,   0x0103000B, 0x01030009, kMethodE0C, 0x1881, 4,    0x0C, TRUE};

// Used as a pair with kNotRevision60, so that exactly one of two steps for the same token runs.
constexpr auto kRevision60 = OnRevisions(0x60);
constexpr auto kNotRevision60 = ExceptRevisions(0x60);

// Board hook 04 (boards 0x04 and 0x60); revision 0x60 has tables of its own.
constexpr LATE_STEP kHook04[] = {
    Gpio(PCD_GPIO_TABLE, LGpio04),
    Gpio(PCD_GPIO_TABLE_2, LGpio04b60, kRevision60),
    Gpio(PCD_GPIO_TABLE_2, LGpio04b, kNotRevision60),
    Gpio(PCD_LATE_TABLE_37, LTable37_04r60, kRevision60),
    Gpio(PCD_LATE_TABLE_37, LTable37_04, kNotRevision60),
    Pointer(PCD_LATE_TABLE_52, LTable52),
    Pointer(PCD_LATE_TABLE_53, LNone),
    Verbs(PCD_BOARD_VERB_TABLE, LVerb152),
    Gpio(PCD_EXTRA_TABLE_296, LTable296),
    Flag(PCD_LATE_FLAG_63, FALSE),
    Flag(PCD_LATE_FLAG_64, FALSE),
    Flag(PCD_LATE_FLAG_65, FALSE),
    Flag(PCD_LATE_FLAG_68, FALSE),
    Flag(PCD_LATE_FLAG_69, TRUE),
    WakePad(PCD_WAKE_PAD_1, kPad04),
    kNoLateCallback,
    Flag(PCD_EXTRA_FLAG_295, TRUE, kRevision60),
    Gpio(PCD_SMALL_TABLE_54, LSmall54, kRevision60),
    Gpio(PCD_SMALL_TABLE_56, LSmall56, kRevision60),
    Gpio(PCD_SMALL_TABLE_59, LSmall59, kRevision60),
    Gpio(PCD_SMALL_TABLE_61, LSmall61, kRevision60),
};

// Reported would keep a failure as the result and carry on, but no step of kHook04 can fail, so
// this returns success.
constexpr LATE_STEP kHook14[] = {Include(kHook04, STEP_FAILURE::Reported)};

// The include must come first: kHook04 publishes LVerb152 in PCD_BOARD_VERB_TABLE, and the next
// step replaces it with LVerb05a.
constexpr LATE_STEP kHook05[] = {
    Include(kHook04, STEP_FAILURE::Ignored),
    Verbs(PCD_BOARD_VERB_TABLE, LVerb05a),
    Verbs(PCD_BOARD_VERB_TABLE_2, LVerb05b),
};

// Board hook 0B (boards 0x0B, 0x07, 0x13 and 0x03): its tables by revision.
constexpr auto kRevisions7And13 = OnRevisions(0x07, 0x13);
// The read comes first because the S3-gated step needs "Setup" and the boot mode, and because a
// failure then stops the list before any PCD is written. Revisions not named fall to the
// ExceptRevisions steps: 0x20 gets LTable37_32, LVerb152 and kPad0B, and its second GPIO table is
// left alone. Revisions 0x0B, 0x1B and 0x64 leave table 37 alone.
constexpr LATE_STEP kHook0B[] = {
    kReadSetup,
    Flag(PCD_LATE_FLAG_69, TRUE),
    Gpio(PCD_GPIO_TABLE, LGpio0B),
    Gpio(PCD_GPIO_TABLE_2, LGpio0Bb, OnRevisions(0x0B, 0x1B)),
    Gpio(PCD_GPIO_TABLE_2, LGpio07b, kRevisions7And13),
    Gpio(PCD_LATE_TABLE_37, LTable37_32, kRevisions7And13),
    Gpio(PCD_SMALL_TABLE_61, LSmall61_0B, kRevisions7And13),
    Tagged(LATE_OP::S3GatedPointer, PCD_S3_GATED_TABLE, LTable58, kRevisions7And13),
    Gpio(PCD_SMALL_TABLE_59, LSmall59_0B, kRevisions7And13),
    Gpio(PCD_GPIO_TABLE_2, LGpio03b, OnRevisions(0x03)),
    Gpio(PCD_LATE_TABLE_37, LTable37_36, OnRevisions(0x03)),
    Gpio(PCD_GPIO_TABLE_2, LGpio64b, OnRevisions(0x64)),
    Gpio(PCD_LATE_TABLE_37, LTable37_32, ExceptRevisions(0x0B, 0x1B, 0x07, 0x13, 0x03, 0x64)),
    Pointer(PCD_LATE_TABLE_52, LTable52),
    Pointer(PCD_LATE_TABLE_53, LNone),
    Verbs(PCD_BOARD_VERB_TABLE, LVerb68_0B, kRevisions7And13),
    Verbs(PCD_BOARD_VERB_TABLE, LVerb152, ExceptRevisions(0x07, 0x13)),
    WakePad(PCD_WAKE_PAD_1, kPad07, kRevisions7And13),
    WakePad(PCD_WAKE_PAD_1, kPad03, OnRevisions(0x03)),
    WakePad(PCD_WAKE_PAD_1, kPad0B, ExceptRevisions(0x07, 0x13, 0x03)),
    WakePad(PCD_WAKE_PAD_2, kPad03b, OnRevisions(0x03)),
    Flag(PCD_BOARD_FEATURE, TRUE, kRevisions7And13),
    Byte(PCD_BOARD_FEATURE_PARAMETER_1, 1, kRevisions7And13),
    Byte(PCD_BOARD_FEATURE_PARAMETER_2, 4, kRevisions7And13),
    Dword(PCD_EXTRA_VALUE_298, 0x0200000C, OnRevisions(0x07)),
    Flag(PCD_EXTRA_FLAG_295, TRUE, OnRevisions(0x07)),
    Dword(PCD_EXTRA_VALUE_299, 0x0204000C, OnRevisions(0x07)),
    kNoLateCallback,
};

// If "Setup" cannot be read, the included list publishes nothing, yet this hook still returns
// success.
constexpr LATE_STEP kHook1B[] = {Include(kHook0B, STEP_FAILURE::Ignored)};

// With Stops, a failed read of "Setup" returns the error before the two verb tables are published,
// unlike kHook1B, which hides it.
constexpr LATE_STEP kHook0C[] = {
    Include(kHook0B, STEP_FAILURE::Stops),
    Verbs(PCD_BOARD_VERB_TABLE, LVerb0Ca),
    Verbs(PCD_BOARD_VERB_TABLE_2, LVerb0Cb),
};

// Board hook 44 (boards 0x44 and 0x45); revision 6 has its own GPIO table and pads.
constexpr LATE_STEP kHook44[] = {
    Flag(PCD_LATE_FLAG_68, TRUE),
    Gpio(PCD_GPIO_TABLE, LGpio44r6, OnRevisions(6)),
    Gpio(PCD_GPIO_TABLE, LGpio44, ExceptRevisions(6)),
    Pointer(PCD_LATE_TABLE_52, LTable52),
    Verbs(PCD_BOARD_VERB_TABLE, LVerb164),
    WakePad(PCD_WAKE_PAD_1, kPad44r6, OnRevisions(6)),
    WakePad(PCD_WAKE_PAD_1, kPad44, ExceptRevisions(6)),
    kNoLateCallback,
};

constexpr LATE_STEP kHook45[] = {Include(kHook44, STEP_FAILURE::Reported)};

// LVerb48a replaces the LVerb164 that kHook44 published. The second table goes to
// PCD_BOARD_VERB_TABLE_3, where hooks 05 and 0C use PCD_BOARD_VERB_TABLE_2.
constexpr LATE_STEP kHook48[] = {
    Include(kHook44, STEP_FAILURE::Ignored),
    Verbs(PCD_BOARD_VERB_TABLE, LVerb48a),
    Verbs(PCD_BOARD_VERB_TABLE_3, LVerb48b),
};

template <UINTN N>
constexpr LATE_HOOK_ROW Row(const LATE_STEP (&Steps)[N]) {
  // Keeps a pointer to the array, not a copy, and narrows the length to 8 bits as Include does.
  return {Steps, UINT8(N)};
}

}  // namespace

// The extern declaration in LateBoardData.h gives these constants external linkage; without it a
// namespace-scope const would be local to this file and BoardHooksLate.cpp could not link to it.
CONST LATE_HOOK_ROW kLateHook04 = Row(kHook04);
CONST LATE_HOOK_ROW kLateHook14 = Row(kHook14);
CONST LATE_HOOK_ROW kLateHook05 = Row(kHook05);
CONST LATE_HOOK_ROW kLateHook0B = Row(kHook0B);
CONST LATE_HOOK_ROW kLateHook1B = Row(kHook1B);
CONST LATE_HOOK_ROW kLateHook0C = Row(kHook0C);
CONST LATE_HOOK_ROW kLateHook44 = Row(kHook44);
CONST LATE_HOOK_ROW kLateHook45 = Row(kHook45);
CONST LATE_HOOK_ROW kLateHook48 = Row(kHook48);
