// TLS for a gRPC client, from three files named by environment variables that share a prefix:
// <PREFIX>_CACERT (the CA that signed the servers' certificates), <PREFIX>_CERT and <PREFIX>_KEY
// (this client's certificate and private key), as etcdctl's ETCDCTL_* with the same suffixes.
#pragma once

#include <optional>
#include <string>

#include <grpcpp/security/credentials.h>

namespace vlk {

// The three paths as set; an empty path is a setting left unset.
struct TlsFiles {
    std::string ca_cert;
    std::string cert;
    std::string key;
    bool any() const { return !ca_cert.empty() || !cert.empty() || !key.empty(); }
};

// <prefix>_CACERT, <prefix>_CERT and <prefix>_KEY from the environment ("VLK_ETCD" gives
// VLK_ETCD_CACERT, ...).
TlsFiles tls_files_from_environment(const std::string &prefix);

// The files' contents for a TLS channel: empty when no file is named. Without a CA certificate the
// servers are verified against the system's trusted roots (never not at all). A certificate needs
// its key and the other way round. Throws ConfigError naming the variable (<prefix>_CERT=...) of a
// file that is missing, unreadable or not PEM.
std::optional<grpc::SslCredentialsOptions> read_tls_files(const TlsFiles &files, const std::string &prefix);

}  // namespace vlk
