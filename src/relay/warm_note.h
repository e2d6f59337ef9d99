// SPDX-License-Identifier: Apache-2.0
// The note beside the library's warm-boot file that says the file is whole: written and synced once a warm shutdown
// has ended with the state written, and taken away before a warm start, which it alone allows.
#pragma once

#include <cstdint>
#include <string>

namespace relay {

// What the note says of the file: its size and a checksum of its bytes (64-bit FNV-1a); and, from notes written
// since warm reboots were known, the boot the shutdown was in (the kernel's boot id), when it ended (UTC, ms) and
// who asked for it, so that the next start can say whether the host was rebooted and how long the chip went
// without it. A note of the first layout has none of those (boot_id "", at_utc_ms 0).
struct WarmNote {
    uint64_t size = 0;
    uint64_t checksum = 0;
    std::string boot_id;
    long long at_utc_ms = 0;
    std::string by;
};

std::string note_text(const WarmNote &note);
// The note a text holds; false when it holds none (cut short, another format).
bool read_note(const std::string &text, WarmNote *note);
uint64_t checksum_of(const std::string &bytes);

// Where the note of a warm-boot file is kept.
std::string note_path(const std::string &warm_boot_file);

// The kernel's id of this boot, "" where it cannot be read.
std::string this_boot_id();

// Writes the note of the warm-boot file as it is now (its boot id and time those of now, by the asker named), synced,
// after the file itself is synced; "" when done, else why not (then there is no note, and the next start is cold).
std::string write_note(const std::string &warm_boot_file, const std::string &by = "");

// Whether the next console may start warm: the note is there and matches the file. The note is taken away first
// (synced), whatever it says, so that it allows one warm start at most. *why says which, for the log; *taken, when
// given, what the note said.
bool take_note(const std::string &warm_boot_file, std::string *why, WarmNote *taken = nullptr);

} // namespace relay
