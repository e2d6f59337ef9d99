/* SPDX-License-Identifier: Apache-2.0 */
/* The layout a vendor library compiled against the published headers expects, checked on the project's own
   declarations in every build that uses them: a change to any of it fails the build here instead of handing the
   library misplaced attributes. Apart from the declarations, as offsetof needs <stddef.h>, which the published
   headers do not include. */
#include <sai.h>

#include <stddef.h>

/* The condition is evaluated by the compiler and emits no code. The commas of offsetof(type,
   member) do not split the macro's arguments, because they sit inside its own parentheses. */
#define SAI_LAYOUT_CHECK(condition, why) _Static_assert(condition, why)
#define SAI_ALIGNOF(type) _Alignof(type)

/* The filler published_size sets this size: 5 * 8 = 40 bytes. Without it the widest member would
   be 8 bytes, and the union with it. */
SAI_LAYOUT_CHECK(sizeof(sai_attribute_value_t) == 40, "sai_attribute_value_t must be 40 bytes, as published");
SAI_LAYOUT_CHECK(SAI_ALIGNOF(sai_attribute_value_t) == 8, "sai_attribute_value_t must be 8-byte aligned, as published");
/* Element i starts at 48 * i, so the third is at byte 96. With an 8-byte union the step would be
   16, and the library would look for the second attribute well past where the host put it. */
SAI_LAYOUT_CHECK(sizeof(sai_attribute_t) == 48, "sai_attribute_t must be 48 bytes: a vendor library steps through "
                                                "an attribute array 48 bytes at a time");
SAI_LAYOUT_CHECK(SAI_ALIGNOF(sai_attribute_t) == 8, "sai_attribute_t must be 8-byte aligned, as published");
SAI_LAYOUT_CHECK(offsetof(sai_attribute_t, id) == 0, "sai_attribute_t.id must be at offset 0, as published");
/* The 4-byte id is followed by 4 bytes of padding, which the union's 8-byte alignment forces: 4 +
   4 + 40 = 48. */
SAI_LAYOUT_CHECK(offsetof(sai_attribute_t, value) == 8, "sai_attribute_t.value must be at offset 8, as published");
/* Members of a union all start at 0, so this fails only if the type stops being a plain union. */
SAI_LAYOUT_CHECK(offsetof(sai_attribute_value_t, booldata) == 0 && offsetof(sai_attribute_value_t, mac) == 0 &&
                     offsetof(sai_attribute_value_t, ptr) == 0,
                 "booldata, mac and ptr must be at offset 0 of the value union, as published");
/* Sixteen bytes means two 8-byte pointers, so a target with 4-byte pointers fails to build here. */
SAI_LAYOUT_CHECK(sizeof(sai_service_method_table_t) == 16 &&
                     offsetof(sai_service_method_table_t, profile_get_value) == 0 &&
                     offsetof(sai_service_method_table_t, profile_get_next_value) == 8,
                 "sai_service_method_table_t must be its two function pointers in the published order");
SAI_LAYOUT_CHECK(offsetof(sai_switch_api_t, create_switch) == 0,
                 "create_switch must be the first entry of sai_switch_api_t, as published");
/* With 8-byte pointers these are offsets 8, 16 and 24. Callers reach an entry by its position
   alone, so swapped entries would call the wrong function. */
SAI_LAYOUT_CHECK(offsetof(sai_switch_api_t, remove_switch) == 1 * sizeof(void *) &&
                     offsetof(sai_switch_api_t, set_switch_attribute) == 2 * sizeof(void *) &&
                     offsetof(sai_switch_api_t, get_switch_attribute) == 3 * sizeof(void *),
                 "remove_switch, set_switch_attribute and get_switch_attribute must follow create_switch in "
                 "sai_switch_api_t, a pointer each, as published");
/* C leaves an enum's size to the compiler, and an option for short enums could shrink this one to
   a byte. */
SAI_LAYOUT_CHECK(sizeof(sai_switch_restart_type_t) == sizeof(int) && SAI_SWITCH_RESTART_TYPE_NONE == 0 &&
                     SAI_SWITCH_RESTART_TYPE_PLANNED == 1 && SAI_SWITCH_RESTART_TYPE_ANY == 2,
                 "sai_switch_restart_type_t must be int-sized with the published values");
SAI_LAYOUT_CHECK(sizeof(sai_api_t) == sizeof(int) && sizeof(sai_switch_attr_t) == sizeof(int) &&
                     sizeof(sai_switch_oper_status_t) == sizeof(int) && sizeof(sai_status_t) == sizeof(int),
                 "the SAI enumerations and sai_status_t must be int-sized, as published");
SAI_LAYOUT_CHECK(SAI_API_SWITCH == 1, "SAI_API_SWITCH must be 1, as published");
/* An id crosses to the library as a bare number, so a wrong one would still compile and name
   another attribute. */
SAI_LAYOUT_CHECK(SAI_SWITCH_ATTR_INIT_SWITCH == 116 && SAI_SWITCH_ATTR_SRC_MAC_ADDRESS == 83 &&
                     SAI_SWITCH_ATTR_SWITCH_STATE_CHANGE_NOTIFY == 117 &&
                     SAI_SWITCH_ATTR_SWITCH_SHUTDOWN_REQUEST_NOTIFY == 118 && SAI_SWITCH_ATTR_FDB_EVENT_NOTIFY == 119 &&
                     SAI_SWITCH_ATTR_PORT_STATE_CHANGE_NOTIFY == 120 && SAI_SWITCH_ATTR_RESTART_WARM == 71 &&
                     SAI_SWITCH_ATTR_RESTART_TYPE == 73,
                 "the switch attribute numbers must be those of published SAI v1.9 and later");
