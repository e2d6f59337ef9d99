// SPDX-License-Identifier: Apache-2.0
// Tests of the columns a person is shown the relay's clients in.
#include "cmd/columns.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(AlignedColumns, EachColumnButTheLastIsPaddedToItsWidest)
{
    // {tab-separated rows, as a person sees them}
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A heading and two rows of different widths.
        {"USER\tUID\tMODE\nroot\t0\tcommand\nalice\t1000\twatcher\n",
         "USER   UID   MODE\nroot   0     command\nalice  1000  watcher\n"},
        // A row with one cell more: the last column is not padded, whatever its width.
        {"A\tB\naa\tbb\tthe command running\n", "A   B\naa  bb  the command running\n"},
        // A heading over a column no row fills: it stands after the widest cell of the column before.
        {"USER\tSINCE\tRUNNING\nroot\t2026-12-22T07:38:12Z\n",
         "USER  SINCE                 RUNNING\nroot  2026-12-22T07:38:12Z\n"},
        // Nothing.
        {"", ""},
    };
    for (const auto &[rows, shown] : cases)
        EXPECT_EQ(cmd::aligned_columns(rows), shown) << rows;
}

} // namespace
