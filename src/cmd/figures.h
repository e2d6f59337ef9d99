// SPDX-License-Identifier: Apache-2.0
// The relay's figures as it sends them (Prometheus's text format) read back: each sample by its name and labels,
// and a histogram's quantiles as Prometheus estimates them, within the bucket the rank falls in.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace cmd {

// "name{labels}" -> value; comments and blank lines left out.
inline std::map<std::string, double> parse_figures(const std::string &text)
{
    std::map<std::string, double> figures;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos)
            continue;
        figures[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return figures;
}

// The q-quantile (0 to 1) of a histogram given as {upper bound, count at or below it} in rising order, the last
// bound infinite: linear within the bucket, as Prometheus's histogram_quantile; -1 with no observation. A rank in
// the last bucket is given as the highest finite bound.
inline double quantile(double q, const std::vector<std::pair<double, double>> &buckets)
{
    if (buckets.empty() || buckets.back().second <= 0)
        return -1;
    const double rank = q * buckets.back().second;
    double below = 0, lower = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
        const auto &[bound, count] = buckets[i];
        if (count >= rank && count > below) {
            if (i + 1 == buckets.size())
                return lower;
            return lower + (bound - lower) * (rank - below) / (count - below);
        }
        below = count;
        lower = bound;
    }
    return lower;
}

// The buckets of the histogram name from the figures, in rising order.
inline std::vector<std::pair<double, double>> buckets_of(const std::map<std::string, double> &figures,
                                                         const std::string &name)
{
    std::vector<std::pair<double, double>> buckets;
    const std::string prefix = name + "_bucket{le=\"";
    for (auto it = figures.lower_bound(prefix); it != figures.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        const std::string le = it->first.substr(prefix.size(), it->first.size() - prefix.size() - 2);
        buckets.emplace_back(le == "+Inf" ? 1e300 : std::strtod(le.c_str(), nullptr), it->second);
    }
    std::sort(buckets.begin(), buckets.end());
    return buckets;
}

} // namespace cmd
