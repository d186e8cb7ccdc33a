// Board data of BoardHooksLatePei. Counts are kept exactly; every GPIO row
// and codec verb is SYNTHETIC (generated, tagged) until the target
// hardware's rows replace it. Device ids of the synthetic verb tables are
// spread over the five codecs the boards carry (which table has which codec
// is SYNTHETIC too).
#include "LateBoardData.h"

namespace {

// Holds the GPIO and verb tables as writable module data and finds them by tag. The index mTables
// pairs a tag with the table's address, its row or verb count and whether it is a verb table;
// LateTable scans that index and returns a copy of the descriptor. SetGpio, SetPtr and SetVerbs
// take that descriptor and publish its address in PCDs, so the arrays themselves are shared, not
// copied. A new table needs a tag in the header, an array here and an index entry whose count
// equals the array's size.
GPIO_TABLE<149> mLGpioDefault = SyntheticGpio<149>(1, LGpioDefault);
GPIO_TABLE<145> mLGpio08 = SyntheticGpio<145>(1, LGpio08);
GPIO_TABLE<154> mLGpio09 = SyntheticGpio<154>(1, LGpio09);
GPIO_TABLE<151> mLGpio0A = SyntheticGpio<151>(1, LGpio0A);
GPIO_TABLE<139> mLGpio20 = SyntheticGpio<139>(2, LGpio20);
GPIO_TABLE<148> mLGpio21 = SyntheticGpio<148>(1, LGpio21);
GPIO_TABLE<132> mLGpio40 = SyntheticGpio<132>(1, LGpio40);
// Goes to the second GPIO table PCDs, next to mLGpio40 in the first, when a board that shares
// board 0x40's tables reports revision 0x70.
GPIO_TABLE<17> mLGpio40b = SyntheticGpio<17>(1, LGpio40b);
GPIO_TABLE<131> mLGpio41 = SyntheticGpio<131>(1, LGpio41);
GPIO_TABLE<131> mLGpio42 = SyntheticGpio<131>(1, LGpio42);
GPIO_TABLE<29> mLGpio42b = SyntheticGpio<29>(1, LGpio42b);
GPIO_TABLE<109> mLGpio42r68 = SyntheticGpio<109>(1, LGpio42r68);
GPIO_TABLE<196> mLGpio42Other = SyntheticGpio<196>(1, LGpio42Other);
GPIO_TABLE<63> mLGpio49 = SyntheticGpio<63>(1, LGpio49);
GPIO_TABLE<82> mLGpio50 = SyntheticGpio<82>(1, LGpio50);
GPIO_TABLE<138> mLGpio58 = SyntheticGpio<138>(1, LGpio58);
GPIO_TABLE<98> mLGpio61 = SyntheticGpio<98>(1, LGpio61);
GPIO_TABLE<124> mLGpio62 = SyntheticGpio<124>(1, LGpio62);
GPIO_TABLE<182> mLGpio73 = SyntheticGpio<182>(1, LGpio73);
// Selected by the records of boards 0x0A and 0x1A; the other records leave Table37 at LNone, which
// publishes NULL with count 0.
GPIO_TABLE<35> mLTable37 = SyntheticGpio<35>(1, LTable37);
// Published by address alone through SetPtr, so its count of 1 stays in the index and reaches no
// PCD. Both the board records and the hook rows use this table.
GPIO_TABLE<1> mLTable52 = SyntheticGpio<1>(1, LTable52);
// The GPIO tables from here to mLGpio44 are selected by the hook rows in LateHookRows.cpp, not by
// the board records.
GPIO_TABLE<140> mLGpio04 = SyntheticGpio<140>(2, LGpio04);
GPIO_TABLE<2> mLGpio04b = SyntheticGpio<2>(2, LGpio04b);
GPIO_TABLE<5> mLGpio04b60 = SyntheticGpio<5>(2, LGpio04b60);
GPIO_TABLE<32> mLTable37_04 = SyntheticGpio<32>(1, LTable37_04);
GPIO_TABLE<32> mLTable37_04r60 = SyntheticGpio<32>(1, LTable37_04r60);
GPIO_TABLE<2> mLTable296 = SyntheticGpio<2>(1, LTable296);
GPIO_TABLE<2> mLSmall54 = SyntheticGpio<2>(1, LSmall54);
GPIO_TABLE<2> mLSmall56 = SyntheticGpio<2>(1, LSmall56);
GPIO_TABLE<2> mLSmall59 = SyntheticGpio<2>(1, LSmall59);
GPIO_TABLE<2> mLSmall61 = SyntheticGpio<2>(1, LSmall61);
GPIO_TABLE<114> mLGpio0B = SyntheticGpio<114>(2, LGpio0B);
GPIO_TABLE<28> mLGpio0Bb = SyntheticGpio<28>(2, LGpio0Bb);
GPIO_TABLE<28> mLGpio07b = SyntheticGpio<28>(2, LGpio07b);
GPIO_TABLE<32> mLTable37_32 = SyntheticGpio<32>(1, LTable37_32);
GPIO_TABLE<1> mLSmall61_0B = SyntheticGpio<1>(1, LSmall61_0B);
// Published without a count, and left out on an S3 resume when the "Setup" byte is present and is
// not 1.
GPIO_TABLE<1> mLTable58 = SyntheticGpio<1>(1, LTable58);
GPIO_TABLE<1> mLSmall59_0B = SyntheticGpio<1>(1, LSmall59_0B);
GPIO_TABLE<32> mLGpio03b = SyntheticGpio<32>(2, LGpio03b);
GPIO_TABLE<36> mLTable37_36 = SyntheticGpio<36>(1, LTable37_36);
GPIO_TABLE<28> mLGpio64b = SyntheticGpio<28>(2, LGpio64b);
GPIO_TABLE<127> mLGpio44r6 = SyntheticGpio<127>(1, LGpio44r6);
GPIO_TABLE<184> mLGpio44 = SyntheticGpio<184>(1, LGpio44);
// The device ids run in a fixed cycle of five (0x0298, 0x0899, 0x0274, 0x0888, 0x0286) in order of
// definition, so an id here says nothing about the board that uses the table.
VERB_TABLE<62> mLVerb62 = SyntheticVerbs<62>(0x0298, LVerb62);
VERB_TABLE<68> mLVerb68 = SyntheticVerbs<68>(0x0899, LVerb68);
VERB_TABLE<156> mLVerb156 = SyntheticVerbs<156>(0x0274, LVerb156);
VERB_TABLE<156> mLVerb156b = SyntheticVerbs<156>(0x0888, LVerb156b);
VERB_TABLE<72> mLVerb72 = SyntheticVerbs<72>(0x0286, LVerb72);
VERB_TABLE<244> mLVerb244 = SyntheticVerbs<244>(0x0298, LVerb244);
VERB_TABLE<780> mLVerb780 = SyntheticVerbs<780>(0x0899, LVerb780);
VERB_TABLE<60> mLVerb60 = SyntheticVerbs<60>(0x0274, LVerb60);
// This table and the two after it are published by ConfigureBoardLate for whichever board it runs
// on, whatever the board's record says.
VERB_TABLE<62> mLVerbFixed62 = SyntheticVerbs<62>(0x0888, LVerbFixed62);
VERB_TABLE<68> mLVerbFixed68a = SyntheticVerbs<68>(0x0286, LVerbFixed68a);
VERB_TABLE<68> mLVerbFixed68b = SyntheticVerbs<68>(0x0298, LVerbFixed68b);
// ConfigureBoardLate publishes either this table or mLVerbCpuB, by CPUID signature. 0x506E3 has
// stepping 3, below the required 4, and gets mLVerbCpuB; 0x906E9 gets this one, since that model
// has no stepping limit.
VERB_TABLE<14> mLVerbCpuA = SyntheticVerbs<14>(0x0899, LVerbCpuA);
VERB_TABLE<14> mLVerbCpuB = SyntheticVerbs<14>(0x0274, LVerbCpuB);
// The verb tables from here on belong to the hook rows.
VERB_TABLE<152> mLVerb152 = SyntheticVerbs<152>(0x0888, LVerb152);
VERB_TABLE<62> mLVerb05a = SyntheticVerbs<62>(0x0286, LVerb05a);
VERB_TABLE<68> mLVerb05b = SyntheticVerbs<68>(0x0298, LVerb05b);
VERB_TABLE<68> mLVerb68_0B = SyntheticVerbs<68>(0x0899, LVerb68_0B);
VERB_TABLE<62> mLVerb0Ca = SyntheticVerbs<62>(0x0274, LVerb0Ca);
VERB_TABLE<68> mLVerb0Cb = SyntheticVerbs<68>(0x0888, LVerb0Cb);
VERB_TABLE<164> mLVerb164 = SyntheticVerbs<164>(0x0286, LVerb164);
VERB_TABLE<62> mLVerb48a = SyntheticVerbs<62>(0x0298, LVerb48a);
VERB_TABLE<68> mLVerb48b = SyntheticVerbs<68>(0x0899, LVerb48b);

// One index entry. Table.Rows points into an array above, so copying the entry still refers to the
// same rows.
struct TAGGED { LATE_TABLE_TAG Tag; LATE_TABLE Table; };
// The counts are repeated by hand and the compiler does not compare them with the arrays: too
// large a count sends a reader past the end, too small a one hides rows. The last field must be
// TRUE just for verb tables, because SetVerbs then treats Rows as an HDA_VERB_TABLE_HEADER and
// writes the count into it; on a GPIO table that write would damage the first row.
TAGGED mTables[] = {
    {LGpioDefault, {mLGpioDefault.Row, 149, FALSE}},
    {LGpio08, {mLGpio08.Row, 145, FALSE}},
    {LGpio09, {mLGpio09.Row, 154, FALSE}},
    {LGpio0A, {mLGpio0A.Row, 151, FALSE}},
    {LGpio20, {mLGpio20.Row, 139, FALSE}},
    {LGpio21, {mLGpio21.Row, 148, FALSE}},
    {LGpio40, {mLGpio40.Row, 132, FALSE}},
    {LGpio40b, {mLGpio40b.Row, 17, FALSE}},
    {LGpio41, {mLGpio41.Row, 131, FALSE}},
    {LGpio42, {mLGpio42.Row, 131, FALSE}},
    {LGpio42b, {mLGpio42b.Row, 29, FALSE}},
    {LGpio42r68, {mLGpio42r68.Row, 109, FALSE}},
    {LGpio42Other, {mLGpio42Other.Row, 196, FALSE}},
    {LGpio49, {mLGpio49.Row, 63, FALSE}},
    {LGpio50, {mLGpio50.Row, 82, FALSE}},
    {LGpio58, {mLGpio58.Row, 138, FALSE}},
    {LGpio61, {mLGpio61.Row, 98, FALSE}},
    {LGpio62, {mLGpio62.Row, 124, FALSE}},
    {LGpio73, {mLGpio73.Row, 182, FALSE}},
    {LTable37, {mLTable37.Row, 35, FALSE}},
    {LTable52, {mLTable52.Row, 1, FALSE}},
    {LGpio04, {mLGpio04.Row, 140, FALSE}},
    {LGpio04b, {mLGpio04b.Row, 2, FALSE}},
    {LGpio04b60, {mLGpio04b60.Row, 5, FALSE}},
    {LTable37_04, {mLTable37_04.Row, 32, FALSE}},
    {LTable37_04r60, {mLTable37_04r60.Row, 32, FALSE}},
    {LTable296, {mLTable296.Row, 2, FALSE}},
    {LSmall54, {mLSmall54.Row, 2, FALSE}},
    {LSmall56, {mLSmall56.Row, 2, FALSE}},
    {LSmall59, {mLSmall59.Row, 2, FALSE}},
    {LSmall61, {mLSmall61.Row, 2, FALSE}},
    {LGpio0B, {mLGpio0B.Row, 114, FALSE}},
    {LGpio0Bb, {mLGpio0Bb.Row, 28, FALSE}},
    {LGpio07b, {mLGpio07b.Row, 28, FALSE}},
    {LTable37_32, {mLTable37_32.Row, 32, FALSE}},
    {LSmall61_0B, {mLSmall61_0B.Row, 1, FALSE}},
    {LTable58, {mLTable58.Row, 1, FALSE}},
    {LSmall59_0B, {mLSmall59_0B.Row, 1, FALSE}},
    {LGpio03b, {mLGpio03b.Row, 32, FALSE}},
    {LTable37_36, {mLTable37_36.Row, 36, FALSE}},
    {LGpio64b, {mLGpio64b.Row, 28, FALSE}},
    {LGpio44r6, {mLGpio44r6.Row, 127, FALSE}},
    {LGpio44, {mLGpio44.Row, 184, FALSE}},
    {LVerb62, {&mLVerb62.Header, 62, TRUE}},
    {LVerb68, {&mLVerb68.Header, 68, TRUE}},
    {LVerb156, {&mLVerb156.Header, 156, TRUE}},
    {LVerb156b, {&mLVerb156b.Header, 156, TRUE}},
    {LVerb72, {&mLVerb72.Header, 72, TRUE}},
    {LVerb244, {&mLVerb244.Header, 244, TRUE}},
    {LVerb780, {&mLVerb780.Header, 780, TRUE}},
    {LVerb60, {&mLVerb60.Header, 60, TRUE}},
    {LVerbFixed62, {&mLVerbFixed62.Header, 62, TRUE}},
    {LVerbFixed68a, {&mLVerbFixed68a.Header, 68, TRUE}},
    {LVerbFixed68b, {&mLVerbFixed68b.Header, 68, TRUE}},
    {LVerbCpuA, {&mLVerbCpuA.Header, 14, TRUE}},
    {LVerbCpuB, {&mLVerbCpuB.Header, 14, TRUE}},
    {LVerb152, {&mLVerb152.Header, 152, TRUE}},
    {LVerb05a, {&mLVerb05a.Header, 62, TRUE}},
    {LVerb05b, {&mLVerb05b.Header, 68, TRUE}},
    {LVerb68_0B, {&mLVerb68_0B.Header, 68, TRUE}},
    {LVerb0Ca, {&mLVerb0Ca.Header, 62, TRUE}},
    {LVerb0Cb, {&mLVerb0Cb.Header, 68, TRUE}},
    {LVerb164, {&mLVerb164.Header, 164, TRUE}},
    {LVerb48a, {&mLVerb48a.Header, 62, TRUE}},
    {LVerb48b, {&mLVerb48b.Header, 68, TRUE}},
};

}  // namespace

// A linear search that returns the descriptor by value. Changing the returned Count or Rows leaves
// the index as it was, but writing through Rows changes the module's table.
LATE_TABLE LateTable(LATE_TABLE_TAG Tag) {
  for (TAGGED &T : mTables) {
    // The first match wins, so a second entry with the same tag would never be reached.
    if (T.Tag == Tag) return T.Table;
  }
  // LNone and unlisted tags end here. SetGpio then publishes NULL with count 0, and SetVerbs skips
  // the header write and publishes NULL.
  return {nullptr, 0, FALSE};
}
