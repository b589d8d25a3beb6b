/*
 * Makes test certificates by running the openssl command line through the shell, with all its
 * output appended to one openssl.log in the CA's directory. The constructor makes a self-signed
 * CA. issue() makes a key and a request, then has the CA sign it with the given extensions.
 * server() and client() choose the name and the extensions.
 */
#include "test_certificates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace wuxo_test {

namespace {
// EC keys: made in milliseconds, where RSA keys would take a good part of a second each.
const char NEW_KEY[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// A non-zero exit is recorded as a non-fatal gtest failure, so the test goes on and the caller
// decides from the return value.
bool openssl(const std::string &args, const std::string &log)
{
    std::string command = "openssl " + args + " >>" + log + " 2>&1";
    int rc = system(command.c_str());
    EXPECT_EQ(rc, 0) << command << ": see " << log;
    return rc == 0;
}
}  // namespace

TestCa::TestCa(const std::string &dir, const std::string &name) : dir_(dir), name_(name)
{
    // An existing directory is kept, since mkdir's error is ignored.
    mkdir(dir.c_str(), 0700);
    cert_ = dir + "/" + name + ".crt";
    key_ = dir + "/" + name + ".key";
    openssl(std::string("req -x509 ") + NEW_KEY + " -keyout " + key_ + " -out " + cert_ + " -days 2 -subj /CN=" +
                name + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
            dir + "/openssl.log");
}

KeyPair TestCa::issue(const std::string &name, const std::string &subject, const std::string &extensions) const
{
    KeyPair k{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
    std::string csr = dir_ + "/" + name + ".csr", ext = dir_ + "/" + name + ".ext";
    std::ofstream(ext) << extensions << "\n";
    std::string log = dir_ + "/openssl.log";
    // Signing runs only if the request was made, but the paths are returned either way;
    // -CAcreateserial makes the CA's serial file on first use.
    if (openssl(std::string("req ") + NEW_KEY + " -keyout " + k.key + " -out " + csr + " -subj /CN=" + subject, log))
        openssl("x509 -req -in " + csr + " -CA " + cert_ + " -CAkey " + key_ + " -CAcreateserial -days 2 -out " +
                    k.cert + " -extfile " + ext,
                log);
    return k;
}

KeyPair TestCa::server(const std::string &name) const
{
    return issue(name, name,
                 "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth");
}

KeyPair TestCa::client(const std::string &common_name) const
{
    // The "client-" prefix keeps a client's files apart from a server certificate of the same
    // name.
    return issue("client-" + common_name, common_name, "extendedKeyUsage=clientAuth");
}

}  // namespace wuxo_test
