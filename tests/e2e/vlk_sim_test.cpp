// The control tool: a system described, changed and inspected from a shell alone.
#include <gtest/gtest.h>

#include "process.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

using namespace wuxo_e2e;

namespace {

// Each test gets its own fresh directory, removed afterwards; tool() runs vlk-sim with `-d`
// pointing at it.
class VlkSimTool : public ::testing::Test {
protected:
    std::string dir = wuxo_test::make_temp_dir("wuxo-tool");
    void TearDown() override { wuxo_test::remove_tree(dir); }
    Result tool(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {})
    {
        std::vector<std::string> argv = {vlk_sim_bin(), "-d", dir};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, env);
    }
};

TEST_F(VlkSimTool, BadInputIsExplainedAndChangesNothing)
{
    // drives=4 creates drives from 502000A001000001 upwards, so ...0001 exists and ...00FF does
    // not.
    ASSERT_EQ(tool({"create", "drives=4"}).status, 0);
    std::string before = vlk::sim::read_file(dir + "/system.conf");
    // Each case gives the arguments, the expected exit status and a part of the expected error
    // text; usage errors such as a missing required argument or an unknown command exit with 2,
    // while rejected values and failed lookups exit with 1.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"create"}, 1, "exists already"},
        {{"create", "nodes=0", "force=1"}, 2, "nodes must be 1 to 8"},
        {{"drive", "set", "502000A001000001", "state=1", "bogus=2"}, 1, "drive: unknown field \"bogus\""},
        {{"drive", "set", "502000A0010000FF", "state=0"}, 1, "no drive 502000A0010000FF"},
        {{"drive", "set", "XYZ", "state=0"}, 1, "is not 1 to 16 hexadecimal digits"},
        {{"drive", "add", "id=9"}, 2, "wwn=W is required"},
        {{"system", "master=many"}, 1, "master: \"many\" is not a number"},
        {{"fault", "add", "op=docdb:read", "sense=5/24"}, 1, "sense: \"5/24\" is not KK/AA/QQ"},
        {{"event", "state"}, 2, "a state change needs wwn=W"},
        {{"event-raw", "0g"}, 2, "is not hexadecimal bytes"},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
    };
    for (const Case &c : cases) {
        Result r = tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // No refused command may have changed the description, not even the second `create`, which is
    // refused without force=1.
    EXPECT_EQ(vlk::sim::read_file(dir + "/system.conf"), before);
    // With an empty faults file, the listing is just its header line.
    EXPECT_EQ(tool({"fault", "list"}).out, "# fault op=... see docs/simulated-system.md\n");
    // With no `-d` and VLK_SIM_DIR set to empty, the tool has no directory and exits with 2.
    Result nodir = run({vlk_sim_bin(), "list"}, {{"VLK_SIM_DIR", ""}});
    EXPECT_EQ(nodir.status, 2);
    EXPECT_NE(nodir.err.find("give -d DIR or set VLK_SIM_DIR"), std::string::npos);
}

TEST_F(VlkSimTool, EventsQueueAndAreConsumedWithAcknowledgement)
{
    ASSERT_EQ(tool({"create", "drives=2"}).status, 0);
    ASSERT_EQ(tool({"event", "drive_fw", "wwn=502000A001000001"}).status, 0);
    EXPECT_NE(tool({"events"}).out.find("type=568 total_len=56 wwn=502000A001000001"), std::string::npos);
    // With ack=0 the event is shown but stays queued; the next consumer gets the same event and
    // acknowledges it, and a third finds the queue empty.
    Result first = tool({"consume", "ack=0"});
    EXPECT_EQ(first.out, "type=568 total_len=56 wwn=502000A001000001 (left queued)\n");
    Result again = tool({"consume"});  // a new consumer is given the unacknowledged event again
    EXPECT_EQ(again.out, "type=568 total_len=56 wwn=502000A001000001 (acknowledged)\n");
    EXPECT_EQ(tool({"consume"}).out, "no event\n");
}

