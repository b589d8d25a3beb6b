#include "etcd_settings.h"

#include <cstdlib>

#include "../platform.h"

namespace vlk {

std::vector<std::string> parse_etcd_members(const std::string &text)
{
    std::vector<std::string> members;
    auto bad = [&](const std::string &why) {
        return ConfigError("VLK_ETCD=" + text + " is not a list of host:port (" + why + ")");
    };
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string m = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t colon = m.rfind(':');
        if (m.empty() || colon == std::string::npos || colon == 0)
            throw bad("\"" + m + "\" has no host:port");
        std::string port = m.substr(colon + 1);
        char *end = nullptr;
        long n = port.empty() ? 0 : strtol(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || n < 1 || n > 65535 || !isdigit((unsigned char)port[0]))
            throw bad("\"" + port + "\" is not a port");
        members.push_back(m);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return members;
}

std::string etcd_prefix(const std::string &given, const std::string &system_identity)
{
    std::string p = given.empty() ? "/wuxo/" + system_identity + "/" : given;
    if (p.back() != '/')
        p += '/';
    return p;
}

}  // namespace vlk
