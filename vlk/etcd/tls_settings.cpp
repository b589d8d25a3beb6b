/*
 * Reads the TLS files named by three environment variables into gRPC's SSL options, checking each
 * before use. tls_files_from_environment only collects the paths; read_tls_files then decides
 * whether TLS is wanted at all, requires the certificate and key together, and loads each named
 * file through read_pem, whose errors name the variable so an operator knows which setting to
 * change.
 */
#include "tls_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../platform.h"

namespace vlk {

namespace {
std::string env(const std::string &name)
{
    // An unset variable and one set to "" both give "", which TlsFiles treats as unset.
    const char *v = getenv(name.c_str());
    return v ? v : "";
}

// The PEM text of the file named by `variable`; what was wrong with it, naming the variable, otherwise.
std::string read_pem(const std::string &variable, const std::string &path, const char *expected)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError(variable + "=" + path + ": cannot read it (" + strerror(errno) + ")");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw ConfigError(variable + "=" + path + ": cannot read it (" + strerror(errno) + ")");
    // "PRIVATE KEY-----" matches the end of any PEM key header, such as "BEGIN PRIVATE KEY-----"
    // or "BEGIN RSA PRIVATE KEY-----"; the message says "key" when the expected text contains KEY.
    if (text.str().find(expected) == std::string::npos)
        throw ConfigError(variable + "=" + path + ": holds no PEM " + (strstr(expected, "KEY") ? "key" : "certificate"));
    return text.str();
}
}  // namespace

TlsFiles tls_files_from_environment(const std::string &prefix)
{
    return TlsFiles{env(prefix + "_CACERT"), env(prefix + "_CERT"), env(prefix + "_KEY")};
}

std::optional<grpc::SslCredentialsOptions> read_tls_files(const TlsFiles &files, const std::string &prefix)
{
    if (!files.any())
        return std::nullopt;
    // Certificate and key are both empty or both set; a CA alone is allowed and verifies the
    // servers without a client certificate.
    if (files.cert.empty() != files.key.empty())
        throw ConfigError(files.cert.empty() ? prefix + "_KEY is set without " + prefix + "_CERT"
                                             : prefix + "_CERT is set without " + prefix + "_KEY");
    grpc::SslCredentialsOptions options;
    if (!files.ca_cert.empty())
        options.pem_root_certs = read_pem(prefix + "_CACERT", files.ca_cert, "-----BEGIN CERTIFICATE-----");
    if (!files.cert.empty()) {
        options.pem_cert_chain = read_pem(prefix + "_CERT", files.cert, "-----BEGIN CERTIFICATE-----");
        options.pem_private_key = read_pem(prefix + "_KEY", files.key, "PRIVATE KEY-----");
    }
    return options;
}

}  // namespace vlk
