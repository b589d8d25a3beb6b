// A simulated system for end-to-end runs, and the daemons of its nodes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace wuxo_e2e {

class SimSystem {
public:
    SimSystem();
    ~SimSystem();
    std::string dir;
    // Each node has its own dump directory under its own root, as controller nodes do.
    std::string root(int node) const { return dir + "/node" + std::to_string(node); }
    std::string dump_dir(int node) const { return root(node) + "/common/tmp/wuxo/"; }
    std::map<std::string, std::string> env(int node) const;
    std::unique_ptr<Daemon> start(int node, const std::vector<std::string> &args,
                                  const std::map<std::string, std::string> &extra_env = {});
    std::string sim(const std::vector<std::string> &args) const { return wuxo_e2e::sim(dir, args); }
    std::vector<std::string> dumps(int node) const;
    std::string history(const std::string &wwn) const;
    std::string trace(const std::string &wwn) const;
    std::string acl_page(const std::string &wwn) const;
    int runs = 0;
};

}  // namespace wuxo_e2e
