// SPDX-License-Identifier: Apache-2.0
// The warm-boot file's note: its text, and its writing and taking away, each synced.
#include "warm_note.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "options.h"

namespace relay {

namespace {

constexpr char kHeading[] = "switch-console warm-boot note 1\n";

bool read_whole(const std::string &path, std::string *bytes, int *error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n > 0) {
            bytes->append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            *error = errno;
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

// The folder's entry made durable, as a rename or removal in it is only once the folder is synced.
void sync_folder_of(const std::string &path)
{
    const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

uint64_t checksum_of(const std::string &bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string note_text(const WarmNote &note)
{
    char text[128];
    std::snprintf(text, sizeof(text), "%ssize %" PRIu64 "\nfnv1a64 %016" PRIx64 "\n", kHeading, note.size,
                  note.checksum);
    return text;
}

bool read_note(const std::string &text, WarmNote *note)
{
    WarmNote read;
    const size_t heading = sizeof(kHeading) - 1;
    if (text.compare(0, heading, kHeading) != 0)
        return false;
    char end = 0;
    if (std::sscanf(text.c_str() + heading, "size %" SCNu64 "\nfnv1a64 %16" SCNx64 "%c", &read.size, &read.checksum,
                    &end) != 3 ||
        end != '\n' || note_text(read) != text)
        return false;
    *note = read;
    return true;
}

std::string note_path(const std::string &warm_boot_file)
{
    return warm_boot_file + ".note";
}

std::string write_note(const std::string &warm_boot_file)
{
    std::string bytes;
    int error = 0;
    if (!read_whole(warm_boot_file, &bytes, &error))
        return "the warm-boot file cannot be read: " + std::string(std::strerror(error));
    // The state first: the note says it is whole only once it is on the disk.
    if (const int fd = open(warm_boot_file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        const int synced = fsync(fd);
        error = errno;
        close(fd);
        if (synced != 0)
            return "the warm-boot file cannot be synced: " + std::string(std::strerror(error));
    }
    const std::string text = note_text(WarmNote{bytes.size(), checksum_of(bytes)});
    const std::string path = note_path(warm_boot_file), written = path + ".new";
    const int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return "the note cannot be made: " + std::string(std::strerror(errno));
    bool whole = true;
    for (size_t at = 0; at < text.size() && whole;) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n > 0)
            at += static_cast<size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            whole = false;
    }
    whole = whole && fsync(fd) == 0;
    error = errno;
    close(fd);
    if (!whole || rename(written.c_str(), path.c_str()) != 0) {
        error = whole ? errno : error;
        unlink(written.c_str());
        return "the note cannot be written: " + std::string(std::strerror(error));
    }
    sync_folder_of(path);
    return "";
}

bool take_note(const std::string &warm_boot_file, std::string *why)
{
    const std::string path = note_path(warm_boot_file);
    std::string text, bytes;
    int error = 0;
    if (!read_whole(path, &text, &error)) {
        *why = error == ENOENT ? "no note says the warm-boot file is whole"
                               : "the warm-boot file's note cannot be read: " + std::string(std::strerror(error));
        return false;
    }
    // Taken away before anything else: a start that fails leaves no note for the next to trust.
    if (unlink(path.c_str()) != 0) {
        *why = "the warm-boot file's note cannot be taken away: " + std::string(std::strerror(errno));
        return false;
    }
    sync_folder_of(path);
    WarmNote note;
    if (!read_note(text, &note)) {
        *why = "the warm-boot file's note is not one the relay wrote";
        return false;
    }
    if (!read_whole(warm_boot_file, &bytes, &error)) {
        *why = "the warm-boot file cannot be read: " + std::string(std::strerror(error));
        return false;
    }
    if (bytes.size() != note.size || checksum_of(bytes) != note.checksum) {
        *why = "the warm-boot file is not the one its note describes (" + std::to_string(bytes.size()) + " bytes, " +
               std::to_string(note.size) + " noted)";
        return false;
    }
    *why = "the warm-boot file is whole, as its note says";
    return true;
}

} // namespace relay
