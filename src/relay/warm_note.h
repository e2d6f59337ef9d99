// SPDX-License-Identifier: Apache-2.0
// The note beside the library's warm-boot file that says the file is whole: written and synced once a warm shutdown
// has ended with the state written, and taken away before a warm start, which it alone allows.
#pragma once

#include <cstdint>
#include <string>

namespace relay {

// What the note says of the file: its size and a checksum of its bytes (64-bit FNV-1a).
struct WarmNote {
    uint64_t size = 0;
    uint64_t checksum = 0;
};

std::string note_text(const WarmNote &note);
// The note a text holds; false when it holds none (cut short, another format).
bool read_note(const std::string &text, WarmNote *note);
uint64_t checksum_of(const std::string &bytes);

// Where the note of a warm-boot file is kept.
std::string note_path(const std::string &warm_boot_file);

// Writes the note of the warm-boot file as it is now, synced, after the file itself is synced; "" when done, else why
// not (then there is no note, and the next start is cold).
std::string write_note(const std::string &warm_boot_file);

// Whether the next console may start warm: the note is there and matches the file. The note is taken away first
// (synced), whatever it says, so that it allows one warm start at most. *why says which, for the log.
bool take_note(const std::string &warm_boot_file, std::string *why);

} // namespace relay
