// The faked /dev/sgN of a FakeNode: the drive at each number, its quirks and the umockdev handler
// (fake_node.cpp makes them, sg_io_handler.cpp answers their SG_IO).
#pragma once

#include <umockdev.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "fake_node.h"

namespace wuxo_sg {

// One drive as the node holds it; its counters and quirks are guarded by its SgNode's mutex.
struct FakeNode::Device {
    int n = 0;
    FakeDrive drive;
    std::string scsi_path;  // the SCSI device's sysfs path
    std::string sg_path;    // the SCSI generic device's
    Quirks quirks;
    uint32_t data_reads = 0;
    std::string last_data_out;  // the parameter list of the last command that sent data
    int snapshot_attentions = 0;  // unit attentions still to answer, from the quirks
    int read_attentions = 0;
    bool gone = false;  // taken away: a file still open on it gets ENODEV, as from the kernel
};

// One /dev/sgN: the handler that answers its SG_IO and the drive each open file of it reaches. A
// file stays with the drive it was opened on, as a kernel's open file of a SCSI generic device
// does, whatever drive takes the number later.
struct FakeNode::SgNode {
    FakeNode *node = nullptr;
    int n = 0;
    UMockdevIoctlBase *handler = nullptr;
    std::mutex m;  // the handler runs on umockdev's thread
    std::condition_variable changed;
    Device *present = nullptr;  // the drive at this number now, if any
    std::map<UMockdevIoctlClient *, Device *> opened_on;
    uint32_t opens = 0;
    bool holding = false;  // a read waits for the test (Quirks::hold_after_read_at)
    bool let_go = false;

    void on_open(UMockdevIoctlClient *client);
    gboolean on_ioctl(UMockdevIoctlClient *client);
};

// The "client-connected" and "handle-ioctl" signal handlers of a node; `sg_node` is its SgNode.
void sg_opened(UMockdevIoctlBase *handler, UMockdevIoctlClient *client, gpointer sg_node);
gboolean handle_sg_io(UMockdevIoctlBase *handler, UMockdevIoctlClient *client, gpointer sg_node);

}  // namespace wuxo_sg
