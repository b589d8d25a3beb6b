// Certificates for tests, made with openssl in a directory of their own: a CA, member certificates
// valid for the loopback addresses, and client certificates whose common name is an etcd user.
#pragma once

#include <string>

namespace wuxo_test {

struct KeyPair {
    std::string cert;  // PEM files
    std::string key;
};

class TestCa {
public:
    // A new CA in `dir` (made when missing), its files named after `name`; a failure of openssl
    // fails the test.
    TestCa(const std::string &dir, const std::string &name);
    const std::string &cert() const { return cert_; }
    // A member's certificate for 127.0.0.1, ::1 and localhost.
    KeyPair server(const std::string &name) const;
    // A client's certificate with common name `common_name`.
    KeyPair client(const std::string &common_name) const;

private:
    KeyPair issue(const std::string &name, const std::string &subject, const std::string &extensions) const;
    std::string dir_;
    std::string name_;
    std::string cert_;
    std::string key_;
};

}  // namespace wuxo_test
