// How a process is told to reach etcd securely: https:// members, the TLS files and the etcd user,
// each refused with its variable's name when it cannot be used.
#include <gtest/gtest.h>

#include "env_guard.h"
#include "etcd/etcd_settings.h"
#include "platform.h"
#include "sim/file_util.h"
#include "sim_fixture.h"
#include "test_certificates.h"

using namespace wuxo_test;

namespace {

// Each test gets its own temporary directory, a test CA named "ca" and a client key pair named
// "node". The directory is removed when the test ends. dir is declared first, so it is initialised
// before ca and client, which are created inside it.
class TlsAccessTest : public ::testing::Test {
protected:
    std::string dir = make_temp_dir("wuxo-tls");
    TestCa ca{dir, "ca"};
    KeyPair client = ca.client("node");
    ~TlsAccessTest() override { remove_tree(dir); }
    // Writes text to the named file in the test directory and returns its full path.
    std::string file(const std::string &name, const std::string &text)
    {
        vlk::sim::write_file_atomic(dir + "/" + name, text);
        return dir + "/" + name;
    }
};

TEST_F(TlsAccessTest, MembersMayBeNamedWithAScheme)
{
    // Members are separated by commas. A bracketed IPv6 host is returned without its brackets, so
    // "[::1]:2380" gives host "::1".
    auto members = vlk::parse_etcd_members("https://a:2379,https://[::1]:2380");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(vlk::parse_etcd_member(members[1]).host, "::1");
    EXPECT_EQ(vlk::parse_etcd_member(members[1]).scheme, vlk::EtcdMemberAddress::Scheme::https);
    EXPECT_TRUE(vlk::etcd_uses_tls(members, {}));  // https:// alone is TLS, checked against the system's CAs
    EXPECT_FALSE(vlk::etcd_uses_tls(vlk::parse_etcd_members("a:2379"), {}));
    // Refused: a scheme other than http or https, members with and without a scheme mixed, http
    // and https mixed, and a member with no port.
    for (const char *bad : {"ftp://a:2379", "https://a:2379,a:2380", "http://a:2379,https://b:2379", "https://a"}) {
        EXPECT_THROW(vlk::parse_etcd_members(bad), vlk::ConfigError) << bad;
    }
}

TEST_F(TlsAccessTest, SettingsThatCannotBeUsedAreRefusedWithTheirName)
{
    // This file is never written, so reading it fails with ENOENT.
    const std::string missing = dir + "/missing.crt";
    const std::string not_pem = file("not-pem", "hello\n");
    // A file holding only a newline counts as empty, as the expected message shows.
    const std::string empty = file("empty", "\n");
    struct Case {
        std::vector<std::pair<const char *, std::string>> env;
        std::string members;
        std::string message;
    } cases[] = {
        {{{"VLK_ETCD_CERT", missing}, {"VLK_ETCD_KEY", client.key}},
         "a:1",
         "VLK_ETCD_CERT=" + missing + ": cannot read it (No such file or directory)"},
        {{{"VLK_ETCD_CERT", client.cert}, {"VLK_ETCD_KEY", not_pem}}, "a:1", "VLK_ETCD_KEY=" + not_pem + ": holds no PEM key"},
        {{{"VLK_ETCD_CACERT", not_pem}}, "a:1", "VLK_ETCD_CACERT=" + not_pem + ": holds no PEM certificate"},
        {{{"VLK_ETCD_CERT", client.cert}}, "a:1", "VLK_ETCD_CERT is set without VLK_ETCD_KEY"},
        {{{"VLK_ETCD_KEY", client.key}}, "a:1", "VLK_ETCD_KEY is set without VLK_ETCD_CERT"},
        {{{"VLK_ETCD_CACERT", ca.cert()}}, "http://a:1", "VLK_ETCD names its members http:// (plain text) while VLK_ETCD_CACERT is set"},
        {{{"VLK_ETCD_USER", "u"}}, "a:1", "VLK_ETCD_USER is set without VLK_ETCD_PASSWORD_FILE"},
        {{{"VLK_ETCD_PASSWORD_FILE", empty}}, "a:1", "VLK_ETCD_PASSWORD_FILE is set without VLK_ETCD_USER"},
        {{{"VLK_ETCD_USER", "u"}, {"VLK_ETCD_PASSWORD_FILE", empty}}, "a:1", "VLK_ETCD_PASSWORD_FILE=" + empty + ": the file is empty"},
        {{{"VLK_ETCD_USER", "u"}, {"VLK_ETCD_PASSWORD_FILE", missing}}, "a:1", "VLK_ETCD_PASSWORD_FILE=" + missing + ": cannot read it"},
    };
    for (const Case &c : cases) {
        // The guard lives for one iteration only, so each case's variables are undone before the
        // next case runs.
        EnvGuard env;
        for (const auto &[name, value] : c.env)
            env.set(name, value.c_str());
        try {
            vlk::etcd_access_from_environment(vlk::parse_etcd_members(c.members));
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const vlk::ConfigError &e) {
            // The expected text only has to appear somewhere in the error, so the real message may
            // carry more around it.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(TlsAccessTest, UsableSettingsGiveTheFilesAndTheUser)
{
    EnvGuard env;
    env.set("VLK_ETCD_CACERT", ca.cert().c_str());
    env.set("VLK_ETCD_CERT", client.cert.c_str());
    env.set("VLK_ETCD_KEY", client.key.c_str());
    env.set("VLK_ETCD_USER", "wuxo-SYS01");
    // The trailing CR LF is dropped from the password, so the file's "s3cret\r\n" gives "s3cret".
    env.set("VLK_ETCD_PASSWORD_FILE", file("password", "s3cret\r\n").c_str());
    vlk::EtcdAccess a = vlk::etcd_access_from_environment(vlk::parse_etcd_members("https://a:1"));
    ASSERT_TRUE(a.tls);
    // Each TLS field holds the contents of its file, not the file's path.
    EXPECT_EQ(a.tls->pem_root_certs, vlk::sim::read_file(ca.cert()));
    EXPECT_EQ(a.tls->pem_cert_chain, vlk::sim::read_file(client.cert));
    EXPECT_EQ(a.tls->pem_private_key, vlk::sim::read_file(client.key));
    EXPECT_EQ(a.user, "wuxo-SYS01");
    EXPECT_EQ(a.password, "s3cret");
}

}  // namespace
