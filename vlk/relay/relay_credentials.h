// The relay's transport security. With the cluster's TLS files (the same CA, certificate and key
// as for etcd) both ends present certificates signed by that CA and check each other's (mutual
// TLS); without them the relay runs in plain text, as the etcd client does without them.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace vlk::relay {

// PEM texts; all empty for plain text.
struct RelayTls {
    std::string ca_cert, cert, key;
    bool given() const { return !ca_cert.empty(); }
};

// Reads the three PEM files named; all names empty gives plain text. Throws std::runtime_error
// naming a file that cannot be read, or when only some are named.
RelayTls relay_tls_from_files(const std::string &ca_file, const std::string &cert_file, const std::string &key_file);

std::shared_ptr<grpc::ChannelCredentials> relay_channel_credentials(const RelayTls &tls);
std::shared_ptr<grpc::ServerCredentials> relay_server_credentials(const RelayTls &tls);

}  // namespace vlk::relay
