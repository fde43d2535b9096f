#pragma once
// Where the multiple-burn window puts its cells: a grid below the top buttons, perRow cells to
// a row, 5 px between columns and 10 px between rows.
#include <cstdint>

namespace zgui {

struct CellRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Cell i of `cells`. A per-row count of 0 is taken as 1, a partial last row is a row of its
// own, and no size falls below 1 px, whatever space is left.
CellRect gridRect(uint32_t i, uint32_t cells, uint32_t perRow, int left0, int gridTop, int availW,
                  int availH);

}  // namespace zgui
