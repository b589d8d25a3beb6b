// The composition root: pieces chosen from the environment, bad settings refused, and the fault
// wrapper working on a piece that is not the simulated system's.
#include <gtest/gtest.h>

#include <map>

#include <cstdlib>
#include <optional>

#include "env_guard.h"
#include "faults/faulty_pieces.h"
#include "memory_engine.h"
#include "platform.h"
#include "sim_fixture.h"
#include "vlk_pr.h"

using namespace wuxo_test;

namespace {

// One refused setting: the variable to set, its value, and a piece of text that the ConfigError
// message must contain somewhere, not the whole message.
struct BadSetting {
    const char *variable;
    const char *value;
    const char *message;
};

TEST(PlatformConfigTest, UnknownOrMalformedSettingsAreRefusedWithTheirName)
{
    // The node cases show that a value is refused with a sign, above 255, or with any stray
    // character before or after the digits. The etcd cases cover an empty member after a comma,
    // port 0, a non-numeric port, an empty host and IPv6 without closed brackets. The rest are
    // back ends that are unknown or that need VLK_ETCD when given alone.
    const BadSetting cases[] = {
        {"VLK_NODE", "abc", "VLK_NODE=abc is not a node number"},
        {"VLK_NODE", "-1", "VLK_NODE=-1 is not a node number"},
        {"VLK_NODE", "256", "VLK_NODE=256 is not a node number"},
        {"VLK_NODE", "1x", "VLK_NODE=1x is not a node number"},
        {"VLK_NODE", " 1", "VLK_NODE= 1 is not a node number"},
        {"VLK_REPOSITORY", "mysql", "VLK_REPOSITORY=mysql is not a known back end (known: sqlite, etcd)"},
        {"VLK_REPOSITORY", "etcd", "VLK_REPOSITORY=etcd needs VLK_ETCD"},
        {"VLK_ETCD", "localhost", "VLK_ETCD=localhost is not a list of host:port"},
        {"VLK_ETCD", "h:2379,", "VLK_ETCD=h:2379, is not a list of host:port"},
        {"VLK_ETCD", "h:0", "VLK_ETCD=h:0 is not a list of host:port"},
        {"VLK_ETCD", "h:2379,:2380", "VLK_ETCD=h:2379,:2380 is not a list of host:port"},
        {"VLK_ETCD", "h:23x", "VLK_ETCD=h:23x is not a list of host:port"},
        {"VLK_ETCD", "::1:2379", "an IPv6 address goes in brackets, as [::1]:2379"},
        {"VLK_ETCD", "[::1]", "VLK_ETCD=[::1] is not a list of host:port"},
        {"VLK_ETCD", "[::1:2379", "VLK_ETCD=[::1:2379 is not a list of host:port"},
        {"VLK_DRIVES", "scsi", "VLK_DRIVES=scsi is not a known back end (known: sim, sg)"},
        {"VLK_SYSTEM", "real", "VLK_SYSTEM=real is not a known back end"},
        {"VLK_EVENTS", "kafka", "VLK_EVENTS=kafka is not a known back end"},
        {"VLK_MASTERSHIP", "raft", "VLK_MASTERSHIP=raft is not a known back end"},
        {"VLK_EVENTS", "etcd", "VLK_EVENTS=etcd and VLK_MASTERSHIP=etcd go together and need VLK_ETCD"},
        {"VLK_MASTERSHIP", "etcd", "VLK_EVENTS=etcd and VLK_MASTERSHIP=etcd go together and need VLK_ETCD"},
        {"VLK_RELAY", "node7", "VLK_RELAY=node7 is not host:port"},
        {"VLK_RELAY", "node7:", "VLK_RELAY=node7: is not host:port"},
        {"VLK_RELAY", "node7:70000", "VLK_RELAY=node7:70000 is not host:port"},
        {"VLK_RELAY", ":7000", "VLK_RELAY=:7000 is not host:port"},
    };
    // The EnvGuard is declared inside the loop, so each case gets its own, and whatever it undoes
    // when it leaves scope is undone before the next case runs.
    for (const BadSetting &c : cases) {
        EnvGuard env;
        env.set(c.variable, c.value);
        try {
            vlk::config_from_environment();
            // This line is reached only when config_from_environment returned. ADD_FAILURE records
            // the failure and carries on, so the remaining cases still run.
            ADD_FAILURE() << c.variable << "=" << c.value << " was accepted";
        } catch (const vlk::ConfigError &e) {
            // The check only looks for the text inside the message, so context printed around the
            // listed message does not fail the case.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A Linux node on etcd serves its drives over the relay with the cluster's TLS files: a part of
// them would leave the relay in plain text beside a TLS etcd, so it is refused, not taken.
TEST(PlatformConfigTest, RelayTakesTheClusterTlsFilesWholeOrNotAtAll)
{
    EnvGuard env;
    env.set("VLK_DRIVES", "sg");
    env.set("VLK_ETCD", "127.0.0.1:2379");
    // The CA certificate is set while VLK_ETCD_CERT and VLK_ETCD_KEY are not, which is the
    // incomplete set that the expected message names.
    env.set("VLK_ETCD_CACERT", "/etc/hostname");
    try {
        vlk::config_from_environment();
        ADD_FAILURE() << "a CA certificate alone was accepted for the relay";
    } catch (const vlk::ConfigError &e) {
        EXPECT_NE(std::string(e.what()).find("needs VLK_ETCD_CACERT, VLK_ETCD_CERT and VLK_ETCD_KEY together"),
                  std::string::npos)
            << e.what();
    }
}

TEST(PlatformConfigTest, DefaultsAreTheEmbeddedPieces)
{
    EnvGuard env;
    env.set("VLK_SIM_DIR", "/tmp/some-system");
    env.set("VLK_NODE", "3");
    // Each back end, VLK_PR_DB and VLK_FAULTS_DIR are set to the empty string, and the test
    // expects that to mean "not chosen", so the defaults show.
    for (const char *v : {"VLK_SYSTEM", "VLK_DRIVES", "VLK_REPOSITORY", "VLK_EVENTS", "VLK_MASTERSHIP", "VLK_PR_DB",
                          "VLK_FAULTS_DIR"})
        env.set(v, "");
    vlk::PlatformConfig c = vlk::config_from_environment();
    EXPECT_EQ(c.node, 3);
    EXPECT_EQ(c.system, "sim");
    EXPECT_EQ(c.drives, "sim");
    EXPECT_EQ(c.repository, "sqlite");
    EXPECT_EQ(c.events, "sim");
    EXPECT_EQ(c.mastership, "sim");
    // With VLK_PR_DB empty, the repository path comes from VLK_SIM_DIR: "/tmp/some-system" plus
    // "/repository.sqlite".
    EXPECT_EQ(c.repository_path, "/tmp/some-system/repository.sqlite");
    EXPECT_EQ(c.faults_dir, "/tmp/some-system");
}

TEST(PlatformConfigTest, EtcdCarriesTheRepositoryTheQueueAndMastership)
{
    EnvGuard env;
    for (const char *v : {"VLK_REPOSITORY", "VLK_EVENTS", "VLK_MASTERSHIP"})
        env.set(v, "");
    // The member list mixes IPv4, bracketed IPv6 and a host name. The expected etcd_members keeps
    // them in the given order, split at the commas, with the brackets kept.
    env.set("VLK_ETCD", "127.0.0.1:2379,[fd00::2]:22379,etcd-3.example:2379");
    vlk::PlatformConfig c = vlk::config_from_environment();
    EXPECT_EQ(c.repository, "etcd");
    EXPECT_EQ(c.events, "etcd");
    EXPECT_EQ(c.mastership, "etcd");
    EXPECT_EQ(c.etcd_members, (std::vector<std::string>{"127.0.0.1:2379", "[fd00::2]:22379", "etcd-3.example:2379"}));
}

// A configuration whose pieces need a directory that is not given names the setting, with what needs it.
TEST(PlatformConfigTest, MissingSettingsAreNamed)
{
    struct Case {
        std::map<std::string, std::string> env;
        // The message is compared whole with EXPECT_EQ, so any change to its wording must be made
        // here too.
        std::string message;  // empty: complete
    } cases[] = {
        {{}, "VLK_SIM_DIR is not set: the simulated system, its drives, the event queue, mastership and the SQLite "
             "repository (or VLK_PR_DB) need its directory; on a node with its own drives set VLK_DRIVES=sg (see wuxo(8))"},
        {{{"VLK_DRIVES", "sg"}},
         "VLK_SIM_DIR is not set: the event queue and the SQLite repository (or VLK_PR_DB) need its directory; or "
         "VLK_ETCD (see wuxo(8))"},
        {{{"VLK_DRIVES", "sg"}, {"VLK_PR_DB", "/var/lib/wuxo/repository.sqlite"}},
         "VLK_SIM_DIR is not set: the event queue needs its directory; or VLK_ETCD (see wuxo(8))"},
        {{{"VLK_DRIVES", "sg"}, {"VLK_ETCD", "127.0.0.1:2379"}}, ""},
        {{{"VLK_SIM_DIR", "/var/lib/wuxo"}}, ""},
    };
    for (const Case &c : cases) {
        EnvGuard env;
        // All the settings that require_settings looks at are emptied first, VLK_ETCD among them,
        // so only the case's own map decides the outcome.
        for (const char *v : {"VLK_SIM_DIR", "VLK_SYSTEM", "VLK_DRIVES", "VLK_REPOSITORY", "VLK_EVENTS", "VLK_MASTERSHIP",
                              "VLK_PR_DB", "VLK_ETCD"})
            env.set(v, "");
        for (const auto &[k, v] : c.env)
            env.set(k.c_str(), v.c_str());
        SCOPED_TRACE(testing::PrintToString(c.env));
        try {
            // config_from_environment must accept every case, because only require_settings is
            // expected to throw. From case to case the list of what needs VLK_SIM_DIR shrinks:
            // VLK_DRIVES=sg removes the drive pieces, and VLK_PR_DB removes the SQLite repository.
            vlk::require_settings(vlk::config_from_environment());
            EXPECT_EQ(c.message, "");
        } catch (const vlk::ConfigError &e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(PlatformConfigDeathTest, ProcessWithAMalformedNodeStopsWithTheReason)
{
    EnvGuard env;
    env.set("VLK_NODE", "abc");
    // The platform is reset before the death test so that the call below composes it again from
    // VLK_NODE=abc. EXPECT_EXIT runs pr_get_state in a child process, expects exit code 2, and
    // matches the reason as a regular expression against stderr.
    vlk::reset_platform();
    EXPECT_EXIT(pr_get_state(), ::testing::ExitedWithCode(2), "vlk: VLK_NODE=abc is not a node number");
    // The platform is reset again so that the next test composes its own.
    vlk::reset_platform();
}

// faults.conf drives the wrapper whatever engine is behind it.
class FaultsOnAnyPieceTest : public SimTest {};

TEST_F(FaultsOnAnyPieceTest, RepositoryFaultsFireOnAnotherEngine)
{
    // The raw pointer is kept so the test can inspect the engine's commits and entries after
    // ownership has passed to the wrapper through the unique_ptr.
    auto *engine = new MemoryEngine;
    vlk::FaultyRepository repo(std::unique_ptr<vlk::Repository>(engine),
                               std::make_shared<vlk::FaultSwitch>(dir, 0));
    // With times=1 the fault fires once, so the first set_entry fails with PR_EIO and the second,
    // with the same transaction, succeeds.
    add_fault("op=pr:set code=11 times=1");
    pr_tableid table;
    pr_transid tid;
    ASSERT_EQ(repo.lookup_table("t", PRFLG_CREATE, &table), PR_SUCCESS);
    ASSERT_EQ(repo.start_trans(&table, 1, PR_MODE_RW, &tid, 0, 0), PR_SUCCESS);
    EXPECT_EQ(repo.set_entry("k", 1, "v", 1, tid, table), PR_EIO);
    EXPECT_EQ(repo.set_entry("k", 1, "w", 1, tid, table), PR_SUCCESS);
    // This commit fault gives no code, and the test expects PR_EIO from it.
    add_fault("op=pr:commit times=1");
    EXPECT_EQ(repo.commit(tid), PR_EIO);
    EXPECT_EQ(engine->commits, 0);  // a failed commit is rolled back, never half applied
    EXPECT_TRUE(engine->entries.empty());
}

}  // namespace
