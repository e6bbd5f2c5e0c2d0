// Screens mix light and dark areas: a dark desktop behind light windows,
// dark-mode windows with light text. A document recognizer such as
// Tesseract takes large dark areas for pictures and drops the text inside
// or beside them, and reads dark-on-light text best.
#pragma once

#include "platform/GreyImage.h"

namespace vexo {

// `screen` with dark text on a light background everywhere: where a
// pixel's neighbourhood (17 x 17) holds little contrast it becomes white;
// elsewhere it is kept when the neighbourhood is mostly light and inverted
// when it is mostly dark, so grey levels (the edges of glyphs) survive.
// Dark text on white comes out unchanged. Linear in the pixels; any thread.
GreyImage darkTextOnLight(const GreyImage& screen);

// How far the neighbourhood reaches: a part of a screen prepared with this
// many pixels of the screen around it (or up to the screen's edge) comes
// out as the same part of the whole screen prepared.
inline constexpr int kTextImageRadius = 8;

}  // namespace vexo
