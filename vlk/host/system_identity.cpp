/*
 * Reads the node's identity file into a SystemIdentity. read_system_identity opens the file
 * without blocking, accepts only a regular file and reads it in 4096-byte pieces up to the size
 * cap. It hands the text to parse_system_identity, which checks each "key = value" line in turn
 * and throws IdentityError naming the file and line at the first problem. system_conf_path chooses
 * which file to read.
 */
#include "system_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace vlk::host {

const char DEFAULT_SYSTEM_CONF[] = "/etc/wuxo/system.conf";
const size_t MAX_SYSTEM_CONF_SIZE = 64 * 1024;

namespace {
// The longest text each field of the system records holds (with its terminator, or full width).
const std::map<std::string, size_t> TEXT_LIMITS = {{"name", 31}, {"serial", 12}, {"release", 31}, {"build", 31}};
// Every accepted key. TEXT_LIMITS covers only the text keys; the two numeric keys are bounded by
// number().
const std::set<std::string> KEYS = {"name", "serial", "id", "series", "release", "build"};
const std::set<std::string> REQUIRED = {"name", "serial", "release"};

std::string trim(const std::string &s)
{
    // Strips spaces, tabs and carriage returns, so CRLF files parse the same. An all-blank line
    // becomes empty.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Printable ASCII only: the values go into drive log pages, whose fields are tab-separated, and into
// file names and log lines.
void check_printable(const std::string &key, const std::string &value, const std::string &where)
{
    // unsigned char keeps bytes above 0x7F at 128 to 255 rather than negative. A tab is reported
    // as "0x09".
    for (unsigned char c : value)
        if (c < 0x20 || c > 0x7E) {
            char hex[8];
            snprintf(hex, sizeof(hex), "0x%02X", c);
            throw IdentityError(where + ": " + key + " holds the byte " + hex +
                                "; only printable ASCII characters are allowed");
        }
}

[[noreturn]] void unreadable(const std::string &path, const std::string &reason)
{
    throw IdentityError("cannot read the system identity " + path + ": " + reason +
                        " (set VLK_SYSTEM_CONF to use another file)");
}

const char *kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a special file";
}

// Closes the descriptor on every way out of read_system_identity, including the throws from
// unreadable.
struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
};

long long number(const std::string &value, long long max, const std::string &where)
{
    // errno is cleared so that an ERANGE overflow from strtoll can be told from a leftover value.
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(value.c_str(), &end, 10);
    // "12" passes, while "12a", "-1", "" and a value above max are refused.
    if (value.empty() || errno != 0 || *end != '\0' || n < 0 || n > max)
        throw IdentityError(where + ": '" + value + "' is not a number from 0 to " + std::to_string(max));
    return n;
}
}  // namespace

SystemIdentity parse_system_identity(const std::string &text, const std::string &origin)
{
    SystemIdentity id;
    std::set<std::string> seen;
    std::istringstream in(text);
    std::string line;
    // Line numbers count every line, blank and comment lines included, so errors match the file's
    // own numbering.
    for (int lineno = 1; std::getline(in, line); lineno++) {
        std::string where = origin + ":" + std::to_string(lineno);
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            throw IdentityError(where + ": expected key = value");
        // Only the first '=' splits the line: "name = a=b" gives the value "a=b".
        std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
        // The key is checked first, so the duplicate and unknown-key messages below never print
        // unprintable bytes.
        check_printable("the key", key, where);
        // Duplicates are caught before validity, so a repeated unknown key is reported as given
        // twice.
        if (!seen.insert(key).second)
            throw IdentityError(where + ": " + key + " is given twice");
        if (!KEYS.count(key))
            throw IdentityError(where + ": unknown key '" + key + "' (known: name, serial, id, series, release, build)");
        if (value.empty())
            throw IdentityError(where + ": " + key + " is empty");
        check_printable(key, value, where);
        auto limit = TEXT_LIMITS.find(key);
        // Only printable ASCII reaches this check, so the limit counts characters: a 13-character
        // serial is refused.
        if (limit != TEXT_LIMITS.end() && value.size() > limit->second)
            throw IdentityError(where + ": " + key + " is longer than " + std::to_string(limit->second) +
                                " characters");
        if (key == "name")
            id.name = value;
        else if (key == "serial")
            id.serial = value;
        else if (key == "release")
            id.release = value;
        else if (key == "build")
            id.build = value;
        else if (key == "id")
            id.id = (uint32_t)number(value, UINT32_MAX, where);
        else
            id.series = (int)number(value, INT32_MAX, where);
    }
    // Required keys are checked after the whole text, so this error names the file but no line.
    for (const std::string &k : REQUIRED)
        if (!seen.count(k))
            throw IdentityError(origin + ": " + k + " is missing");
    return id;
}

SystemIdentity read_system_identity(const std::string &path)
{
    // Non-blocking, so that a FIFO without a writer is refused rather than waited on; nothing but a
    // regular file is read, and no more of it than the cap, so a device cannot fill the memory.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        unreadable(path, strerror(errno));
    FdCloser closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        unreadable(path, strerror(errno));
    // fstat on the open descriptor checks the very file that is then read.
    if (!S_ISREG(st.st_mode))
        unreadable(path, std::string(kind_of(st.st_mode)) + ", not a regular file");
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        // An interrupted read is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            unreadable(path, strerror(errno));
        if (n == 0)
            break;
        text.append(buf, (size_t)n);
        // The cap is checked after each append, so a larger file is refused once the text exceeds
        // 64 KiB, after at most one more 4096-byte piece.
        if (text.size() > MAX_SYSTEM_CONF_SIZE)
            unreadable(path, "larger than " + std::to_string(MAX_SYSTEM_CONF_SIZE) + " bytes");
    }
    return parse_system_identity(text, path);
}

std::string system_conf_path()
{
    const char *v = getenv("VLK_SYSTEM_CONF");
    // An empty VLK_SYSTEM_CONF counts as unset.
    return v && *v ? v : DEFAULT_SYSTEM_CONF;
}

}  // namespace vlk::host
