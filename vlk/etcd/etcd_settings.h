// Where etcd is: VLK_ETCD (every member's client address) and the key prefix of this system.
#pragma once

#include <string>
#include <vector>

namespace vlk {

struct EtcdSettings {
    std::vector<std::string> members;  // "host:port", in the order given
    std::string prefix;                // every key of this system starts with it; ends with '/'
};

// Parses "host:port[,host:port...]"; throws ConfigError naming the variable on anything else.
std::vector<std::string> parse_etcd_members(const std::string &text);
// The prefix as given, or "/wuxo/<system>/" when empty; always ends with '/'.
std::string etcd_prefix(const std::string &given, const std::string &system_identity);

}  // namespace vlk
