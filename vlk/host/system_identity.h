// The identity of a storage system whose drives are this Linux node's own: read from a small
// configuration file, "/etc/wuxo/system.conf" unless VLK_SYSTEM_CONF names another.
//
// Format: one "key = value" per line; blank lines and lines starting with '#' are ignored; spaces
// around key and value are dropped. Keys:
//   name     system name, at most 31 characters (required)
//   serial   system serial number, at most 12 characters (required)
//   id       system id, a decimal number (default 1)
//   series   system series code, a decimal number, whose text is the model (default 1)
//   release  software release version, at most 31 characters (required)
//   build    build version, at most 31 characters (default empty)
// Any other key, a line without '=', a repeated key, a missing required key, a bad number, an empty
// or over-long value, or a key or value with other than printable ASCII characters is an error
// naming the file and line. The file must be a regular file of at most MAX_SYSTEM_CONF_SIZE bytes
// (64 KiB); a FIFO, a device or a directory is refused without being waited on or read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vlk::host {

extern const char DEFAULT_SYSTEM_CONF[];  // "/etc/wuxo/system.conf"
extern const size_t MAX_SYSTEM_CONF_SIZE;  // 64 KiB: a few hundred bytes are ever needed

struct SystemIdentity {
    std::string name;
    std::string serial;
    uint32_t id = 1;
    int series = 1;
    std::string release;
    std::string build;
};

struct IdentityError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses the text of a configuration file; `origin` names it in errors.
SystemIdentity parse_system_identity(const std::string &text, const std::string &origin);
// Reads and parses the file at `path`; throws IdentityError when it cannot be read or is malformed.
SystemIdentity read_system_identity(const std::string &path);
// VLK_SYSTEM_CONF, or the default path.
std::string system_conf_path();

}  // namespace vlk::host
