// SPDX-License-Identifier: Apache-2.0
// What switch-console-relay and switch-console-cmd say to each other over the relay's socket: frames of one type byte,
// a 32-bit little-endian length and that many bytes, so that any output or command, of any length and holding any byte,
// passes whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace relay {

// From a client to the relay.
constexpr char kCommand = 'C'; // one command line, without its newline
constexpr char kAttach = 'A';  // also send me what the console prints while no command runs; the payload, if any, is
                               // how many lines of earlier output to send first, in decimal
constexpr char kWatch = 'W';   // send me everything the console prints, and take no command from me; payload as kAttach
constexpr char kWho = 'Q';     // who is connected? The relay answers with kList and closes the connection
constexpr char kExclusive = 'X'; // keep the console for all my lines: end my turn for nobody else's
constexpr char kIdentify = 'I';  // who are you? Answered by kIdentity
constexpr char kInterrupt = 'K'; // interrupt the command the console runs now ("own": only if it is this
                                 // connection's); answered by kInterrupted
constexpr char kWithdraw = 'B';  // take back my lines not yet written to the console; answered by kWithdrawn
constexpr char kStepwise = 'J';  // write my lines to the console one at a time, each once the one before is done, so
                                 // that I may send them ahead; payload "e": and once one fails, run none of my lines
                                 // after it (those already sent, and any that come, are not run)
constexpr char kReload = 'Z';    // replace the relay's program by the one installed now, keeping the console and
                                 // every client; from root or the relay's own user. Answered by kReplaced from the
                                 // new program, or kRefused with why not
constexpr char kStats = 's';     // the relay's figures: answered by kStatistics, and the connection closed
constexpr char kRestartConsole = 'F'; // restart the console once it is at rest, keeping every client: "warm <ms>" or
                                      // "cold <ms>", the milliseconds it may wait for rest; from root and the admin
                                      // group. Answered by kRestarted. "reboot <ms>" or "kexec <ms>": shut the
                                      // console down warm and have systemd reboot the host, the chip forwarding
                                      // meanwhile; kRebooting comes first once the reboot is to be asked
// From the relay to a client.
constexpr char kOutput = 'O';  // bytes the console printed
constexpr char kPrompt = 'P';  // the console's prompt: the output of the command before it is complete
constexpr char kMessage = 'M'; // one line from the relay itself; the relay closes the connection after it
constexpr char kRefused = 'R'; // as kMessage, when the relay will not serve this client at all
constexpr char kEarlier = 'E'; // lines the console printed before this client came, sent on attaching or watching
constexpr char kShown = 'S';   // to watchers, a command as the console starts it: "<user> <uid>\n<command>"
constexpr char kList = 'L';    // the relay's clients, a line each: user, uid, mode, since, the command running
constexpr char kTaken = 'T';   // the console has taken the first N of your lines (N in decimal) and is back at its
                               // prompt; the rest, if any, wait for your next turn
constexpr char kDone = 'D';    // a line of yours the console has taken is done: "<status>\t<start>\t<ms>", what the
                               // shell returned for it (decimal; "n": the library has no shell; "": none, as for a
                               // line a subshell read), when the console began it (UTC, milliseconds since 1970)
                               // and how long it ran
constexpr char kHello = 'H';   // the first frame to every client: the protocol the relay speaks, in decimal. A relay
                               // that sends none first is older, and is sent nothing it does not know
// The relay and its console: "<version>\t<relay since>\t<console pid>\t<console since>", the times as UTC text; a
// console whose pid and start are the same is the same.
constexpr char kIdentity = 'V';
constexpr char kInterrupted = 'U'; // "<result>\t<command>\t<user>\t<uid>\t<ms>\t<why>": the result one of
                                   // interrupted, still-running (some seconds after the signal), nothing-running,
                                   // refused; the command, whose it is and how long it had run
constexpr char kWithdrawn = 'G';   // how many of your lines not yet written were taken back, in decimal; unasked, with
                                   // "\t<why>" after it, no relay follows soon: they end not run, for that reason
