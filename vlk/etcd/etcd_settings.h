// Where etcd is: VLK_ETCD (every member's client address) and the key prefix of this system.
#pragma once

#include <string>
#include <vector>

namespace vlk {

struct EtcdSettings {
    std::vector<std::string> members;  // "host:port", in the order given
    std::string prefix;                // every key of this system starts with it; ends with '/'
};

// A member's address taken apart: the host without brackets, and the port.
struct EtcdMemberAddress {
    std::string host;  // a name, an IPv4 address or an IPv6 address
    int port = 0;
};

// Parses "host:port[,host:port...]", where host is a name, an IPv4 address or an IPv6 address in
// brackets ("[::1]:2379"); throws ConfigError naming the variable on anything else.
std::vector<std::string> parse_etcd_members(const std::string &text);
// One member as parse_etcd_members accepted it; throws ConfigError when it is not one.
EtcdMemberAddress parse_etcd_member(const std::string &member);
// The prefix as given, or "/wuxo/<system>/" when empty; always ends with '/'.
std::string etcd_prefix(const std::string &given, const std::string &system_identity);

}  // namespace vlk
