// The simulated storage system as described in <sim dir>/system.conf.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kv_line.h"

namespace vlk::sim {

struct SystemInfo {
    std::string name = "vsim";
    uint32_t id = 1;
    std::string serial = "VSIM0000001";
    int series = 1;
    std::string release = "1.0.0.100";
    std::string build = "100";
    int master = 0;
};

struct StartupInfo {
    int mode = 7;  // MS_STARTED
    bool pfail = false;
    std::string text = "System is started";
};

struct CageDesc {
    uint32_t id = 0;
    std::string fw_a = "0100";
    std::string fw_b = "0100";
    std::string name;
};

// What a read at or past the end of a snapshot answers.
enum class EndOfHistory { Zero, Error };

struct DriveDesc {
    uint64_t wwn = 0;
    uint32_t id = 0;
    uint32_t cage = 0;
    uint32_t mag = 0;
    uint32_t slot = 0;
    std::string vendor;
    std::string product;
    std::string fw;
    std::string serial;
    bool sid = false;
    bool feature = true;  // the system manager's answer to the feature query
    int primary = 0;
    int secondary = 1;
    bool path = true;     // the primary path is present
    uint32_t state = 1;   // PDS_VALID
    uint64_t failed = 0;  // failure flags
    uint64_t history = 0;  // error history size in bytes
    std::string history_file;  // bytes supplied by a test; overrides history/seed
    uint64_t seed = 0;         // content seed; 0 means the WWN
    EndOfHistory end = EndOfHistory::Zero;
    // The highest Application Client parameter code the drive accepts; LOG SELECT of a higher one
    // is rejected with 05/26/00 (invalid field in parameter list). Many drives stop at 003Fh or 0FFFh.
    uint32_t acl_max = 0xFFFF;
};

struct SystemDescription {
    SystemInfo system;
    StartupInfo startup;
    std::set<int> nodes;
    std::vector<CageDesc> cages;
    std::vector<DriveDesc> drives;

    const DriveDesc *find_drive(uint64_t wwn) const;
    DriveDesc *find_drive(uint64_t wwn);

    // Throws std::runtime_error naming the line of a malformed description.
    static SystemDescription parse(const std::string &text);
    std::string render() const;
};

std::string wwn_text(uint64_t wwn);
uint64_t parse_wwn(const std::string &text);

// Applies key=value settings to a drive, cage, system or start-up record (used by the parser and the tool).
void apply_drive_field(DriveDesc &d, const std::string &key, const std::string &value);
void apply_system_field(SystemInfo &s, const std::string &key, const std::string &value);
void apply_startup_field(StartupInfo &s, const std::string &key, const std::string &value);
void apply_cage_field(CageDesc &c, const std::string &key, const std::string &value);
KvLine drive_line(const DriveDesc &d);

// The deterministic error-history content of a drive without a history file: word k (8 bytes,
// little-endian) is splitmix64(seed ^ splitmix64(k % HistoryBlock::WORDS)) ^ k. A drive's block of
// mixed seeds is made once; every read copies from it.
uint64_t splitmix64(uint64_t x);
uint8_t history_byte(uint64_t seed, uint64_t offset);
void fill_history(uint64_t seed, uint64_t offset, uint8_t *out, size_t len);

class HistoryBlock {
public:
    static const uint64_t WORDS = 4096;  // 32 KiB
    explicit HistoryBlock(uint64_t seed);
    uint64_t seed() const { return seed_; }
    // The history bytes from `offset`, as history_byte gives them one by one.
    void fill(uint64_t offset, uint8_t *out, size_t len) const;

private:
    uint64_t seed_;
    std::vector<uint64_t> words_;
};

}  // namespace vlk::sim