constexpr char kReplaced = 'Y';    // the relay's program was replaced: "relay replaced: <old> -> <new>, console kept"
constexpr char kRestarted = 'f';   // what came of kRestartConsole: "<exit status>\t<what to say>"; 0: restarted as
                                   // asked, 1: restarted cold as a warm start failed, 2: refused, 124: no rest in time
                                   // (for a reboot, 0: systemd took the reboot, 1: not rebooted, the console started
                                   // again)
constexpr char kRebooting = 'b';   // the console has shut down warm, its state noted whole, and systemd is asked now
                                   // for the reboot: the text to say. A connection that ends after it ended with the
                                   // relay as the host went down
constexpr char kStatistics = 't';  // the relay's counters and gauges, in Prometheus's text exposition format
constexpr char kNotice = 'N';      // one line from the relay for the user, the connection kept: why a command waits, or
                                   // the turn of a client that went, taken over
// How a notice that hands a session the command another client left running ends: the session holds that command
// until the next prompt, and Ctrl-C there interrupts it.
constexpr char kTakenOverEnd[] = "; your lines go to it";
inline bool takes_over(const std::string &notice)
{
    const size_t size = sizeof(kTakenOverEnd) - 1;
    return notice.size() >= size && notice.compare(notice.size() - size, size, kTakenOverEnd) == 0;
}

constexpr size_t kHeaderSize = 5;
// 2: lines are told their results (kDone), and kHello comes first. 3: the relay can be replaced (kReload), says
// who it is (kIdentify), interrupts the running command (kInterrupt) and takes back lines not yet run (kWithdraw).
// 4: a client's lines can be written one at a time (kStepwise). 5: ... and without "e" they are written ahead to a
// console that can still withdraw them, so that a relay that dies leaves such lines possibly run. 6: the console can
// be restarted under the relay (kRestartConsole). 7: a relay that stops takes back every line the console has not
// begun and says so unasked (kWithdrawn), so that a client can send them again to the relay that follows. 8: the
// relay's figures (kStats). 9: the host's warm reboot (kRestartConsole "reboot" and "kexec", kRebooting), and lines
// taken back for good (kWithdrawn with a reason).
constexpr int kProtocol = 9;

inline void append_frame(std::string &out, char type, const char *bytes, size_t size)
{
    char header[kHeaderSize] = {type, static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
                                static_cast<char>((size >> 16) & 0xff), static_cast<char>((size >> 24) & 0xff)};
    out.append(header, kHeaderSize);
    out.append(bytes, size);
}

inline void append_frame(std::string &out, char type, const std::string &bytes)
{
    append_frame(out, type, bytes.data(), bytes.size());
}

// The length of a frame whose header starts at bytes.
inline size_t frame_length(const char *bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    return static_cast<size_t>(b[1]) | static_cast<size_t>(b[2]) << 8 | static_cast<size_t>(b[3]) << 16 |
           static_cast<size_t>(b[4]) << 24;
}

// The frame at the start of bytes: its type and payload length when at least its header is there. Returns whether
// the whole frame is; *type and *length are set as soon as the header is, so that a reader can check a length
// before its payload has come.
inline bool frame_at(const char *bytes, size_t size, char *type, size_t *length)
{
    if (size < kHeaderSize)
        return false;
    *type = bytes[0];
    *length = frame_length(bytes);
    return size - kHeaderSize >= *length;
}

// Frames taken from a stream of bytes as they come in, each whole once its last byte has.
struct FrameReader {
    std::string in;
    size_t at = 0;

    void append(const char *bytes, size_t size)
    {
        in.append(bytes, size);
    }
    // The next whole frame, if one is there.
    bool next(char *type, std::string *payload)
    {
        size_t length = 0;
        if (!frame_at(in.data() + at, in.size() - at, type, &length))
            return false;
        payload->assign(in, at + kHeaderSize, length);
        at += kHeaderSize + length;
        // What has been taken is let go now and then, so that a long stream is not moved on every frame.
        if (at == in.size()) {
            in.clear();
            at = 0;
        } else if (at > (1u << 20)) {
            in.erase(0, at);
            at = 0;
        }
        return true;
    }
};

} // namespace relay
