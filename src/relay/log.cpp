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

namespace {

// Bytes for the log: a long run goes straight to the file once what waits before it is written, so that a long
// command is not held once more; the rest, and anything the file does not take, goes to the buffer.
void put(const char *bytes, size_t size)
{
    if (size > (1u << 20) && !gFailing && gLog >= 0 && !flush_log()) {
        while (size > 0) {
            ssize_t n = write(gLog, bytes, size);
            if (n > 0) {
                bytes += n;
                size -= static_cast<size_t>(n);
            } else if (!(n < 0 && errno == EINTR)) {
                break;
            }
        }
    }
    append(bytes, size);
}

} // namespace

void log_line(const std::string &line, const std::string &quoted)
{
    if (!gAtLineStart)
        append("\n", 1);
    gAtLineStart = true;
    for (const std::string *part : {&line, &quoted}) {
        size_t start = 0;
        for (size_t at = 0; at <= part->size(); ++at) {
            unsigned char c = at < part->size() ? static_cast<unsigned char>((*part)[at]) : 0;
            if (at < part->size() && c >= 0x20 && c != 0x7f)
                continue;
            put(part->data() + start, at - start);
            if (at < part->size()) {
                char escape[5];
                std::snprintf(escape, sizeof(escape), "\\x%02x", c);
                append(escape, 4);
            }
            start = at + 1;
        }
    }
    append("\n", 1);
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
    // A buffer that grew for a long line gives its memory back once written.
    if (gBuffer.empty() && gBuffer.capacity() > (4u << 20))
        std::string().swap(gBuffer);
    return gBufferAt < gBuffer.size();
}

} // namespace relay
