// A table of text cells laid out in columns, fitted to a terminal's width.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wuxoctl {

struct Column {
    std::string header;
    int drop_rank = 0;  // 0: always shown; otherwise dropped to fit, rank 1 first
};

// The header and the rows, columns one blank apart, the last column left unpadded. A column whose
// every cell is empty or "-" is left out. With `width` 0 nothing is cut; otherwise columns are
// dropped by rank until the others leave the last column room for its text (or at least
// LAST_COLUMN_ROOM characters), and longer cells of the last column are cut, ending in "...".
std::string render_table(const std::vector<Column> &columns, const std::vector<std::vector<std::string>> &rows,
                         size_t width);
extern const size_t LAST_COLUMN_ROOM;

}  // namespace wuxoctl
