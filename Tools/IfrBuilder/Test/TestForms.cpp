// A form set with every opcode kind the builder writes: the generator of the
// qx_forms() step of this test, and linked into the test itself.
#include "IfrBuilder.h"

using namespace qx::ifr;

// Store 1 is laid out by hand, and its questions must not overlap or pass byte 64: single bytes at
// 0, 1 and 2, numerics at 4-5 and 8-11, the string at 16-31, the password at 32-47, the date at
// 48-51, the time at 52-54, the list at 56-59 and a last byte at 63. Any change here alters the
// dump that is compared with the golden file.
void QxBuildForms(FormPackageBuilder &b) {
  const EFI_GUID formSet = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  const EFI_GUID store = {0xA1B2C3D4, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
  const EFI_GUID other = {0x0BADF00D, 0x3333, 0x4444, {9, 9, 9, 9, 9, 9, 9, 9}};
  b.BeginFormSet(formSet, 0x0002, 0x0003);
  // Stays first after the form set: BrowserOffsets expects the class opcode there.
  b.Class(193);
  b.SubClass(0);
  b.DefaultStore(0x0004, EFI_HII_DEFAULT_CLASS_STANDARD);
  b.VarStore(store, 1, 64, "Setup");
  b.VarStoreEfi(other, 2, 0x7, 8, "Efi");

  b.BeginForm(1, 0x0010);
  b.Subtitle(0x0011);
  b.Text(0x0012, 0x0013, 0x0014);
  b.Ref({.Prompt = 0x0015, .Help = 0x0016}, 2);
  b.Ref({.Prompt = 0x0015, .Id = 0x0200}, 2, 0x1001, other);
  b.Action({.Prompt = 0x0017, .Id = 0x201C, .Flags = EFI_IFR_FLAG_CALLBACK}, 0x0018);
  b.BeginOneOf({.Prompt = 0x0020, .VarStoreId = 1, .VarOffset = 0}, {.Width = 1});
  b.Option(0x0021, Value::U8(0), EFI_IFR_OPTION_DEFAULT);
  b.Option(0x0022, Value::U8(1), 0x04);
  b.End();
  b.BeginCheckbox({.Prompt = 0x0023, .Id = 0x1001, .VarStoreId = 1, .VarOffset = 1}, EFI_IFR_CHECKBOX_DEFAULT);
  b.Default(EFI_HII_DEFAULT_CLASS_STANDARD, Value::Bool(true));
  b.End();
  b.Numeric({.Prompt = 0x0024, .VarStoreId = 1, .VarOffset = 2}, {.Width = 1, .Min = 0, .Max = 100, .Step = 1});
  b.Numeric({.Prompt = 0x0025, .VarStoreId = 1, .VarOffset = 4},
            {.Width = 2, .Display = EFI_IFR_DISPLAY_UINT_HEX, .Min = 1, .Max = 0xFFFF, .Step = 16});
  b.Numeric({.Prompt = 0x0026, .VarStoreId = 1, .VarOffset = 8}, {.Width = 4, .Min = 0, .Max = 100000, .Step = 10});
  // Fills the 8 bytes of store 2 exactly.
  b.Numeric({.Prompt = 0x0027, .VarStoreId = 2, .VarOffset = 0}, {.Width = 8, .Min = 0, .Max = ~0ull, .Step = 1});
  b.String({.Prompt = 0x0028, .VarStoreId = 1, .VarOffset = 16}, 0, 8);
  b.Password({.Prompt = 0x0029, .VarStoreId = 1, .VarOffset = 32}, 4, 8);
  b.BeginDate({.Prompt = 0x002A, .VarStoreId = 1, .VarOffset = 48});
  b.Default(EFI_HII_DEFAULT_CLASS_STANDARD, Value::Date(2024, 1, 31));
  b.End();
  b.BeginTime({.Prompt = 0x002B, .VarStoreId = 1, .VarOffset = 52});
  b.Default(EFI_HII_DEFAULT_CLASS_STANDARD, Value::Time(12, 0, 30));
  b.End();
  b.BeginOrderedList({.Prompt = 0x002C, .VarStoreId = 1, .VarOffset = 56}, 4);
  b.Option(0x002D, Value::U8(1));
  b.Option(0x002E, Value::U8(2));
  b.End();
  b.Label(0x1000);
  b.Label(0xFFFF);
  b.End();  // form 1

  b.BeginForm(2, 0x0030);
  // Conditions are written in postfix order, operands before operator. This one reads: not ((first
  // and second) or third). The statement after it is what the condition governs, up to the End.
  b.BeginSuppressIf();
  b.EqIdVal(0x1001, 1);
  b.EqIdId(0x1001, 0x201C);
  b.And();
  b.EqIdValList(0x1001, {1, 2, 3});
  b.Or();
  b.Not();
  b.Text(0x0031);
  b.End();
  b.BeginGrayOutIf();
  b.True();
  b.False();
  b.Or();
  b.Text(0x0032);
  b.End();
  b.BeginDisableIf();
  // Each operator takes the results before it, and one value must remain at the end: ((question ==
  // 1 and 2 != 3) and big > 9) and ((1 < 2 or 3 >= 4) or 5 <= 6). The constant parts come out
  // true, so the result follows question 0x1001, the checkbox of form 1.
  b.QuestionRef(0x1001);
  b.Uint8(1);
  b.Equal();
  b.Uint16(2);
  b.Uint32(3);
  b.NotEqual();
  b.And();
  b.Uint64(0x0102030405060708ull);
  b.Uint64(9);
  b.GreaterThan();
  b.And();
  b.Uint8(1);
  b.Uint8(2);
  b.LessThan();
  b.Uint8(3);
  b.Uint8(4);
  b.GreaterEqual();
  b.Or();
  b.Uint8(5);
  b.Uint8(6);
  b.LessEqual();
  b.Or();
  b.And();
  // The last byte of store 1: 63 + 1 = 64.
  b.Numeric({.Prompt = 0x0033, .VarStoreId = 1, .VarOffset = 63}, {.Width = 1, .Max = 255, .Step = 1});
  b.End();
  b.BeginNoSubmitIf(0x0034);
  b.False();
  b.End();
  b.BeginInconsistentIf(0x0035);
  b.False();
  b.End();
  b.ResetButton(0x0036, 0x0037, EFI_HII_DEFAULT_CLASS_STANDARD);
  b.End();  // form 2
  b.End();  // form set
}
