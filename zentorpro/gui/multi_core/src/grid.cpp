/*
 * Computes the pixel rectangle of cell i in a grid with perRow cells per row.
 */
#include "zgui/grid.hpp"

#include <algorithm>

namespace zgui {

CellRect gridRect(uint32_t i, uint32_t cells, uint32_t perRow, int left0, int gridTop, int availW,
                  int availH) {
  // A perRow of 0 counts as 1, and width and height never fall below 1.
  const int64_t per = std::max<uint32_t>(1, perRow);
  const int64_t rows = std::max<int64_t>(1, (static_cast<int64_t>(cells) + per - 1) / per);
  const int64_t w = std::max<int64_t>(1, availW / per);
  // Rows are 100 high while they all fit, otherwise they share the height: 8 cells, perRow 4,
  // availH 150 gives 2 rows and h = 75 - 10 = 65.
  int64_t h = rows * 100 < availH ? 100 : availH / rows - 10;
  h = std::max<int64_t>(1, h);
  const int64_t col = i % per, row = i / per;
  CellRect r;
  // Columns are spaced 5 apart and rows 10 apart.
  r.x = static_cast<int>(left0 + (w + 5) * col);
  r.y = static_cast<int>(gridTop + (h + 10) * row);
  r.w = static_cast<int>(w);
  r.h = static_cast<int>(h);
  return r;
}

}  // namespace zgui
