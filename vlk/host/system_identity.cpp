#include "system_identity.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace vlk::host {

const char DEFAULT_SYSTEM_CONF[] = "/etc/wuxo/system.conf";

namespace {
// The longest text each field of the system records holds (with its terminator, or full width).
const std::map<std::string, size_t> TEXT_LIMITS = {{"name", 31}, {"serial", 12}, {"release", 31}, {"build", 31}};
const std::set<std::string> REQUIRED = {"name", "serial", "release"};

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

long long number(const std::string &value, long long max, const std::string &where)
{
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(value.c_str(), &end, 10);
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
    for (int lineno = 1; std::getline(in, line); lineno++) {
        std::string where = origin + ":" + std::to_string(lineno);
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            throw IdentityError(where + ": expected key = value");
        std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
        if (!seen.insert(key).second)
            throw IdentityError(where + ": " + key + " is given twice");
        auto limit = TEXT_LIMITS.find(key);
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
        else if (key == "series")
            id.series = (int)number(value, INT32_MAX, where);
        else
            throw IdentityError(where + ": unknown key '" + key + "' (known: name, serial, id, series, release, build)");
    }
    for (const std::string &k : REQUIRED)
        if (!seen.count(k))
            throw IdentityError(origin + ": " + k + " is missing");
    return id;
}

SystemIdentity read_system_identity(const std::string &path)
{
    std::ifstream f(path);
    if (!f)
        throw IdentityError("cannot read the system identity " + path + ": " + strerror(errno) +
                            " (set VLK_SYSTEM_CONF to use another file)");
    std::ostringstream ss;
    ss << f.rdbuf();
    return parse_system_identity(ss.str(), path);
}

std::string system_conf_path()
{
    const char *v = getenv("VLK_SYSTEM_CONF");
    return v && *v ? v : DEFAULT_SYSTEM_CONF;
}

}  // namespace vlk::host
