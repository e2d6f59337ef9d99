// SPDX-License-Identifier: Apache-2.0
// The warm-boot file's note: its text, and its writing and taking away, each synced.
#include "warm_note.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "options.h"

namespace relay {

namespace {

// Keeps a small text file beside a warm-boot file that records its size and checksum, so that a
// start can tell a whole state from a cut or changed one. write_note reads and syncs the state,
// formats the note and puts it in place by rename; take_note reads the note, removes it, then
// parses it and compares it with the state file. Formatting and parsing are tied together:
// read_note accepts a text only when formatting what it parsed gives the same bytes back. Nothing
// is held in memory between calls.
constexpr char kFirstHeading[] = "switch-console warm-boot note 1\n";
// As long as the first heading, 32 bytes: note_text replaces one with the other, and read_note
// skips either by the same offset.
constexpr char kHeading[] = "switch-console warm-boot note 2\n";

// Appends to *bytes without clearing it, so callers pass an empty string; after a failure it may
// hold part of the file.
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
            // errno is copied out before this, as close may overwrite it.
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
    // FNV-1a's starting value, and so the result for no bytes at all. Each byte is xored in before
    // the multiplication, which wraps modulo 2^64.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

namespace {

// A value kept on one line of the note: anything but printable ASCII (a newline above all) becomes '?'.
std::string one_line(const std::string &text)
{
    std::string kept = text.substr(0, 200);
    // A space becomes '?' too, since %200s in read_note stops at white space. Bytes from 0x80 up
    // fail one test or the other, whether char is signed or not.
    for (char &c : kept)
        if (c < 0x21 || c > 0x7e)
            c = '?';
    return kept;
}

std::string first_layout_text(const WarmNote &note)
{
    // The text takes at most 83 characters: 32 of heading, 26 for a size line with 20 digits and
    // 25 for the checksum line.
    char text[128];
    // Size 4096 and checksum 0x2a give "size 4096" and "fnv1a64 000000000000002a"; the zero
    // padding leaves one spelling for each value.
    std::snprintf(text, sizeof(text), "%ssize %" PRIu64 "\nfnv1a64 %016" PRIx64 "\n", kFirstHeading, note.size,
                  note.checksum);
    return text;
}

} // namespace

std::string note_text(const WarmNote &note)
{
    std::string text = first_layout_text(note);
    text.replace(0, sizeof(kFirstHeading) - 1, kHeading);
    // An empty value is written as "-" because %200s needs at least one character to match;
    // read_note turns it back.
    text += "boot " + (note.boot_id.empty() ? std::string("-") : one_line(note.boot_id)) + "\n";
    text += "at " + std::to_string(note.at_utc_ms) + "\n";
    text += "by " + (note.by.empty() ? std::string("-") : one_line(note.by)) + "\n";
    return text;
}

bool read_note(const std::string &text, WarmNote *note)
{
    // Filled here and copied to *note only at the end, so a refused text leaves the caller's note
    // as it was.
    WarmNote read;
    const bool first = text.compare(0, sizeof(kFirstHeading) - 1, kFirstHeading) == 0;
    if (!first && text.compare(0, sizeof(kHeading) - 1, kHeading) != 0)
        return false;
    const size_t heading = sizeof(kHeading) - 1;
    char end = 0;
    // The third conversion takes the character after the checksum: a 17th hex digit lands in it
    // and is refused, and a text cut before the newline yields only two.
    if (std::sscanf(text.c_str() + heading, "size %" SCNu64 "\nfnv1a64 %16" SCNx64 "%c", &read.size, &read.checksum,
                    &end) != 3 ||
        end != '\n')
        return false;
    if (!first) {
        // boot, at and by, a line each, after the first layout's lines.
        const std::string rest = text.substr(first_layout_text(read).size());
        // Room for the 200 characters one_line keeps, and the terminator.
        char boot[201] = "", by[201] = "";
        long long at = 0;
        int used = 0;
        if (std::sscanf(rest.c_str(), "boot %200s\nat %lld\nby %200s\n%n", boot, &at, by, &used) != 3)
            return false;
        read.boot_id = std::strcmp(boot, "-") == 0 ? "" : boot;
        read.at_utc_ms = at;
        read.by = std::strcmp(by, "-") == 0 ? "" : by;
    }
    // Exactly the text the relay writes for what was read: nothing more, nothing cut, no other spelling.
    if ((first ? first_layout_text(read) : note_text(read)) != text)
        return false;
    *note = read;
    return true;
}

std::string this_boot_id()
{
    std::string id;
    int error = 0;
    if (!read_whole("/proc/sys/kernel/random/boot_id", &id, &error))
        return "";
    // The trailing newline goes first, or one_line would turn it into '?'.
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return one_line(id);
}

std::string note_path(const std::string &warm_boot_file)
{
    return warm_boot_file + ".note";
}

std::string write_note(const std::string &warm_boot_file, const std::string &by)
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
    const std::string text = note_text(WarmNote{bytes.size(), checksum_of(bytes), this_boot_id(), now_utc_ms(), by});
    // Written under a second name in the same folder, so that the rename replaces any older note
    // in one step and a half-written one never bears the real name.
    const std::string path = note_path(warm_boot_file), written = path + ".new";
    const int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return "the note cannot be made: " + std::string(std::strerror(errno));
    bool whole = true;
    // A write may take only part of the text; the next goes on from at.
    for (size_t at = 0; at < text.size() && whole;) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n > 0)
            at += static_cast<size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            whole = false;
    }
    // Synced before the rename, so that the final name does not reach the disk ahead of the
    // contents.
    whole = whole && fsync(fd) == 0;
    error = errno;
    close(fd);
    if (!whole || rename(written.c_str(), path.c_str()) != 0) {
        // With whole still true it was the rename that failed, and errno is its own; otherwise the
        // value saved before close is the one to report.
        error = whole ? errno : error;
        unlink(written.c_str());
        return "the note cannot be written: " + std::string(std::strerror(error));
    }
    sync_folder_of(path);
    return "";
}

bool take_note(const std::string &warm_boot_file, std::string *why, WarmNote *taken)
{
    const std::string path = note_path(warm_boot_file);
    std::string text, bytes;
    int error = 0;
    if (!read_whole(path, &text, &error)) {
        if (error != ENOENT)
            *why = "the warm-boot file's note cannot be read: " + std::string(std::strerror(error));
        else if (access(warm_boot_file.c_str(), F_OK) != 0)
            *why = "there is no warm-boot file, and no note";
        else
            *why = "no note says the warm-boot file is whole (the last shutdown was not a warm one that ended with "
                   "its state written)";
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
        *why = error == ENOENT ? "a note is there, but no warm-boot file"
                               : "the warm-boot file cannot be read: " + std::string(std::strerror(error));
        return false;
    }
    // The size is compared first, so a file of another length is refused without being hashed.
    if (bytes.size() != note.size || checksum_of(bytes) != note.checksum) {
        *why = "the warm-boot file is not the one its note describes (" + std::to_string(bytes.size()) + " bytes, " +
               std::to_string(note.size) + " noted)";
        return false;
    }
    *why = "the warm-boot file is whole, as its note says";
    if (taken != nullptr)
        *taken = note;
    return true;
}

} // namespace relay
