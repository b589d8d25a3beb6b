/*
 * Builds a complete simulated system description from a seed and a few counts, with no randomness,
 * so the same options give the same system each time. The system identity, node numbers and cages
 * come straight from the options. Each drive's position, WWN, vendor, product, firmware, serial,
 * paths and history size follow from its index and the seed. Certain indices are overridden with
 * products or firmware that leave them ineligible, or eligible only through a feature query, so a
 * generated system mixes collection outcomes.
 */
#include "sim_generator.h"

#include <cstdio>

#include "collect/eligibility.h"

namespace vlk::sim {

namespace {
// Drives no model list names, so only a feature query or nothing makes them eligible.
const char *const UNLISTED_PRODUCTS[] = {"ZQ2000SATA6G0A01", "ZQ4000SATA6G0A01", "XR0800NVME0G0D01"};
const char *const VENDORS[] = {"VSIMDRV", "HDDCORP", "FLASHCO"};
const uint64_t HISTORY_SIZES[] = {600 * 1024, 256 * 1024, 1024 * 1024, 300 * 1024, 5 * 1024 * 1024, 64 * 1024};

int model_count()
{
    int n = 0;
    while (wuxo_model[n])
        n++;
    return n;
}
}  // namespace

SystemDescription generate_system(const GeneratorOptions &opt)
{
    SystemDescription sd;
    char buf[64];
    snprintf(buf, sizeof(buf), "vsim%llu", (unsigned long long)opt.seed);
    sd.system.name = buf;
    sd.system.id = (uint32_t)(10000 + opt.seed % 90000);
    snprintf(buf, sizeof(buf), "VS%07llu", (unsigned long long)(opt.seed % 10000000));
    sd.system.serial = buf;
    sd.system.series = 3;
    sd.system.release = "4.2.1.118";
    sd.system.build = "118";
    sd.system.master = 0;
    for (int n = 0; n < opt.nodes; n++)
        sd.nodes.insert(n);
    for (int c = 0; c < opt.cages; c++) {
        CageDesc cage;
        cage.id = (uint32_t)c;
        cage.fw_a = "4.08";
        cage.fw_b = c % 2 ? "4.10" : "4.08";
        sd.cages.push_back(cage);
    }
    // Drives per cage is the drive count divided by the cage count, rounded up and at least 1. For
    // example, 10 drives in 3 cages gives 4, so cages 0 and 1 hold four drives and cage 2 holds
    // two. Within a cage, each run of four slots forms one mag.
    int per_cage = opt.cages > 0 ? (opt.drives + opt.cages - 1) / opt.cages : opt.drives;
    if (per_cage < 1)
        per_cage = 1;
    int models = model_count();
    for (int i = 0; i < opt.drives; i++) {
        DriveDesc d;
        // The seed's low 12 bits are shifted into the WWN, so seeds that differ there give
        // separate ranges. For example, seed 1 and drive 2 give 0x502000A000000000 + 0x1000000 +
        // 0x20 + 1 = 0x502000A001000021.
        d.wwn = 0x502000A000000000ull + ((opt.seed & 0xFFF) << 24) + (uint64_t)i * 0x10 + 1;
        d.id = (uint32_t)i;
        d.cage = opt.cages > 0 ? (uint32_t)(i / per_cage) : 0;
        d.mag = (uint32_t)((i % per_cage) / 4);
        d.slot = (uint32_t)((i % per_cage) % 4);
        d.vendor = VENDORS[i % 3];
        d.product = wuxo_model[(i * 7 + (int)opt.seed) % models];
        snprintf(buf, sizeof(buf), "KB%02d", 2 + i % 3);
        d.fw = buf;
        // The overrides are tested in this order, and an index matching several rules takes the
        // first. Index 3 becomes unlisted, 5 takes a disable entry and 6 takes the feature query.
        // Index 38 matches both 38 % 7 == 3 and 38 % 11 == 5, and becomes unlisted.
        if (i % 7 == 3) {
            d.product = UNLISTED_PRODUCTS[i % 3];  // not eligible
        } else if (i % 11 == 5) {
            d.product = disable[i % 5][0];
            d.fw = disable[i % 5][1];  // at the exclusion threshold: not eligible
        } else if (i % 13 == 6) {
            d.product = UNLISTED_PRODUCTS[0];
            d.sid = true;  // eligibility asked of the system manager
            d.feature = true;
        }
        snprintf(buf, sizeof(buf), "VS%08llu", (unsigned long long)(opt.seed * 100000 + (uint64_t)i));
        d.serial = buf;
        d.primary = opt.nodes > 0 ? i % opt.nodes : 0;
        // With a single node there is no secondary path, shown as -1.
        d.secondary = opt.nodes > 1 ? (i + 1) % opt.nodes : -1;
        d.history = HISTORY_SIZES[i % 6];
        sd.drives.push_back(d);
    }
    return sd;
}

}  // namespace vlk::sim
