// DisplayFonts: the two fonts built into the panel's frame buffer, in the same
// layout as the fonts content bundles register (see Display.h). Made by
// make_display_fonts.py beside this file.
#pragma once

#include <cstdint>

// "Monospaced_plain_8": widest 5, height 10, characters 32 to 255, advance 5.
extern const uint8_t g_DisplayFont_Monospaced_plain_8[];
extern const uint32_t g_DisplayFont_Monospaced_plain_8_Size;
// "ArialMT_Plain_16": widest 16, height 19, characters 32 to 255, proportional.
extern const uint8_t g_DisplayFont_ArialMT_Plain_16[];
extern const uint32_t g_DisplayFont_ArialMT_Plain_16_Size;
