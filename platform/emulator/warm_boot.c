/* SPDX-License-Identifier: Apache-2.0 */
/* The emulated library's warm restart: a data plane whose start and counts of cold and warm starts outlive the
   process through the warm-boot file, the restart attributes, remove_switch and sai_api_uninitialize; and, where
   SAI_EMULATOR_DATAPLANE names one, the chip's own file, which outlives the host as a chip's tables do. */
#define _GNU_SOURCE
#include "emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The warm-boot file, written whole: a magic of its own, its layout, the data plane, and a check over all of it, so
   that a file cut short or from another layout is refused rather than half read. */
#define WARM_MAGIC "sai-emulator-warm"
#define WARM_LAYOUT 1
struct warm_file {
    char magic[18];
    uint32_t layout;
    struct dataplane plane;
    uint64_t check;
};

struct dataplane dataplane;
char *dataplane_path;
static int restart_warm; /* SAI_SWITCH_ATTR_RESTART_WARM was set: removing the switch writes its state */

/* FNV-1a over the bytes given: a file's check over every byte before it. */
static uint64_t fnv1a(const void *bytes, size_t size)
{
    const unsigned char *at = (const unsigned char *)bytes;
    uint64_t hash = 1469598103934665603ULL;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ at[i]) * 1099511628211ULL;
    return hash;
}

static uint64_t check_of(const struct warm_file *file)
{
    return fnv1a(file, offsetof(struct warm_file, check));
}

/* A new file beside the old, synced and renamed into place once it is whole: a reader, or a crash, finds the old
   bytes or the new, never a part of either. 0 with errno set where it could not be. */
static int write_beside(const char *path, const void *bytes, size_t size)
{
    char *temporary = NULL;
    if (asprintf(&temporary, "%s.new", path) < 0)
        return 0;
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int ok = fd >= 0 && write(fd, bytes, size) == (ssize_t)size && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0)
        ok = 0;
    ok = ok && rename(temporary, path) == 0;
    if (!ok) {
        const int error = errno;
        unlink(temporary);
        errno = error;
    }
    free(temporary);
    return ok;
}

static int64_t now_utc_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static const char *profile_value(const char *key)
{
    return host_services != NULL ? host_services->profile_get_value(0, key) : NULL;
}

int warm_boot_asked(void)
{
    const char *type = profile_value(SAI_KEY_BOOT_TYPE);
    return type != NULL && strcmp(type, "1") == 0;
}

/* The chip's file: a magic of its own and the data plane, written beside and renamed into place, synced, so that a
   reader finds the old plane or the new. */
#define CHIP_MAGIC "sai-emulator-chip1"
struct chip_file {
    char magic[19];
    struct dataplane plane;
    uint64_t check;
};

static uint64_t chip_check_of(const struct chip_file *file)
{
    return fnv1a(file, offsetof(struct chip_file, check));
}

/* The plane the chip holds; 0 when it holds none (its file missing or not whole: a power cycle). */
static int read_chip(struct dataplane *plane)
{
    struct chip_file file;
    int fd = open(dataplane_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t got = read(fd, &file, sizeof(file));
    close(fd);
    if (got != (ssize_t)sizeof(file) || memcmp(file.magic, CHIP_MAGIC, sizeof(CHIP_MAGIC)) != 0 ||
        file.check != chip_check_of(&file))
        return 0;
    *plane = file.plane;
    return 1;
}

static void write_chip(void)
{
    if (dataplane_path == NULL)
        return;
    struct chip_file file;
    memset(&file, 0, sizeof(file));
    memcpy(file.magic, CHIP_MAGIC, sizeof(CHIP_MAGIC));
    file.plane = dataplane;
    file.check = chip_check_of(&file);
    /* Its folder is the emulator's own, made at the first start. */
    char *folder = strdup(dataplane_path);
    char *slash = folder != NULL ? strrchr(folder, '/') : NULL;
    if (slash != NULL && slash != folder) {
        *slash = '\0';
        mkdir(folder, 0700);
    }
    free(folder);
    if (!write_beside(dataplane_path, &file, sizeof(file)))
        trace("error: the chip's file %s cannot be written: %s", dataplane_path, strerror(errno));
}

void start_dataplane_cold(void)
{
    struct dataplane before;
    const int kept = dataplane_path != NULL && read_chip(&before);
    memset(&dataplane, 0, sizeof(dataplane));
    dataplane.since_ms = now_utc_ms();
    /* The chip counts its starts for as long as it has power. */
    dataplane.cold_starts = kept ? before.cold_starts + 1 : 1;
    dataplane.warm_starts = kept ? before.warm_starts : 0;
    write_chip();
}

sai_status_t start_dataplane_warm(void)
{
    if (warm_start_status_set) {
        trace("warm start -> %d (as set)", warm_start_status);
        return warm_start_status;
    }
    const char *path = profile_value(SAI_KEY_WARM_BOOT_READ_FILE);
    if (path == NULL) {
        trace("error: a warm start without SAI_WARM_BOOT_READ_FILE");
        return SAI_STATUS_FAILURE;
    }
    struct warm_file file;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        trace("error: warm-boot file %s: %s", path, strerror(errno));
        return SAI_STATUS_FAILURE;
    }
    ssize_t got = read(fd, &file, sizeof(file));
    char more;
    ssize_t beyond = read(fd, &more, 1);
    close(fd);
    if (got != (ssize_t)sizeof(file) || beyond != 0) {
        trace("error: warm-boot file %s is %s", path, got < (ssize_t)sizeof(file) ? "cut short" : "too long");
        return SAI_STATUS_FAILURE;
    }
    if (memcmp(file.magic, WARM_MAGIC, sizeof(WARM_MAGIC)) != 0 || file.layout != WARM_LAYOUT ||
        file.check != check_of(&file)) {
        trace("error: warm-boot file %s is not of layout %d", path, WARM_LAYOUT);
        return SAI_STATUS_FAILURE;
    }
    if (dataplane_path != NULL) {
        /* The chip forwards on the tables it holds, which the state must be of: a chip that lost power holds none. */
        struct dataplane chip;
        if (!read_chip(&chip)) {
            trace("error: the chip holds no data plane (%s is gone: a power cycle)", dataplane_path);
            return SAI_STATUS_FAILURE;
        }
        if (chip.since_ms != file.plane.since_ms) {
            trace("error: warm-boot file %s is of another data plane than the chip's", path);
            return SAI_STATUS_FAILURE;
        }
        file.plane = chip;
    }
    dataplane = file.plane;
    ++dataplane.warm_starts;
    write_chip();
    trace("data plane kept: warm start %" PRIu64, dataplane.warm_starts);
    return SAI_STATUS_SUCCESS;
}

