# Writes the C++ source and header that embed a rasterised glyph font blob
# (host face: the assembler's .incbin reads the file at compile time).
#   cmake -DBIN=<blob> -DSYMBOL=<name> -DCPP=<out.cpp> -DHEADER=<out.h> -P QxFontEmbed.cmake
file(SIZE "${BIN}" size)
get_filename_component(header_name "${HEADER}" NAME)
file(WRITE "${CPP}" "// Generated at build time from the font generator's blob: do not edit.
#include \"${header_name}\"

__asm__(\".section .rodata\\n\"
        \".balign 4\\n\"
        \".globl ${SYMBOL}\\n\"
        \".type ${SYMBOL}, @object\\n\"
        \"${SYMBOL}:\\n\"
        \".incbin \\\"${BIN}\\\"\\n\"
        \".size ${SYMBOL}, .-${SYMBOL}\\n\"
        \".previous\\n\");
")
file(WRITE "${HEADER}" "// Generated at build time from the font generator's blob: do not edit.
#pragma once
#include <stdint.h>

// The glyph font blob (layout in GlyphFontBlob.h), ${size} bytes.
extern \"C\" const uint8_t ${SYMBOL}[];
#define ${SYMBOL}_SIZE ${size}u
")
