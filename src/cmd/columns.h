// SPDX-License-Identifier: Apache-2.0
// Rows of fields: a row cut into its fields, and tab-separated rows laid out for a person, each column but the
// last padded to its widest cell.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace cmd {

// The fields of a row, split at separator, as many as asked for (empty where the row has fewer), the last holding
// the rest.
inline std::vector<std::string> fields_of(const std::string &row, size_t count, char separator = '\t')
{
    std::vector<std::string> fields(count);
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t end = i + 1 < count ? row.find(separator, at) : std::string::npos;
        fields[i] = row.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? row.size() : end + 1;
    }
    return fields;
}

// The rows, each ending in a newline, with their tabs made into spaces so that the columns line up; a row of
// fewer cells leaves the rest empty, and no row ends in spaces. Widths count bytes, which names and times of the
// relay's are.
inline std::string aligned_columns(const std::string &rows)
{
    std::vector<std::vector<std::string>> cells;
    for (size_t at = 0; at < rows.size();) {
        size_t end = rows.find('\n', at);
        if (end == std::string::npos)
            end = rows.size();
        std::vector<std::string> row;
        for (size_t cell = at;;) {
            const size_t tab = rows.find('\t', cell);
            if (tab == std::string::npos || tab > end) {
                row.push_back(rows.substr(cell, end - cell));
                break;
            }
            row.push_back(rows.substr(cell, tab - cell));
            cell = tab + 1;
        }
        cells.push_back(std::move(row));
        at = end + 1;
    }
    // A column is as wide as its widest cell in every row, those that end in it too, but for the table's last
    // column, which no column follows.
    size_t columns = 0;
    for (const auto &row : cells)
        columns = std::max(columns, row.size());
    std::vector<size_t> widths(columns, 0);
    for (const auto &row : cells)
        for (size_t i = 0; i < row.size() && i + 1 < columns; ++i)
            widths[i] = std::max(widths[i], row[i].size());
    std::string text;
    for (const auto &row : cells) {
        for (size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            if (i + 1 < row.size())
                text += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        text += '\n';
    }
    return text;
}

} // namespace cmd
