// The early board hooks as rows: what each writes, in order, and on which
// revisions. Port masks, lane-byte patterns and table tags are SYNTHETIC
// board data (see BoardHookTables.h) until the target hardware's replace them.
#include "EarlyBoardData.h"

namespace {

// Describes each early board hook as a constant list of steps, built by small constexpr functions
// that fill in only the fields their operation uses. Step is the base of them all, and the other
// builders add a token, value, table or list to its result. The hook lists reuse one another
// through Include, and the exported rows at the end pair each list with its length. Steps run in
// order and a later write to a token replaces an earlier one, so a hook includes its base first
// and then writes its differences.
constexpr EARLY_STEP Step(EARLY_OP Op, BOARD_REVISIONS When = kEveryRevision) {
  EARLY_STEP S{};
  S.Op = Op;
  S.When = When;
  // Zero would name byte 0 of the board context, so the "none" marker has to be set explicitly
  // after the zero initialisation.
  S.ContextByte = kNoContext;
  return S;
}

// Flag, Byte, Dword and Qword all go through here and differ only in width. The width must match
// the token's own, since nothing in the step checks it.
constexpr EARLY_STEP Value(UINT16 Token, PCD_WIDTH Width, UINT64 V, BOARD_REVISIONS When = kEveryRevision) {
  EARLY_STEP S = Step(EARLY_OP::Value, When);
  S.Token = Token;
  S.Width = Width;
  S.Value = V;
  return S;
}
constexpr EARLY_STEP Flag(UINT16 Token, BOOLEAN On, BOARD_REVISIONS When = kEveryRevision) {
  return Value(Token, PCD_WIDTH::Bool, On, When);
}
constexpr EARLY_STEP Byte(UINT16 Token, UINT8 V, BOARD_REVISIONS When = kEveryRevision) {
  return Value(Token, PCD_WIDTH::U8, V, When);
}
constexpr EARLY_STEP Dword(UINT16 Token, UINT32 V, BOARD_REVISIONS When = kEveryRevision) {
  return Value(Token, PCD_WIDTH::U32, V, When);
}
constexpr EARLY_STEP Qword(UINT16 Token, UINT64 V) { return Value(Token, PCD_WIDTH::U64, V); }

// Covers tokens First to First + Count - 1. In hook 04 a count of 8 fills offsets 0 to 7, which is
// why offsets 8 and 9 have their own steps.
constexpr EARLY_STEP Dwords(UINT16 First, UINT8 Count, UINT32 V) {
  EARLY_STEP S = Value(First, PCD_WIDTH::U32, V);
  S.Op = EARLY_OP::Run;
  S.Count = Count;
  return S;
}

// Writes no count. Use Table when the token after this one holds the row count.
constexpr EARLY_STEP Pointer(UINT16 Token, EARLY_TABLE_TAG Tag, BOARD_REVISIONS When = kEveryRevision) {
  EARLY_STEP S = Step(EARLY_OP::Pointer, When);
  S.Token = Token;
  S.Tag = Tag;
  return S;
}
// Also writes Token + 1, so Token must be the pointer half of a pointer and count pair; otherwise
// an unrelated PCD is overwritten.
constexpr EARLY_STEP Table(UINT16 Token, EARLY_TABLE_TAG Tag, BOARD_REVISIONS When = kEveryRevision) {
  EARLY_STEP S = Pointer(Token, Tag, When);
  S.Op = EARLY_OP::Table;
  return S;
}

constexpr EARLY_STEP PairedSpdAddresses(BOARD_REVISIONS When = kEveryRevision) {
  EARLY_STEP S = Step(EARLY_OP::SpdAddresses, When);
  S.Value = TRUE;
  return S;
}

// Names the board whose descriptor rows are used, which need not be the running board: hook 48
// takes the rows of board 0x44, and hooks 14 and 05 take those of 0x04 through hook 04.
constexpr EARLY_STEP PortDescriptorsOf(UINT16 BoardId) {
  EARLY_STEP S = Step(EARLY_OP::PortDescriptors);
  S.Value = BoardId;
  return S;
}

// Mask stays 0, so all ports are written and those outside Used are marked unused. For example,
// 0x0F uses ports 0 to 3.
constexpr EARLY_STEP PortMap(UINT32 Used, STEP_FAILURE Failure, BOARD_REVISIONS When = kEveryRevision) {
  EARLY_STEP S = Step(EARLY_OP::PortMap, When);
  S.Value = Used;
  S.Failure = Failure;
  return S;
}
// Only the Written ports, and the ContextPorts too when the context byte is non-zero.
constexpr EARLY_STEP PortMap(UINT32 Used, UINT32 Written, UINT8 ContextByte, UINT32 ContextPorts) {
  EARLY_STEP S = PortMap(Used, STEP_FAILURE::Reported);
  // Ports outside this mask keep their current setting. In hook 04, Used 0x3A1 is ports 0, 5, 7, 8
  // and 9, and Written 0x3B1 adds port 4, so port 4 is written even when the context byte leaves
  // it unused.
  S.Mask = Written;
  S.ContextByte = ContextByte;
  S.ContextPorts = ContextPorts;
  return S;
}

// Modulus must not be zero. With AddRevision, modulus 10 and revision 0x03, the byte at index 8 is
// (8 + 3) % 10 = 1.
constexpr EARLY_STEP LaneBytes(UINT8 Count, UINT8 Modulus, BOOLEAN AddRevision,
                               BOARD_REVISIONS When = kEveryRevision) {
  EARLY_STEP S = Step(EARLY_OP::LaneBytes, When);
  S.Token = PCD_LANE_BYTE_FIRST;
  S.Count = Count;
  S.Value = Modulus;
  S.AddRevision = AddRevision;
  return S;
}
// ... with the bytes from ZeroFrom on zero when the context byte is zero.
constexpr EARLY_STEP LaneBytes(UINT8 Count, UINT8 Modulus, UINT8 ContextByte, UINT8 ZeroFrom,
                               BOARD_REVISIONS When) {
  EARLY_STEP S = LaneBytes(Count, Modulus, FALSE, When);
  S.ContextByte = ContextByte;
  // This is an index, not a PCD number. With count 22 and ZeroFrom 20, bytes 20 and 21 are cleared
  // when the context byte is zero; otherwise they follow the pattern, giving 6 and 0 for modulus
  // 7.
  S.ContextFrom = ZeroFrom;
  return S;
}

// Taking the array by reference lets the compiler supply the length, which must fit in a UINT8, so
// a list can hold at most 255 steps. Only the address is stored, so List needs static storage.
template <UINTN N>
constexpr EARLY_STEP Include(const EARLY_STEP (&List)[N], STEP_FAILURE Failure = STEP_FAILURE::Ignored) {
  EARLY_STEP S = Step(EARLY_OP::Include);
  S.List = List;
  S.ListCount = UINT8(N);
  S.Failure = Failure;
  return S;
}

// The width byte of a port's descriptor.
constexpr UINT16 PortWidth(UINTN Port) {
  return UINT16(PCD_PORT_DESCRIPTOR_FIRST + PCD_PORT_DESCRIPTOR_TOKENS * Port + PCD_PORT_DESCRIPTOR_WIDTH);
}

constexpr UINT32 kLaneConfigured = 0x01020007;
// Steps for the remaining revisions spell out ExceptRevisions(0x07, 0x13). Change both together,
// or a revision could match both halves of a pair or neither. The same holds for the next set and
// its 0x03, 0x07, 0x13 exception.
constexpr auto kRevisions7And13 = OnRevisions(0x07, 0x13);
constexpr auto kPairedSpdRevisions = OnRevisions(0x03, 0x07, 0x13);

// Board hook 04 (boards 0x04 and 0x60): ports 0, 4, 5, 7, 8 and 9 of the map,
// port 4 used only when context byte 5 is non-zero.
constexpr EARLY_STEP kHook04[] = {
    PortDescriptorsOf(0x04),
    Byte(PCD_PORT_PARAMETER, 8),
    Table(PCD_EARLY_TABLE_A, TagA04),
    Table(PCD_EARLY_TABLE_B, TagB04),
    PortMap(0x3A1, 0x3B1, kContextPort4Option, 0x10),
    Qword(PCD_PORT_MAP_COMPANION, 0x12),
    Byte(PCD_BOARD_CLASS, 5),
    PairedSpdAddresses(),
    Pointer(PCD_BOARD_TABLE_G, TagG),
    Pointer(PCD_BOARD_TABLE_H, TagH),
    Table(PCD_BOARD_TABLE_I, TagI),
    Table(PCD_BOARD_TABLE_J, TagJ),
    Dwords(PCD_LANE_DESCRIPTOR_FIRST, 8, kLaneConfigured),
    Dword(PCD_LANE_DESCRIPTOR_FIRST + 8, 0x01020507),
    Dword(PCD_LANE_DESCRIPTOR_FIRST + 9, kLaneConfigured),
    // Lane bytes 169-190: two sets by revision 0x60; the last two zero when context byte 4 is.
    LaneBytes(22, 5, kContextLaneOption, 20, OnRevisions(0x60)),
    LaneBytes(22, 7, kContextLaneOption, 20, ExceptRevisions(0x60)),
    Flag(PCD_BOARD_FLAG_A, TRUE),
    Qword(PCD_BOARD_MASK_201, 0x00000B0000000001ULL),
    Flag(PCD_BOARD_FLAG_200, TRUE),
};

// Include must stay first: hook 04 writes its own tables to the same tokens, and would overwrite
// these if it ran later.
constexpr EARLY_STEP kHook14[] = {
    Include(kHook04),
    Table(PCD_EARLY_TABLE_A, TagA14),
    Table(PCD_EARLY_TABLE_B, TagB14),
};

// Beyond the tables, this undoes three of hook 04's writes: the mask, flag 200, and lane
// descriptor 8, which returns to the common value. Table A grows from 38 to 40 rows, so its count
// has to be rewritten with the pointer.
constexpr EARLY_STEP kHook05[] = {
    Include(kHook04),
    Table(PCD_EARLY_TABLE_A, TagA05),
    Table(PCD_EARLY_TABLE_B, TagB05),
    Qword(PCD_BOARD_MASK_201, 0xFF),
    Flag(PCD_BOARD_FLAG_200, FALSE),
    Dword(PCD_LANE_DESCRIPTOR_FIRST + 8, kLaneConfigured),
};

// The revision part board hooks 0B and 0C share: SPD addresses and tables
// 72-77, or flags 78 and 79; port 1's width; port map and lane bytes by revision.
constexpr EARLY_STEP kRevisionPart0B[] = {
    PairedSpdAddresses(kPairedSpdRevisions),
    Pointer(PCD_BOARD_TABLE_G, TagG, kPairedSpdRevisions),
    Pointer(PCD_BOARD_TABLE_H, TagH, kPairedSpdRevisions),
    Table(PCD_BOARD_TABLE_I, TagI, kPairedSpdRevisions),
    Table(PCD_BOARD_TABLE_J, TagJ, kPairedSpdRevisions),
    Flag(PCD_BOARD_FLAG_78, TRUE, ExceptRevisions(0x03, 0x07, 0x13)),
    Flag(PCD_BOARD_FLAG_79, TRUE, ExceptRevisions(0x03, 0x07, 0x13)),
    Byte(PCD_BOARD_SELECTOR, 2, OnRevisions(0x07)),
    Byte(PortWidth(1), 0x1C, kRevisions7And13),
    Byte(PortWidth(1), 0x1D, ExceptRevisions(0x07, 0x13)),
    PortMap(0x0F, STEP_FAILURE::Ignored, kRevisions7And13),
    PortMap(0x3F, STEP_FAILURE::Ignored, ExceptRevisions(0x07, 0x13)),
    LaneBytes(PCD_LANE_BYTE_COUNT, 10, TRUE),
    Dword(PCD_BOARD_VALUES, 0x202, OnRevisions(0x03)),
    Dword(PCD_BOARD_VALUES + 1, 0x206, OnRevisions(0x03)),
    Dword(PCD_BOARD_VALUES + 2, 0x204, OnRevisions(0x03)),
};

// The two flag 200 steps split the revisions between them, so exactly one applies: FALSE on 0x07
// and 0x13, TRUE on the rest, including 0x03.
constexpr EARLY_STEP kHook0B[] = {
    Include(kRevisionPart0B),
    Table(PCD_EARLY_TABLE_A, TagA0B),
    Table(PCD_EARLY_TABLE_B, TagB0B),
    Flag(PCD_BOARD_FLAG_200, FALSE, kRevisions7And13),
    Flag(PCD_BOARD_FLAG_200, TRUE, ExceptRevisions(0x07, 0x13)),
    Flag(PCD_BOARD_FLAG_A, TRUE),
};

// Includes nest two deep here, since hook 0B itself includes the revision part. A change to either
// list reaches this hook too.
constexpr EARLY_STEP kHook1B[] = {
    Include(kHook0B),
    Table(PCD_EARLY_TABLE_A, TagA1B),
    Table(PCD_EARLY_TABLE_B, TagB1B),
};

// The shared part sets the selector only on revision 0x07; here it becomes 2 on every revision.
// Flag 200 is likewise FALSE throughout, unlike in hook 0B.
constexpr EARLY_STEP kHook0C[] = {
    Include(kRevisionPart0B),
    Table(PCD_EARLY_TABLE_A, TagA0C),
    Table(PCD_EARLY_TABLE_B, TagB0C),
    Byte(PCD_BOARD_SELECTOR, 2),
    Qword(PCD_BOARD_MASK_201, 0xFF),
    Flag(PCD_BOARD_FLAG_200, FALSE),
};

// The descriptor part board hooks 44 and 48 share.
constexpr EARLY_STEP kDescriptorPart44[] = {
    PortDescriptorsOf(0x44),
    PortMap(0xFF, STEP_FAILURE::Ignored),
    LaneBytes(PCD_LANE_BYTE_COUNT, 9, FALSE),
    Dword(PCD_BOARD_VALUES, 0x106),
    Dword(PCD_BOARD_VALUES + 1, 0x103),
    Dword(PCD_BOARD_VALUES + 2, 0x104),
    Flag(PCD_BOARD_FLAG_198, FALSE),
};

// Tables C and D, the class and flags 78 and 79 are set here rather than in the shared part
// because hook 48 needs different choices.
constexpr EARLY_STEP kHook44[] = {
    Include(kDescriptorPart44),
    Table(PCD_BOARD_TABLE_C, TagC44),
    Table(PCD_BOARD_TABLE_D, TagD44),
    Byte(PCD_BOARD_CLASS, 1),
    Flag(PCD_BOARD_FLAG_78, TRUE),
    Flag(PCD_BOARD_FLAG_79, TRUE),
    Pointer(PCD_BOARD_TABLE_G, TagG44),
    Pointer(PCD_BOARD_TABLE_H, TagH44),
    Byte(PCD_BOARD_SELECTOR, 2),
};

// Tables G and H, the class and the selector stay as hook 44 set them; only C and D are replaced,
// and the extra table is added.
constexpr EARLY_STEP kHook45[] = {
    Include(kHook44),
    Table(PCD_BOARD_TABLE_C, TagC45),
    Table(PCD_BOARD_TABLE_D, TagD45),
    Table(PCD_EXTRA_TABLE, TagExtra45),
};

// Shares hook 44's descriptor part but not hook 44 itself, so flags 78 and 79 and the selector are
// not written. It uses class 5, paired SPD addresses and tables G to J instead.
constexpr EARLY_STEP kHook48[] = {
    Include(kDescriptorPart44),
    Byte(PCD_BOARD_CLASS, 5),
    Flag(PCD_BOARD_FLAG_202, TRUE),
    PairedSpdAddresses(),
    Pointer(PCD_BOARD_TABLE_G, TagG48),
    Pointer(PCD_BOARD_TABLE_H, TagH48),
    Table(PCD_BOARD_TABLE_I, TagI48),
    Table(PCD_BOARD_TABLE_J, TagJ48),
    Table(PCD_BOARD_TABLE_C, TagC48),
    Table(PCD_BOARD_TABLE_D, TagD48),
};

// Counts top-level steps only. The row for hook 14 has a count of 3, although its Include brings
// in the 20 steps of hook 04.
template <UINTN N>
constexpr EARLY_HOOK_ROW Row(const EARLY_STEP (&Steps)[N]) {
  return {Steps, UINT8(N)};
}

}  // namespace

// These rows sit outside the unnamed namespace so that other sources can link to them. The extern
// declaration in the header is required too, because a namespace-scope const would otherwise have
// internal linkage.
CONST EARLY_HOOK_ROW kEarlyHook04 = Row(kHook04);
CONST EARLY_HOOK_ROW kEarlyHook14 = Row(kHook14);
CONST EARLY_HOOK_ROW kEarlyHook05 = Row(kHook05);
CONST EARLY_HOOK_ROW kEarlyHook0B = Row(kHook0B);
CONST EARLY_HOOK_ROW kEarlyHook1B = Row(kHook1B);
CONST EARLY_HOOK_ROW kEarlyHook0C = Row(kHook0C);
CONST EARLY_HOOK_ROW kEarlyHook44 = Row(kHook44);
CONST EARLY_HOOK_ROW kEarlyHook45 = Row(kHook45);
CONST EARLY_HOOK_ROW kEarlyHook48 = Row(kHook48);
