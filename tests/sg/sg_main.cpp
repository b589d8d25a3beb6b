// The test binary runs itself again under umockdev's preload, so the testbed it makes is the /sys
// and /dev it and its children see. Test discovery goes through the same path. Without the
// preload library it runs as it is and every test fails in its fixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fake_node.h"

int main(int argc, char **argv)
{
    const char *marker = "WUXO_SG_UNDER_PRELOAD";
    if (!getenv(marker) && !wuxo_sg::umockdev_preload().empty()) {
        setenv(marker, "1", 1);
        setenv("LD_PRELOAD", wuxo_sg::preload_for(true).c_str(), 1);
        execv("/proc/self/exe", argv);
        perror("re-executing under the umockdev preload");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
