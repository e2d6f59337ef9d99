// SPDX-License-Identifier: Apache-2.0
// The switch profile served to the switch library: the key/value store, its enumeration cursor and the two service
// functions.
#include "profile_service.h"

#include <mutex>
#include <string_view>

// Never destroyed: the library stays initialised to the end and may read the profile from its own threads while the
// process exits, so every pointer handed out must stay valid until the process is gone. The cursor is defined right
// after the store, so it is built from the empty store and sits at its end.
std::map<std::string, std::string, std::less<>> &gProfileMap = *new std::map<std::string, std::string, std::less<>>;
std::map<std::string, std::string, std::less<>>::iterator gProfileIter = gProfileMap.begin();

namespace {
// The library's own threads may call in; the store itself is fixed before the library starts and needs no lock.
std::mutex gProfileIterLock;
} // namespace

const char *profile_get(sai_switch_profile_id_t profile_id, const char *variable)
{
    (void)profile_id;
    if (variable == nullptr)
        return nullptr;
    auto it = gProfileMap.find(std::string_view(variable));
    if (it == gProfileMap.end())
        return nullptr;
    return it->second.c_str();
}

int profile_get_next(sai_switch_profile_id_t profile_id, const char **variable, const char **value)
{
    (void)profile_id;
    std::lock_guard<std::mutex> lock(gProfileIterLock);
    // A null value asks for a restart, whatever variable holds.
    if (value == nullptr) {
        gProfileIter = gProfileMap.begin();
        return 0;
    }
    if (variable == nullptr)
        return -1;
    if (gProfileIter == gProfileMap.end())
        return -1;
    *variable = gProfileIter->first.c_str();
    *value = gProfileIter->second.c_str();
    ++gProfileIter;
    return 0;
}
