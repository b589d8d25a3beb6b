// The drives this Linux node sees: every SCSI generic device of a disk, identified from sysfs
// through libudev (vendor, product, revision, the unit serial number page, the WWN from the device
// identification page or the `wwid` attribute, and the enclosure slot where the kernel's enclosure
// class shows one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct udev_device;

namespace vlk::host {

struct LocalDrive {
    std::string devnode;  // /dev/sgN
    std::string hctl;     // the SCSI device's name, host:channel:target:lun
    int sg_number = -1;   // N of /dev/sgN
    uint64_t wwn = 0;
    std::string vendor, product, revision, serial;
    bool in_enclosure = false;
    uint32_t cage = 0;  // the enclosure's index among this node's enclosures
    uint32_t slot = 0;  // the enclosure component's slot number
    std::string cage_fw;  // the enclosure's revision level
    std::string state;    // the SCSI device's state: running, offline, transport-offline, blocked...
};

// A device state in which the kernel sends the drive no commands.
bool offline_state(const std::string &state);

struct Discovery {
    std::vector<LocalDrive> drives;     // in /dev/sgN order
    std::vector<std::string> skipped;   // one line per disk that could not be identified
};

Discovery discover_drives();

// Identifies the SCSI generic device `sg`; false (with the reason in *why) when it is not a disk
// or cannot be identified. `not_disk` is set when it is no disk at all (nothing to report).
bool identify_drive(udev_device *sg, LocalDrive *out, std::string *why, bool *not_disk);

// The WWN from a device identification VPD page (83h): the first NAA designator of the logical unit;
// 0 when there is none.
uint64_t wwn_from_vpd83(const uint8_t *page, size_t len);
// Whether any NAA designator of the logical unit in such a page is `wwn`.
bool vpd83_names(const uint8_t *page, size_t len, uint64_t wwn);
// The WWN from a `wwid` attribute ("naa.5000C500A1B2C3D4"); 0 when it names no NAA identifier.
uint64_t wwn_from_wwid(const std::string &wwid);
// The product serial number of a unit serial number VPD page (80h), spaces trimmed.
std::string serial_from_vpd80(const uint8_t *page, size_t len);

}  // namespace vlk::host
