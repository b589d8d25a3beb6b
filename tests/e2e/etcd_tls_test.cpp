// Daemons on etcd members that take clients over TLS only, want a client certificate their CA
// signed and have authentication on: each system's nodes sign in as a user whose role reaches
// only that system's keys.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "daemon_env.h"
#include "env_guard.h"
#include "etcd/etcd_client.h"
#include "etcd/tls_settings.h"
#include "etcd_cluster.h"
#include "sim/file_util.h"

using namespace wuxo_e2e;

namespace {

const char *A = "502000A000000A00", *B = "502000A000000B00";
const char *CYCLE = "0.0001";  // days: a pull per node every few seconds
const char *SERIAL = "E2E00021", *OTHER_SERIAL = "E2E00022";

std::function<bool(const std::string &)> has(const std::string &text, int times = 1)
{
    return [text, times](const std::string &o) { return count(o, text) >= times; };
}

std::string received(const char *wwn, const char *cause)
{
    return std::string("ACL event received. pd ") + wwn + ". " + cause + ".";
}

// A system of two nodes, each owning one drive.
void describe(SimSystem &s, const char *serial)
{
    s.sim({"create", "nodes=2", "cages=1", "drives=0"});
    s.sim({"system", std::string("serial=") + serial});
    for (const char *wwn : {A, B}) {
        bool first = wwn == A;
        s.sim({"drive", "add", std::string("wwn=") + wwn, first ? "id=0" : "id=1", "vendor=VSIMDRV",
               "product=VX1000SAS12G0A01", "fw=KB03", first ? "serial=SERA" : "serial=SERB",
               first ? "primary=0" : "primary=1", first ? "secondary=1" : "secondary=0", "history=64k"});
    }
}

wuxo_test::EtcdOptions secured(std::vector<std::string> flags = {})
{
    wuxo_test::EtcdOptions o;
    o.flags = std::move(flags);
    o.tls = true;
    o.client_cert_auth = true;
    return o;
}

class EtcdTlsTest : public ::testing::Test {
protected:
    SimSystem s;
    // Simple tokens that lapse after 2 s unused.
    wuxo_test::EtcdCluster etcd{3, secured({"--auth-token", "simple", "--auth-token-ttl", "2"})};
    wuxo_test::EnvGuard env;  // VLK_ETCD and the node's certificate, for the daemons and the tools
    wuxo_test::KeyPair root, nodes;
    void SetUp() override
    {
        ASSERT_TRUE(etcd.up());
        root = etcd.ca().client("root");
        nodes = etcd.ca().client(std::string("wuxo-") + SERIAL);
        env.set("VLK_ETCD", etcd.endpoints().c_str());
        env.set("VLK_ETCD_CACERT", etcd.ca().cert().c_str());
        describe(s, SERIAL);
        Result setup = as(root, {WUXOCTL_BIN, "etcd-setup-auth", "--system", SERIAL, "--user",
                                 std::string("wuxo-") + SERIAL, "--enable-auth"});
        ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
        EXPECT_NE(setup.out.find("enabled authentication"), std::string::npos) << setup.out;
        env.set("VLK_ETCD_CERT", nodes.cert.c_str());
        env.set("VLK_ETCD_KEY", nodes.key.c_str());
    }
    // A tool run with another client certificate.
    Result as(const wuxo_test::KeyPair &who, const std::vector<std::string> &argv, int node = 0)
    {
        auto e = s.env(node);
        e["VLK_ETCD_CERT"] = who.cert;
        e["VLK_ETCD_KEY"] = who.key;
        return run(argv, e);
    }
    // An in-process client with the cluster's CA and `who`'s certificate.
    vlk::EtcdClient client_as(const wuxo_test::KeyPair &who, const std::string &user = "", const std::string &password = "")
    {
        vlk::EtcdAccess access;
        access.tls = vlk::read_tls_files({etcd.ca().cert(), who.cert, who.key}, "VLK_ETCD");
        access.user = user;
        access.password = password;
        return vlk::EtcdClient(vlk::parse_etcd_members(etcd.endpoints()), access);
    }
};

grpc::Status read_keys(vlk::EtcdClient &c, const std::string &prefix)
{
    etcdserverpb::RangeRequest req;
    req.set_key(prefix);
    req.set_range_end(vlk::etcd_prefix_end(prefix));
    etcdserverpb::RangeResponse resp;
    return c.range(req, &resp, std::chrono::seconds(3));
}

TEST_F(EtcdTlsTest, TwoNodesCollectStampAndFailOverAsOnPlainText)
{
    auto n0 = s.start(0, {"-C", CYCLE});
    ASSERT_TRUE(n0->wait_for(has("ACL handler is starting"))) << n0->out() << n0->err();
    auto n1 = s.start(1, {"-C", CYCLE});
    ASSERT_TRUE(n1->wait_for(has("ACL handler is waiting to become system master node..."))) << n1->out();

    s.sim({"event", "drive_fw", std::string("wwn=") + B});
    ASSERT_TRUE(n0->wait_for(has(received(B, "drive_fw")))) << n0->out();
    EXPECT_TRUE(n0->wait_for(has("Updating PR table"))) << n0->out();
    EXPECT_TRUE(n1->wait_for(has("Updating PR table"))) << n1->out();

    n0->kill_now();
    ASSERT_TRUE(n1->wait_for(has("ACL handler is starting"))) << n1->out();
    s.sim({"event", "cage_fw", std::string("wwn=") + A});
    ASSERT_TRUE(n1->wait_for(has(received(A, "cage_fw")))) << n1->out();
    Result master = run({WUXOCTL_BIN, "master"}, s.env(0));
    EXPECT_EQ(master.out, "node 1 is master; this is node 0\n") << master.err;
    EXPECT_EQ(count(n1->out(), "code "), 0) << n1->out();  // no repository failure on the way
}

// What a client that the members or etcd's authentication refuse is told, by the tool an operator
// runs first and by the daemon.
TEST_F(EtcdTlsTest, AClientWithoutACertificateOrWithAStrangersIsRefusedAndToldWhy)
{
    wuxo_test::TestCa stranger(etcd.dir() + "/stranger", "stranger-ca");
    wuxo_test::KeyPair foreign = stranger.client(std::string("wuxo-") + SERIAL);
    wuxo_test::KeyPair unknown_user = etcd.ca().client("nobody");
    struct Case {
        const char *what;
        std::map<std::string, std::string> env;
        const char *says;
    } cases[] = {
        {"no certificate", {{"VLK_ETCD_CERT", ""}, {"VLK_ETCD_KEY", ""}}, "the TLS handshake with the members failed"},
        {"a certificate another CA signed", {{"VLK_ETCD_CERT", foreign.cert}, {"VLK_ETCD_KEY", foreign.key}},
         "the TLS handshake with the members failed"},
        {"no TLS at all", {{"VLK_ETCD_CERT", ""}, {"VLK_ETCD_KEY", ""}, {"VLK_ETCD_CACERT", ""}}, "the members want TLS"},
        {"a certificate of no etcd user", {{"VLK_ETCD_CERT", unknown_user.cert}, {"VLK_ETCD_KEY", unknown_user.key}},
         "may not use this system's keys"},
    };
    for (const Case &c : cases) {
        auto e = s.env(0);
        for (const auto &[k, v] : c.env)
            e[k] = v;
        Result r = run({WUXOCTL_BIN, "master"}, e);
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        Result d = run({WUXO_BIN, "-C", CYCLE}, e, std::chrono::seconds(20));
        EXPECT_EQ(d.status, 2) << c.what << ": " << d.out << d.err;
        EXPECT_NE(d.err.find(c.says), std::string::npos) << c.what << ": " << d.err;
        printf("%s: %s", c.what, d.err.c_str());
    }
}

TEST_F(EtcdTlsTest, ABadCertificatePathStopsTheDaemonNamingTheSetting)
{
    auto e = s.env(0);
    e["VLK_ETCD_CERT"] = etcd.dir() + "/no-such.crt";
    Result d = run({WUXO_BIN, "-C", CYCLE}, e, std::chrono::seconds(20));
    EXPECT_EQ(d.status, 2) << d.out << d.err;
    EXPECT_NE(d.err.find("VLK_ETCD_CERT=" + e["VLK_ETCD_CERT"] + ": cannot read it (No such file or directory)"),
              std::string::npos)
        << d.err;
}

// Two systems on one cluster, each node signing in as its system's user: the second system's
// user can do nothing with the first's keys, while both systems' daemons run.
TEST_F(EtcdTlsTest, ASecondSystemsUserCanNeitherReadNorWriteNorDeleteTheFirstsKeys)
{
    const std::string other_user = std::string("wuxo-") + OTHER_SERIAL;
    Result setup = as(root, {WUXOCTL_BIN, "etcd-setup-auth", "--system", OTHER_SERIAL, "--user", other_user});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    EXPECT_NE(setup.out.find("granted wuxo-E2E00022 read-write on the keys under /wuxo/E2E00022/"),
              std::string::npos)
        << setup.out;
    wuxo_test::KeyPair others = etcd.ca().client(other_user);
    SimSystem other;
    describe(other, OTHER_SERIAL);
    auto n0 = s.start(0, {"-C", CYCLE});
    auto o0 = other.start(0, {"-C", CYCLE}, {{"VLK_ETCD_CERT", others.cert}, {"VLK_ETCD_KEY", others.key}});
    ASSERT_TRUE(n0->wait_for(has("Updating PR table"))) << n0->out() << n0->err();
    ASSERT_TRUE(o0->wait_for(has("Updating PR table"))) << o0->out() << o0->err();

    vlk::EtcdClient intruder = client_as(others);
    const std::string first = std::string("/wuxo/") + SERIAL + "/";
    grpc::Status st = read_keys(intruder, first);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << vlk::etcd_status_text(st);
    EXPECT_EQ(st.error_message(), "etcdserver: permission denied");
    etcdserverpb::PutRequest put;
    put.set_key(first + "master/intruder");
    put.set_value("9");
    etcdserverpb::PutResponse put_resp;
    st = intruder.put(put, &put_resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << vlk::etcd_status_text(st);
    etcdserverpb::TxnRequest del;
    auto *d = del.add_success()->mutable_request_delete_range();
    d->set_key(first);
    d->set_range_end(vlk::etcd_prefix_end(first));
    etcdserverpb::TxnResponse del_resp;
    st = intruder.txn(del, &del_resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << vlk::etcd_status_text(st);
    EXPECT_TRUE(read_keys(intruder, std::string("/wuxo/") + OTHER_SERIAL + "/").ok());  // its own, it may

    // Nothing of the first system's was touched: its records are still there and it goes on.
    vlk::EtcdClient owner = client_as(nodes);
    etcdserverpb::RangeRequest count_req;
    count_req.set_key(first);
    count_req.set_range_end(vlk::etcd_prefix_end(first));
    count_req.set_count_only(true);
    etcdserverpb::RangeResponse counted;
    ASSERT_TRUE(owner.range(count_req, &counted).ok());
    EXPECT_GT(counted.count(), 0);
    int before = count(n0->out(), "Updating PR table");
    EXPECT_TRUE(n0->wait_for(has("Updating PR table", before + 1))) << n0->out();
    EXPECT_TRUE(o0->running());
}

// A simple token lapses when it goes unused for its TTL (2 s here): the client signs in again and
// makes the call once more, so the caller sees no failure.
TEST_F(EtcdTlsTest, ALapsedTokenIsRenewedWithoutTheCallerSeeingAFailure)
{
    const std::string password_file = etcd.dir() + "/password";
    vlk::sim::write_file_atomic(password_file, "s3cret\n");
    Result setup = as(root, {WUXOCTL_BIN, "etcd-setup-auth", "--system", SERIAL, "--user", "wuxo-by-password",
                             "--password-file", password_file});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    // The certificate is only the TLS client's; the token names the user.
    wuxo_test::KeyPair nobody = etcd.ca().client("nobody");
    vlk::EtcdClient client = client_as(nobody, "wuxo-by-password", "s3cret");
    const std::string prefix = std::string("/wuxo/") + SERIAL + "/";
    grpc::Status st = read_keys(client, prefix);
    ASSERT_TRUE(st.ok()) << vlk::etcd_status_text(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    st = read_keys(client, prefix);
    EXPECT_TRUE(st.ok()) << vlk::etcd_status_text(st);

    // The daemon signs in the same way and collects for several TTLs without a failed operation.
    auto n0 = s.start(0, {"-C", CYCLE},
                      {{"VLK_ETCD_CERT", nobody.cert}, {"VLK_ETCD_KEY", nobody.key}, {"VLK_ETCD_USER", "wuxo-by-password"},
                       {"VLK_ETCD_PASSWORD_FILE", password_file}});
    ASSERT_TRUE(n0->wait_for(has("ACL handler is starting"))) << n0->out() << n0->err();
    ASSERT_TRUE(n0->wait_for(has("Updating PR table", 3))) << n0->out() << n0->err();
    s.sim({"event", "drive_fw", std::string("wwn=") + A});
    ASSERT_TRUE(n0->wait_for(has(received(A, "drive_fw")))) << n0->out();
    EXPECT_EQ(count(n0->out(), "code "), 0) << n0->out();
    EXPECT_EQ(count(n0->out(), "Code "), 0) << n0->out();
}

}  // namespace