static sai_status_t write_warm_file(void)
{
    const char *path = profile_value(SAI_KEY_WARM_BOOT_WRITE_FILE);
    if (path == NULL) {
        trace("error: SAI_SWITCH_ATTR_RESTART_WARM without SAI_WARM_BOOT_WRITE_FILE");
        return SAI_STATUS_FAILURE;
    }
    struct warm_file file;
    memset(&file, 0, sizeof(file));
    memcpy(file.magic, WARM_MAGIC, sizeof(WARM_MAGIC));
    file.layout = WARM_LAYOUT;
    file.plane = dataplane;
    file.check = check_of(&file);
    if (write_beside(path, &file, sizeof(file)))
        return SAI_STATUS_SUCCESS;
    trace("error: warm-boot file %s cannot be written: %s", path, strerror(errno));
    return SAI_STATUS_FAILURE;
}

sai_status_t get_switch_attribute(sai_object_id_t switch_id, uint32_t attr_count, sai_attribute_t *attr_list)
{
    trace("get_switch_attribute attr_count=%" PRIu32, attr_count);
    if (!switch_created || switch_id != switch_id_given || attr_list == NULL)
        return SAI_STATUS_FAILURE;
    for (uint32_t i = 0; i < attr_count; ++i) {
        if (attr_list[i].id != SAI_SWITCH_ATTR_RESTART_TYPE) {
            trace("error: get_switch_attribute of attribute %" PRIu32, attr_list[i].id);
            return SAI_STATUS_NOT_SUPPORTED;
        }
        attr_list[i].value.s32 = restart_type;
        trace("get_switch_attribute SAI_SWITCH_ATTR_RESTART_TYPE -> %d", restart_type);
    }
    return SAI_STATUS_SUCCESS;
}

sai_status_t set_switch_attribute(sai_object_id_t switch_id, const sai_attribute_t *attr)
{
    if (!switch_created || switch_id != switch_id_given || attr == NULL)
        return SAI_STATUS_FAILURE;
    if (attr->id != SAI_SWITCH_ATTR_RESTART_WARM) {
        trace("error: set_switch_attribute of attribute %" PRIu32, attr->id);
        return SAI_STATUS_NOT_SUPPORTED;
    }
    trace("set_switch_attribute SAI_SWITCH_ATTR_RESTART_WARM=%s", attr->value.booldata ? "true" : "false");
    if (restart_warm_status_set) {
        trace("set_switch_attribute -> %d (as set)", restart_warm_status);
        return restart_warm_status;
    }
    if (restart_type == SAI_SWITCH_RESTART_TYPE_NONE)
        return SAI_STATUS_NOT_SUPPORTED;
    restart_warm = attr->value.booldata;
    return SAI_STATUS_SUCCESS;
}

sai_status_t remove_switch(sai_object_id_t switch_id)
{
    trace("remove_switch switch_id=0x%" PRIx64, switch_id);
    if (!switch_created || switch_id != switch_id_given)
        return SAI_STATUS_FAILURE;
    /* A library whose shutdown takes long, or is stuck in it. */
    if (remove_ms > 0) {
        struct timespec pause = {remove_ms / 1000, (remove_ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    if (remove_status_set) {
        trace("remove_switch -> %d (as set)", remove_status);
        return remove_status;
    }
    if (restart_warm && write_warm_file() != SAI_STATUS_SUCCESS)
        return SAI_STATUS_FAILURE;
    switch_created = 0;
    trace("remove_switch -> 0%s", restart_warm ? ", the state written for a warm start" : "");
    return SAI_STATUS_SUCCESS;
}

EXPORT sai_status_t sai_api_uninitialize(void)
{
    trace("sai_api_uninitialize");
    if (!initialized) {
        trace("error: sai_api_uninitialize before sai_api_initialize");
        return SAI_STATUS_FAILURE;
    }
    if (switch_created)
        trace("error: sai_api_uninitialize with the switch still there");
    initialized = 0;
    return SAI_STATUS_SUCCESS;
}

void show_dataplane(void)
{
    if (dataplane.cold_starts == 0) {
        printf("No data plane: the switch was never created.\n");
        return;
    }
    const time_t seconds = (time_t)(dataplane.since_ms / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char since[32];
    strftime(since, sizeof(since), "%Y-%m-%dT%H:%M:%S", &utc);
    printf("data plane up since %s.%03dZ (%" PRId64 "), cold starts %" PRIu64 ", warm starts %" PRIu64 "\n", since,
           (int)(dataplane.since_ms % 1000), dataplane.since_ms, dataplane.cold_starts, dataplane.warm_starts);
}
