/*
 * Lays out rows of cells as columns padded with spaces under their headers. Columns in which every
 * cell is empty or "-" are hidden. Then, while a line is too wide, the shown column with the
 * lowest non-zero drop_rank is removed; rank 0 columns are never removed. Every column but the
 * last is padded to its widest cell plus one space, and the last takes the rest of the line, cut
 * with "..." when it is longer. A width of 0 means no limit.
 */
#include "text_table.h"

#include <algorithm>

namespace wuxoctl {

// When deciding what to drop, the last column counts at most this much (or its header's length),
// so a long last column gets cut rather than pushing other columns out.
const size_t LAST_COLUMN_ROOM = 20;

namespace {

bool carries_nothing(const std::vector<std::vector<std::string>> &rows, size_t c)
{
    // With no rows at all, every column counts as empty, so the output is a single empty line.
    return std::all_of(rows.begin(), rows.end(), [c](const auto &r) { return r[c].empty() || r[c] == "-"; });
}

std::string cut(const std::string &text, size_t width)
{
    if (text.size() <= width)
        return text;
    // For example, "abcdefghij" cut to 6 becomes "abc..."; at a width of 3 or less the text is
    // truncated with no dots.
    return width <= 3 ? text.substr(0, width) : text.substr(0, width - 3) + "...";
}

}  // namespace

std::string render_table(const std::vector<Column> &columns, const std::vector<std::vector<std::string>> &rows,
                         size_t width)
{
    std::vector<size_t> shown;
    // Widths are counted in bytes, the larger of the header and the widest cell.
    std::vector<size_t> natural(columns.size());
    for (size_t c = 0; c < columns.size(); c++) {
        natural[c] = columns[c].header.size();
        for (const auto &r : rows)
            natural[c] = std::max(natural[c], r[c].size());
        if (!carries_nothing(rows, c))
            shown.push_back(c);
    }
    // The room the shown columns need, the last one at most LAST_COLUMN_ROOM wide.
    auto needed = [&] {
        size_t total = 0;
        for (size_t i = 0; i < shown.size(); i++) {
            size_t c = shown[i];
            bool last = i + 1 == shown.size();
            total += (last ? std::min(natural[c], std::max(LAST_COLUMN_ROOM, columns[c].header.size())) : natural[c]);
            total += last ? 0 : 1;
        }
        return total;
    };
    while (width != 0 && needed() > width) {
        // Rank 0 sorts after every non-zero rank, so the minimum has rank 0 only when nothing is
        // left to drop. With status_text's ranks, SERIAL (1) goes first, then DUMP (2), then NODES
        // (3).
        auto droppable = std::min_element(shown.begin(), shown.end(), [&](size_t a, size_t b) {
            int ra = columns[a].drop_rank, rb = columns[b].drop_rank;
            return (ra != 0 && (rb == 0 || ra < rb));
        });
        if (droppable == shown.end() || columns[*droppable].drop_rank == 0)
            break;  // nothing more to drop: the lines run over
        shown.erase(droppable);
    }
    // What the last column may use: the rest of the line.
    std::vector<size_t> w;
    size_t used = 0;
    for (size_t i = 0; i < shown.size(); i++) {
        w.push_back(natural[shown[i]]);
        if (i + 1 < shown.size())
            used += natural[shown[i]] + 1;
    }
    if (width != 0 && !w.empty())
        w.back() = std::min(w.back(), width > used ? width - used : 0);

    std::string out;
    auto line = [&](auto cell_of) {
        std::string l;
        for (size_t i = 0; i < shown.size(); i++) {
            std::string text = cell_of(shown[i]);
            if (i + 1 == shown.size()) {
                l += cut(text, w[i]);
            } else {
                l += text;
                // For a column that is not last, w[i] is its natural width, at least as long as
                // any of its cells, so the padding count cannot underflow.
                l.append(w[i] - text.size() + 1, ' ');
            }
        }
        // Trailing spaces, such as those left by an empty last cell, are trimmed.
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
        out += l + "\n";
    };
    line([&](size_t c) { return columns[c].header; });
    for (const auto &r : rows)
        line([&](size_t c) { return r[c]; });
    return out;
}

}  // namespace wuxoctl
