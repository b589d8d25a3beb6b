/*
 * Turns the VLK_ETCD settings into checked values. member_fault splits one member into scheme,
 * host and port, and both parse_etcd_members and parse_etcd_member use it. The environment's TLS
 * files, user and password file are then read and checked against the members' scheme. Every bad
 * setting throws ConfigError naming the variable rather than reaching the client.
 */
#include "etcd_settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../platform.h"
#include "tls_settings.h"

namespace vlk {

namespace {
// Why `m` is not host:port; empty when it is one (then *out holds it).
std::string member_fault(std::string m, EtcdMemberAddress *out)
{
    out->scheme = EtcdMemberAddress::Scheme::none;
    for (auto [name, scheme] : {std::pair{"http://", EtcdMemberAddress::Scheme::http},
                                std::pair{"https://", EtcdMemberAddress::Scheme::https}}) {
        if (m.compare(0, strlen(name), name) == 0) {
            m = m.substr(strlen(name));
            out->scheme = scheme;
        }
    }
    if (m.find("://") != std::string::npos)
        return "\"" + m + "\" is neither http:// nor https://";
    // The last colon splits off the port, so a bracketed IPv6 host keeps its own colons:
    // "[::1]:2379" gives host "[::1]" and port "2379".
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
    // strtol alone would take a leading sign or space ("+80", " 80"), so the first character must
    // be a digit. end must reach the string's end, so "80x" fails.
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
    // The <= lets a trailing comma give an empty last member, which member_fault rejects, just as
    // it rejects an empty text.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string m = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        EtcdMemberAddress address;
        std::string why = member_fault(m, &address);
        if (!why.empty())
            throw ConfigError("VLK_ETCD=" + text + " is not a list of host:port (" + why + ")");
        // Each member is compared with the first, so all share one scheme. etcd_uses_tls and
        // etcd_access_from_environment rely on this and check only the first member.
        if (!members.empty() && parse_etcd_member(members.front()).scheme != address.scheme)
            throw ConfigError("VLK_ETCD=" + text + " mixes members with and without http:// or https://");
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

namespace {
std::string env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

// The password in the file, without the line end an editor leaves.
std::string read_password(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError("VLK_ETCD_PASSWORD_FILE=" + path + ": cannot read it (" + strerror(errno) + ")");
    std::ostringstream text;
    text << in.rdbuf();
    std::string password = text.str();
    // Strips every trailing CR and LF, so "secret\r\n" gives "secret"; a file of line ends alone
    // then counts as empty.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    if (password.empty())
        throw ConfigError("VLK_ETCD_PASSWORD_FILE=" + path + ": the file is empty");
    return password;
}
}  // namespace

EtcdAccess etcd_access_from_environment(const std::vector<std::string> &members)
{
    EtcdAccess access;
    TlsFiles files = tls_files_from_environment("VLK_ETCD");
    if (files.any() && !members.empty() && parse_etcd_member(members.front()).scheme == EtcdMemberAddress::Scheme::http)
        throw ConfigError("VLK_ETCD names its members http:// (plain text) while " +
                          std::string(!files.cert.empty() ? "VLK_ETCD_CERT" : !files.key.empty() ? "VLK_ETCD_KEY" : "VLK_ETCD_CACERT") +
                          " is set: name them https://, or leave the scheme out");
    access.tls = read_tls_files(files, "VLK_ETCD");
    access.user = env("VLK_ETCD_USER");
    std::string password_file = env("VLK_ETCD_PASSWORD_FILE");
    // Both or neither: a user needs its password file, and a password file needs its user.
    if (access.user.empty() != password_file.empty())
        throw ConfigError(access.user.empty() ? "VLK_ETCD_PASSWORD_FILE is set without VLK_ETCD_USER"
                                              : "VLK_ETCD_USER is set without VLK_ETCD_PASSWORD_FILE");
    if (!password_file.empty())
        access.password = read_password(password_file);
    return access;
}

bool etcd_uses_tls(const std::vector<std::string> &members, const EtcdAccess &access)
{
    return access.tls || (!members.empty() && parse_etcd_member(members.front()).scheme == EtcdMemberAddress::Scheme::https);
}

std::string etcd_prefix(const std::string &given, const std::string &system_identity)
{
    std::string p = given.empty() ? "/wuxo/" + system_identity + "/" : given;
    // A given "a/b" becomes "a/b/". p is never empty here, since the default is used when given is
    // empty.
    if (p.back() != '/')
        p += '/';
    return p;
}

}  // namespace vlk
