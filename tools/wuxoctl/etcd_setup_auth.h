// wuxoctl etcd-setup-auth: one system's role and user on a shared etcd, and authentication on.
#pragma once

#include <string>
#include <vector>

namespace wuxoctl {

extern const char ETCD_SETUP_AUTH_SYNOPSIS[];
extern const char ETCD_SETUP_AUTH_HELP[];
// Throws std::invalid_argument on a refused command line, std::runtime_error when etcd refuses.
int etcd_setup_auth(const std::vector<std::string> &args);

}  // namespace wuxoctl
