/*
 * Turns the relay's three PEM file names into texts held in memory, then turns those texts into
 * gRPC client or server credentials. With no files named, both ends get insecure credentials.
 * given() checks only the CA text, which is safe to rely on because relay_tls_from_files returns
 * either all three texts or none.
 */
#include "relay_credentials.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vlk::relay {

namespace {
std::string pem_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // An empty file counts as unreadable. Otherwise an empty CA would make given() false and
    // quietly fall back to plain text.
    if (!in || text.str().empty())
        throw std::runtime_error("cannot read the relay's TLS file " + path);
    return text.str();
}
}  // namespace

RelayTls relay_tls_from_files(const std::string &ca_file, const std::string &cert_file, const std::string &key_file)
{
    // No files at all means a default RelayTls, which is plain text.
    if (ca_file.empty() && cert_file.empty() && key_file.empty())
        return {};
    if (ca_file.empty() || cert_file.empty() || key_file.empty())
        throw std::runtime_error("the relay's mutual TLS needs the CA certificate, a certificate and its key");
    return RelayTls{pem_file(ca_file), pem_file(cert_file), pem_file(key_file)};
}

std::shared_ptr<grpc::ChannelCredentials> relay_channel_credentials(const RelayTls &tls)
{
    if (!tls.given())
        return grpc::InsecureChannelCredentials();
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = tls.ca_cert;
    o.pem_private_key = tls.key;
    o.pem_cert_chain = tls.cert;
    return grpc::SslCredentials(o);
}

std::shared_ptr<grpc::ServerCredentials> relay_server_credentials(const RelayTls &tls)
{
    if (!tls.given())
        return grpc::InsecureServerCredentials();
    // The server demands a client certificate and verifies it against the CA, which is what makes
    // the TLS mutual.
    grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    o.pem_root_certs = tls.ca_cert;
    // gRPC's key/certificate pair takes the private key first, then the certificate chain.
    o.pem_key_cert_pairs.push_back({tls.key, tls.cert});
    return grpc::SslServerCredentials(o);
}

}  // namespace vlk::relay
