// SPDX-License-Identifier: Apache-2.0
// The switch profile served to the switch library: the key/value store, its enumeration cursor and the service method
// table.
#pragma once

#include <map>
#include <string>

#include "switch_library.h"

// std::less<> lets a lookup compare the caller's C string with the stored keys without copying it. The store is
// never destroyed (see its definition), hence the reference.
extern std::map<std::string, std::string, std::less<>> &gProfileMap;
extern std::map<std::string, std::string, std::less<>>::iterator gProfileIter;

const char *profile_get(sai_switch_profile_id_t profile_id, const char *variable);
int profile_get_next(sai_switch_profile_id_t profile_id, const char **variable, const char **value);

// A namespace-scope const has internal linkage: the table stays out of the dynamic symbol table.
const sai_service_method_table_t services = {profile_get, profile_get_next};
