// Dumps hold drive internals: the daemon makes them and their directory readable by owner and
// group only, whatever umask it was started with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon_env.h"

using namespace wuxo_e2e;

namespace {

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
    ~UmaskGuard() { umask(old_); }

private:
    mode_t old_;
};

mode_t mode_of(const std::string &path)
{
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(DumpModes, TheDirectoryIsNotWorldReadableNorAreTheDumps)
{
    SimSystem s;
    s.sim({"create", "nodes=1", "cages=1", "drives=0"});
    s.sim({"drive", "add", "wwn=502000A000000E00", "id=0", "vendor=VSIMDRV", "product=VX1000SAS12G0A01",
           "fw=KB03", "serial=SERE", "primary=0", "secondary=0", "history=64k"});
    UmaskGuard open_umask(0);  // the daemon inherits it: the modes must be its own choice
    auto n0 = s.start(0, {"-C", "0.0001"});
    ASSERT_TRUE(n0->wait_for([&](const std::string &) { return !s.dumps(0).empty(); })) << n0->out();
    EXPECT_EQ(mode_of(s.dump_dir(0)), 0750u);
    for (const std::string &dump : s.dumps(0))
        EXPECT_EQ(mode_of(s.dump_dir(0) + dump), 0640u) << dump;
}

}  // namespace
