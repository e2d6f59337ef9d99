// SPDX-License-Identifier: Apache-2.0
// Paths as the relay and its client take them apart: the folder a file is in.
#pragma once

#include <string>

namespace relay {

// The folder a path is in: "/" for one at the root, "." for a bare name.
inline std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace relay
