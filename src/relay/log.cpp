// SPDX-License-Identifier: Apache-2.0
// The relay's log, the console's output and a line for each command, and the relay's own words on standard error.
#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace relay {

namespace {

constexpr size_t kKeptWhileFailing = 8u << 20;

std::string gPath;
int gLog = -1;
std::string gBuffer;
size_t gBufferAt = 0;
bool gAtLineStart = true;
bool gFailing = false;
unsigned long long gLost = 0;

void append(const char *bytes, size_t size)
{
    if (gFailing && gBuffer.size() - gBufferAt + size > kKeptWhileFailing) {
        gLost += size;
        return;
    }
    gBuffer.append(bytes, size);
}

} // namespace

void say(const std::string &line)
{
    std::string text = "switch-console-relay: " + line + "\n";
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
        // Nowhere else to say it.
    }
}

void die(const std::string &line)
{
    say(line);
    std::exit(1);
}

std::string now_utc()
{
    char text[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

void open_log(const std::string &path)
{
    gPath = path;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 && gLog < 0)
        die("cannot open the log " + path + ": " + std::strerror(errno));
    if (fd < 0) {
        say("cannot reopen the log " + path + ": " + std::strerror(errno) + "; writing on to the old one");
        return;
    }
    if (gLog >= 0)
        close(gLog);
    gLog = fd;
}

void log_bytes(const char *bytes, size_t size)
{
    if (size == 0)
        return;
    append(bytes, size);
    gAtLineStart = bytes[size - 1] == '\n';
}

void log_line(const std::string &line)
{
    std::string text;
    text.reserve(line.size() + 2);
    if (!gAtLineStart)
        text += '\n';
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof(escape), "\\x%02x", c);
            text += escape;
        } else {
            text += static_cast<char>(c);
        }
    }
    text += '\n';
    append(text.data(), text.size());
    gAtLineStart = true;
}

bool flush_log()
{
    while (gLog >= 0 && gBufferAt < gBuffer.size()) {
        ssize_t n = write(gLog, gBuffer.data() + gBufferAt, gBuffer.size() - gBufferAt);
        if (n > 0) {
            gBufferAt += static_cast<size_t>(n);
            if (gBufferAt < gBuffer.size())
                continue;
            gBuffer.clear();
            gBufferAt = 0;
            if (gFailing) {
                gFailing = false;
                say("the log " + gPath + " is written again");
                if (gLost > 0) {
                    unsigned long long lost = gLost;
                    gLost = 0;
                    log_line("relay: " + std::to_string(lost) + " bytes of the log could not be written and are lost");
                }
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (!gFailing) {
                gFailing = true;
                say("cannot write the log " + gPath + ": " + std::strerror(n < 0 ? errno : EIO) + "; keeping up to " +
                    std::to_string(kKeptWhileFailing) + " bytes of it until it can be written");
            }
            break;
        }
    }
    if (gBufferAt > 0 && gBufferAt == gBuffer.size()) {
        gBuffer.clear();
        gBufferAt = 0;
    }
    return gBufferAt < gBuffer.size();
}

} // namespace relay
