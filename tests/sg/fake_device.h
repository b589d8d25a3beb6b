// One faked /dev/sgN of a FakeNode: its drive, quirks and umockdev handler (fake_node.cpp makes
// it, sg_io_handler.cpp answers its SG_IO).
#pragma once

#include <umockdev.h>

#include <mutex>
#include <string>

#include "fake_node.h"

namespace wuxo_sg {

struct FakeNode::Device {
    FakeNode *node = nullptr;
    int n = 0;
    FakeDrive drive;
    std::string scsi_path;  // the SCSI device's sysfs path
    std::string sg_path;    // the SCSI generic device's
    UMockdevIoctlBase *handler = nullptr;
    std::mutex m;           // the handler runs on umockdev's thread
    Quirks quirks;
    uint32_t data_reads = 0;
    std::string last_data_out;  // the parameter list of the last command that sent data

    gboolean on_ioctl(UMockdevIoctlClient *client);
};

// The "handle-ioctl" signal handler of a device; `device` is its FakeNode::Device.
gboolean handle_sg_io(UMockdevIoctlBase *handler, UMockdevIoctlClient *client, gpointer device);

}  // namespace wuxo_sg