TEST_F(VlkSimTool, DrivesAndRecordsThroughThePlatformCalls)
{
    ASSERT_EQ(tool({"create", "drives=2"}).status, 0);
    // history=300k means 300 * 1024 = 307200 bytes, the size read-history reports.
    ASSERT_EQ(tool({"drive", "set", "502000A001000001", "history=300k"}).status, 0);
    Result read = tool({"read-history", "502000A001000001", "out=" + dir + "/h"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "307200 bytes\n");
    // The bytes read through the platform call must equal the history the tool generates for that
    // drive.
    ASSERT_EQ(tool({"history", "502000A001000001", "out=" + dir + "/expected"}).status, 0);
    EXPECT_EQ(vlk::sim::read_file(dir + "/h"), vlk::sim::read_file(dir + "/expected"));

    // With path=0 the drive has no primary path, so the read fails with status 1.
    ASSERT_EQ(tool({"drive", "set", "502000A001000001", "path=0"}).status, 0);
    Result nopath = tool({"read-history", "502000A001000001", "out=" + dir + "/h2"});
    EXPECT_EQ(nopath.status, 1);
    EXPECT_NE(nopath.err.find("no primary path"), std::string::npos);

    // A record for a WWN that is not among the created drives: the repository is kept apart from
    // the drive list.
    ASSERT_EQ(tool({"repo", "set", "502000A001000011", "node0=1", "time0=1700000000"}).status, 0);
    EXPECT_EQ(tool({"repo", "get", "502000A001000011"}).out,
              "502000A001000011 node0=1 time0=1700000000 (2023-11-14_22:13:20_UTC) node1=0 time1=0\n");
    // Without a WWN, `repo` lists every record, here only the one set above.
    EXPECT_EQ(tool({"repo"}).out,
              "502000A001000011 node0=1 time0=1700000000 (2023-11-14_22:13:20_UTC) node1=0 time1=0\n");
    EXPECT_EQ(tool({"showpd", "wwn=502000A001000011"}).out.substr(0, 8), "1 drives");
}

TEST_F(VlkSimTool, EveryCommandExplainsItselfWithHelp)
{
    Result all = tool({"help"});
    ASSERT_EQ(all.status, 0);
    for (const char *cmd : {"create", "show", "list", "system", "startup", "cage", "drive", "fault", "event",
                            "event-raw", "events", "consume", "trace", "acl", "history", "showpd", "read-history",
                            "stamp", "mastership", "repo"}) {
        Result r = tool({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << cmd;
        // rfind with position 0 tests for a prefix: the help must start with the usage line and
        // then an indented line naming the command.
        EXPECT_EQ(r.out.rfind(std::string("usage: vlk-sim [-d DIR] ") + cmd + " ...\n  " + cmd, 0), 0u) << r.out;
        // each command's lines are the ones the whole help lists
        EXPECT_NE(all.out.find(r.out.substr(r.out.find('\n') + 1)), std::string::npos) << cmd;
    }
}

TEST_F(VlkSimTool, MastershipAndSettingsThroughThePlatform)
{
    ASSERT_EQ(tool({"create", "drives=1"}).status, 0);
    // VLK_NODE selects which node the tool acts as; a new system has node 0 as master.
    EXPECT_EQ(tool({"mastership"}, {{"VLK_NODE", "1"}}).out, "master: node 0\nthis node: 1 (not master)\n");
    ASSERT_EQ(tool({"system", "master=1"}).status, 0);
    EXPECT_EQ(tool({"mastership"}, {{"VLK_NODE", "1"}}).out, "master: node 1\nthis node: 1 (master)\n");

    // A VLK_NODE that is not a number, or an unknown VLK_REPOSITORY, is a usage error and exits
    // with 2.
    Result badnode = tool({"mastership"}, {{"VLK_NODE", "abc"}});
    EXPECT_EQ(badnode.status, 2);
    EXPECT_NE(badnode.err.find("VLK_NODE=abc is not a node number"), std::string::npos) << badnode.err;
    Result badrepo = tool({"repo"}, {{"VLK_REPOSITORY", "nosuch"}});
    EXPECT_EQ(badrepo.status, 2);
    EXPECT_NE(badrepo.err.find("VLK_REPOSITORY=nosuch is not a known back end"), std::string::npos) << badrepo.err;
}

}  // namespace
