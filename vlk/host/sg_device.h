// One open /dev/sgN and the commands sent through it with libsgutils2's pass-through. The open
// file stays bound to the device it was opened on: once that device is gone the kernel answers
// ENODEV, even when another drive has taken its number since.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vlk::host {

enum class SgResult {
    Good,
    CheckCondition,  // sense data in the answer
    Status,          // another SCSI status (BUSY, RESERVATION CONFLICT...)
    Transport,       // the adapter's status (DID_*) in `host`
    OsError,         // the call failed with errno `os_err`
    Timeout,
    Unsupported,     // the pass-through refused the request
};

// The driver's answer to one command.
struct SgAnswer {
    static const size_t SENSE_SIZE = 64;  // room for descriptor-format sense with several descriptors
    SgResult result = SgResult::Good;
    int residual = 0;
    int scsi_status = 0;
    int host = 0;
    int os_err = 0;
    std::string text;  // libsgutils2's words for a status or transport error, on one line
    uint8_t sense[SENSE_SIZE] = {0};
    size_t sense_len = 0;
};

enum class DataDirection { None, In, Out };

class SgDevice {
public:
    // Opens the device; null with the errno in *err when it cannot be opened.
    static std::unique_ptr<SgDevice> open(const std::string &devnode, int *err);
    ~SgDevice();
    SgDevice(const SgDevice &) = delete;
    SgDevice &operator=(const SgDevice &) = delete;

    const std::string &devnode() const { return devnode_; }
    SgAnswer run(const uint8_t *cdb, int cdb_len, DataDirection dir, uint8_t *data, uint32_t len,
                 int timeout_seconds) const;

private:
    SgDevice(std::string devnode, int fd) : devnode_(std::move(devnode)), fd_(fd) {}
    std::string devnode_;
    int fd_;
};

}  // namespace vlk::host
