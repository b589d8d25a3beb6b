/*
 * Sets up and tears down a simulated system in a temporary directory and starts each node's daemon
 * with that node's environment. The directory is removed at destruction unless the test failed.
 * The other members read what the simulator writes there: dump listings, expected drive histories,
 * command traces and ACL pages.
 */
#include "daemon_env.h"

#include "sim/file_util.h"
#include "sim_fixture.h"

namespace wuxo_e2e {

SimSystem::SimSystem() : dir(wuxo_test::make_temp_dir("wuxo-e2e")) {}

SimSystem::~SimSystem()
{
    // A failing test keeps the directory so its daemon logs can be inspected.
    if (!::testing::Test::HasFailure())
        wuxo_test::remove_tree(dir);
    else
        fprintf(stderr, "simulated system and logs kept at %s\n", dir.c_str());
}

std::map<std::string, std::string> SimSystem::env(int node) const
{
    return {{"VLK_SIM_DIR", dir}, {"VLK_NODE", std::to_string(node)}, {"VLK_ROOT", root(node)}, {"TZ", "UTC"}};
}

std::unique_ptr<Daemon> SimSystem::start(int node, const std::vector<std::string> &args,
                                         const std::map<std::string, std::string> &extra_env)
{
    vlk::sim::make_dirs(root(node) + "/common/tmp");
    vlk::sim::make_dirs(root(node) + "/var/opt/vlk/touchfiles");
    std::vector<std::string> argv = {wuxo_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    // runs counts starts across all nodes, so starting node 0 then node 1 gives node0-run1.log and
    // node1-run2.log, and a restart never overwrites an earlier log.
    std::string out = dir + "/node" + std::to_string(node) + "-run" + std::to_string(++runs) + ".log";
    auto e = env(node);
    // Entries in extra_env replace the base entries with the same key.
    for (const auto &[k, v] : extra_env)
        e[k] = v;
    return std::make_unique<Daemon>(argv, e, out);
}

std::vector<std::string> SimSystem::dumps(int node) const { return wuxo_test::list_dir(dump_dir(node)); }

std::string SimSystem::history(const std::string &wwn) const
{
    std::string path = dir + "/expected-" + wwn;
    // The simulator writes the drive's full history to a file in the directory, and that file is
    // read back.
    sim({"history", wwn, "out=" + path});
    return vlk::sim::read_file(path);
}

std::string SimSystem::trace(const std::string &wwn) const
{
    return vlk::sim::read_file_if_exists(dir + "/drives/" + wwn + "/trace");
}

std::string SimSystem::acl_page(const std::string &wwn) const
{
    return vlk::sim::read_file_if_exists(dir + "/drives/" + wwn + "/acl_page.bin");
}

}  // namespace wuxo_e2e
