/*
 * Parses the etcd-setup-auth command line into a vlk::SystemAccess, checks that it names one
 * system or prefix and a user, builds an etcd client from the VLK_ETCD setting, and hands the
 * access description to vlk::set_up_system_access, printing each line that call returns. Refusals
 * of the command line and of the etcd setting both come out as std::invalid_argument, so the
 * caller can tell them from errors raised while etcd is being changed.
 */
#include "etcd_setup_auth.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "etcd/etcd_client.h"
#include "etcd/etcd_settings.h"
#include "etcd/system_access.h"
#include "platform.h"

namespace wuxoctl {

const char ETCD_SETUP_AUTH_SYNOPSIS[] =
    "etcd-setup-auth --system SERIAL|--prefix PREFIX --user USER [--password-file FILE] [--enable-auth]";
const char ETCD_SETUP_AUTH_HELP[] =
    "as etcd's root user (VLK_ETCD_CERT with common name root, or VLK_ETCD_USER=root): make a role that "
    "may read and write one system's keys (/wuxo/SERIAL/, or PREFIX) and nothing else, and USER for its "
    "nodes with that role; USER signs in by a client certificate with that common name, or by the "
    "password in FILE; --enable-auth also turns etcd's authentication on (making a root user without "
    "a password when there is none); prints each step";

namespace {
// Returns the word after args[*i] and moves *i onto it, so the caller's loop goes on with the next
// option; an option given last, with no word after it, is refused instead of reading past the
// vector.
std::string value_after(const std::vector<std::string> &args, size_t *i)
{
    if (*i + 1 >= args.size())
        throw std::invalid_argument(args[*i] + " needs a value");
    return args[++*i];
}

// Only the first line counts, so anything after it is ignored; an unreadable file or an empty
// first line is refused before etcd is contacted.
std::string read_password(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::invalid_argument("cannot read " + path);
    std::string line;
    std::getline(in, line);
    if (line.empty())
        throw std::invalid_argument(path + " holds no password on its first line");
    return line;
}
}  // namespace

int etcd_setup_auth(const std::vector<std::string> &args)
{
    vlk::SystemAccess access;
    std::string system;
    // Options may come in any order; a repeated option overwrites the earlier value, and each
    // --password-file given is read.
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--system")
            system = value_after(args, &i);
        else if (args[i] == "--prefix")
            access.prefix = value_after(args, &i);
        else if (args[i] == "--user")
            access.user = value_after(args, &i);
        else if (args[i] == "--password-file")
            access.password = read_password(value_after(args, &i));
        else if (args[i] == "--enable-auth")
            access.enable_auth = true;
        else
            throw std::invalid_argument("unknown argument " + args[i]);
    }
    // The comparison is true both when neither option is given and when both are, so exactly one
    // of them must be present.
    if (system.empty() == access.prefix.empty())
        throw std::invalid_argument("give --system or --prefix");
    if (access.user.empty())
        throw std::invalid_argument("give --user");
    // vlk::etcd_prefix gets both values, one of them empty, and its result replaces the prefix
    // given on the command line.
    access.prefix = vlk::etcd_prefix(access.prefix, system);
    // An empty VLK_ETCD is treated the same as an unset one.
    const char *etcd = getenv("VLK_ETCD");
    if (!etcd || !*etcd)
        throw std::invalid_argument("VLK_ETCD is not set");
    std::shared_ptr<vlk::EtcdClient> client;
    // A bad member list or client setting is reported as an argument error, not as etcd refusing.
    try {
        client = vlk::etcd_client_for(vlk::parse_etcd_members(etcd));
    } catch (const vlk::ConfigError &e) {
        throw std::invalid_argument(e.what());  // a setting to mend, as the daemon says at its start
    }
    // The steps are printed only after set_up_system_access has returned all of them; when it
    // throws, nothing is printed.
    for (const std::string &line : vlk::set_up_system_access(*client, access))
        printf("%s\n", line.c_str());
    return 0;
}

}  // namespace wuxoctl
