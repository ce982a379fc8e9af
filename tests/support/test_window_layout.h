// Where the test-window program puts what it paints and the children it makes, in client
// coordinates of their top-level window: the program lays them out from these numbers and the
// tests that look at the screen or aim inputs find them by the same numbers.
#pragma once

#include <array>
#include <cstdint>

namespace zelt::test {

struct ClientRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct ColourBlock {
  ClientRect rect;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// "--blocks": solid blocks on a white client area.
inline constexpr std::array<ColourBlock, 4> kColourBlocks = {{
    {{20, 20, 140, 140}, 255, 0, 0},
    {{160, 20, 280, 140}, 0, 255, 0},
    {{20, 160, 140, 280}, 0, 0, 255},
    {{160, 160, 280, 280}, 255, 255, 0},
}};

// "--edit": a multi-line edit control right of the blocks.
inline constexpr ClientRect kEditRect = {300, 20, 600, 280};

// Buttons fill rows from the top left, as many in a row as the client width takes.
inline constexpr int kButtonWidth = 100;
inline constexpr int kButtonHeight = 30;
inline constexpr int kButtonMargin = 10;
inline constexpr int kButtonPitchX = kButtonWidth + kButtonMargin;
inline constexpr int kButtonPitchY = kButtonHeight + kButtonMargin;
// "--far-button": a child placed well outside any window the tests open.
inline constexpr ClientRect kFarButtonRect = {4000, 4000, 4000 + kButtonWidth, 4000 + kButtonHeight};

constexpr int buttonsPerRow(int clientWidth) {
  const int n = (clientWidth - kButtonMargin) / kButtonPitchX;
  return n < 1 ? 1 : n;
}

// The rectangle of the index-th laid-out button (hidden ones take their place too).
constexpr ClientRect buttonRect(int index, int clientWidth) {
  const int perRow = buttonsPerRow(clientWidth);
  const int left = kButtonMargin + kButtonPitchX * (index % perRow);
  const int top = kButtonMargin + kButtonPitchY * (index / perRow);
  return {left, top, left + kButtonWidth, top + kButtonHeight};
}

}  // namespace zelt::test
