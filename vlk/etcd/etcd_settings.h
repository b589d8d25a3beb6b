// Where etcd is: VLK_ETCD (every member's client address) and the key prefix of this system; how
// this process proves itself to it: TLS files and an etcd user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <grpcpp/security/credentials.h>

namespace vlk {

struct EtcdSettings {
    std::vector<std::string> members;  // "host:port", in the order given
    std::string prefix;                // every key of this system starts with it; ends with '/'
};

// A member's address taken apart: the host without brackets, and the port.
struct EtcdMemberAddress {
    std::string host;  // a name, an IPv4 address or an IPv6 address
    int port = 0;
    enum class Scheme { none, http, https } scheme = Scheme::none;  // as written before "://"
};

// How the client reaches the members and who it is to them.
struct EtcdAccess {
    // TLS files (VLK_ETCD_CACERT, VLK_ETCD_CERT, VLK_ETCD_KEY); empty for plain text unless a
    // member is named https://, which is TLS verified against the system's trusted roots.
    std::optional<grpc::SslCredentialsOptions> tls;
    // An etcd user and its password (VLK_ETCD_USER, VLK_ETCD_PASSWORD_FILE). Without one, a
    // cluster with authentication on takes the user from the client certificate's common name.
    std::string user;
    std::string password;
};

// Parses "host:port[,host:port...]", where host is a name, an IPv4 address or an IPv6 address in
// brackets ("[::1]:2379"), each optionally led by http:// or https:// (all members alike); throws
// ConfigError naming the variable on anything else.
std::vector<std::string> parse_etcd_members(const std::string &text);
// One member as parse_etcd_members accepted it; throws ConfigError when it is not one.
EtcdMemberAddress parse_etcd_member(const std::string &member);
// The access settings from the environment, checked against the members: TLS files that are
// missing or unreadable, a user without a password file, or TLS settings with members named
// http:// (plain text would send them nowhere: refused rather than ignored) throw ConfigError
// naming the variable.
EtcdAccess etcd_access_from_environment(const std::vector<std::string> &members);
// Whether the channels to these members are TLS: https:// members, or TLS settings given.
bool etcd_uses_tls(const std::vector<std::string> &members, const EtcdAccess &access);
// The prefix as given, or "/wuxo/<system>/" when empty; always ends with '/'.
std::string etcd_prefix(const std::string &given, const std::string &system_identity);

}  // namespace vlk
