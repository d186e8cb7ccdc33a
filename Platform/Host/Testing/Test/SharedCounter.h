// A static inside an inline function, in a header that module code and test
// code both include: each object that calls Counter() defines Count, and the
// linker keeps one of the copies for the whole program.
#pragma once

inline unsigned Counter() {
  static unsigned Count = 7;
  return ++Count;
}
