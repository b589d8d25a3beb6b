// A node's process that publishes the drives it sees on etcd and then waits to be killed, for the
// tests of a node that dies (a fork of a test process that has started gRPC cannot use it).
//   drive_publisher MEMBER PREFIX NODE TTL_SECONDS WWN_HEX:SG...
// Prints "published LEASE" once its drives are on etcd; exit status 3 when they could not be.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "etcd/etcd_client.h"
#include "host/etcd_drive_directory.h"

int main(int argc, char **argv)
{
    if (argc < 6)
        return 2;
    auto client = std::make_shared<vlk::EtcdClient>(std::vector<std::string>{argv[1]});
    vlk::host::EtcdDriveDirectory directory(client, argv[2], atoi(argv[3]), std::chrono::seconds(atoi(argv[4])));
    std::vector<vlk::host::LocalDrive> seen;
    for (int i = 5; i < argc; i++) {
        vlk::host::LocalDrive d;
        char *colon = nullptr;
        d.wwn = strtoull(argv[i], &colon, 16);
        if (!colon || *colon != ':')
            return 2;
        d.sg_number = atoi(colon + 1);
        d.serial = "P" + std::to_string(i);
        seen.push_back(d);
    }
    std::shared_ptr<const std::vector<vlk::host::SystemDrive>> all;
    std::string why;
    if (!directory.system_drives(seen, &all, &why)) {
        fprintf(stderr, "drive_publisher: %s\n", why.c_str());
        return 3;
    }
    printf("published %lld\n", (long long)directory.lease_id());
    fflush(stdout);
    for (;;)
        pause();
}
