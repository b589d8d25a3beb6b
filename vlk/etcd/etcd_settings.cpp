#include "etcd_settings.h"

#include <cctype>
#include <cstdlib>

#include "../platform.h"

namespace vlk {

namespace {
// Why `m` is not host:port; empty when it is one (then *out holds it).
std::string member_fault(const std::string &m, EtcdMemberAddress *out)
{
    size_t colon = m.rfind(':');
    if (m.empty() || colon == std::string::npos || colon == 0)
        return "\"" + m + "\" has no host:port";
    std::string host = m.substr(0, colon), port = m.substr(colon + 1);
    if (host.front() == '[') {
        // An IPv6 address: its colons are inside the brackets, the port's is after them.
        if (host.size() < 3 || host.back() != ']')
            return "\"" + m + "\" has no [IPv6 address]:port";
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return "\"" + m + "\": an IPv6 address goes in brackets, as [::1]:2379";
    }
    char *end = nullptr;
    long n = port.empty() ? 0 : strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || n < 1 || n > 65535 || !isdigit((unsigned char)port[0]))
        return "\"" + port + "\" is not a port";
    out->host = host;
    out->port = (int)n;
    return "";
}
}  // namespace

std::vector<std::string> parse_etcd_members(const std::string &text)
{
    std::vector<std::string> members;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string m = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        EtcdMemberAddress address;
        std::string why = member_fault(m, &address);
        if (!why.empty())
            throw ConfigError("VLK_ETCD=" + text + " is not a list of host:port (" + why + ")");
        members.push_back(m);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return members;
}

EtcdMemberAddress parse_etcd_member(const std::string &member)
{
    EtcdMemberAddress address;
    std::string why = member_fault(member, &address);
    if (!why.empty())
        throw ConfigError("etcd member " + why);
    return address;
}

std::string etcd_prefix(const std::string &given, const std::string &system_identity)
{
    std::string p = given.empty() ? "/wuxo/" + system_identity + "/" : given;
    if (p.back() != '/')
        p += '/';
    return p;
}

}  // namespace vlk
