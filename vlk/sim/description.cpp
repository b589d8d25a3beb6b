/*
 * Reads and writes the simulated system's description and makes drives' error-history bytes. parse
 * takes the lines parse_kv_text gives and hands each field to the apply_*_field function for that
 * line's kind. Any error is rethrown with the line's number. render writes the same kinds back as
 * key=value lines, using drive_line for drives. The history content comes from splitmix64:
 * history_byte works out one byte at a time. HistoryBlock keeps the 4096 mixed words of a seed so
 * that fill can copy whole words and still give the same bytes.
 */
#include "description.h"

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vlk::sim {

namespace {
const int64_t MAX_NODE = 255;  // node numbers travel in one byte
}  // namespace

// Always 16 upper-case hex digits, zero-padded: 0x5000C500 gives "000000005000C500". The 20-byte
// buffer holds those 16 digits plus the terminator.
std::string wwn_text(uint64_t wwn)
{
    char buf[20];
    snprintf(buf, sizeof(buf), "%016" PRIX64, wwn);
    return buf;
}

// An optional 0x prefix is dropped first. The digit check then rejects signs, spaces or a second
// prefix before parse_u64 sees the text. "0x" alone leaves nothing and is an error. More than 16
// digits could not fit in 64 bits.
uint64_t parse_wwn(const std::string &text)
{
    std::string t = text;
    if (t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0)
        t = t.substr(2);
    if (t.empty() || t.size() > 16)
        throw std::runtime_error("wwn: \"" + text + "\" is not 1 to 16 hexadecimal digits");
    for (char c : t)
        if (!isxdigit((unsigned char)c))
            throw std::runtime_error("wwn: \"" + text + "\" is not 1 to 16 hexadecimal digits");
    return parse_u64(t, "wwn", 16);
}

static bool parse_bool(const std::string &v, const std::string &what)
{
    if (v == "1" || v == "yes" || v == "true")
        return true;
    if (v == "0" || v == "no" || v == "false")
        return false;
    throw std::runtime_error(what + ": \"" + v + "\" is not 0 or 1");
}

// Accepts -1 through 255. 256 and -2 both throw.
static int parse_node(const std::string &v, const std::string &what)
{
    int64_t n = parse_i64(v, what);
    if (n < -1 || n > MAX_NODE)
        throw std::runtime_error(what + ": node " + v + " is out of range");
    return (int)n;
}

// Values over UINT32_MAX are rejected, so 4294967296 throws and is not wrapped to 0. base 0 is
// passed on to parse_u64 as it stands.
static uint32_t parse_u32(const std::string &v, const std::string &what, int base = 0)
{
    uint64_t n = parse_u64(v, what, base);
    if (n > UINT32_MAX)
        throw std::runtime_error(what + ": " + v + " is too large");
    return (uint32_t)n;
}

// Each key sets exactly one field and any other key throws. Fields not named keep the DriveDesc
// defaults.
void apply_drive_field(DriveDesc &d, const std::string &k, const std::string &v)
{
    if (k == "wwn") d.wwn = parse_wwn(v);
    else if (k == "id") d.id = parse_u32(v, k);
    // Positions are written in decimal: 08 is eight, not a bad octal number.
    else if (k == "cage") d.cage = parse_u32(v, k, 10);
    else if (k == "mag") d.mag = parse_u32(v, k, 10);
    else if (k == "slot") d.slot = parse_u32(v, k, 10);
    else if (k == "vendor") d.vendor = v;
    else if (k == "product") d.product = v;
    else if (k == "fw") d.fw = v;
    else if (k == "serial") d.serial = v;
    else if (k == "sid") d.sid = parse_bool(v, k);
    else if (k == "feature") d.feature = parse_bool(v, k);
    else if (k == "primary") d.primary = parse_node(v, k);
    else if (k == "secondary") d.secondary = parse_node(v, k);
    else if (k == "path") d.path = parse_bool(v, k);
    else if (k == "state") d.state = parse_u32(v, k);
    else if (k == "failed") d.failed = parse_u64(v, k);
    else if (k == "history") d.history = parse_size(v, k);
    else if (k == "history_file") d.history_file = v;
    else if (k == "seed") d.seed = parse_u64(v, k);
    else if (k == "acl_max") d.acl_max = parse_u32(v, k);
    else if (k == "end") {
        if (v == "zero") d.end = EndOfHistory::Zero;
        else if (v == "error") d.end = EndOfHistory::Error;
        else throw std::runtime_error("end: \"" + v + "\" is not zero or error");
    } else
        throw std::runtime_error("drive: unknown field \"" + k + "\"");
}

void apply_system_field(SystemInfo &s, const std::string &k, const std::string &v)
{
    if (k == "name") s.name = v;
    else if (k == "id") s.id = parse_u32(v, k);
    else if (k == "serial") s.serial = v;
    else if (k == "series") s.series = (int)parse_i64(v, k);
    else if (k == "release") s.release = v;
    else if (k == "build") s.build = v;
    else if (k == "master") s.master = parse_node(v, k);
    else throw std::runtime_error("system: unknown field \"" + k + "\"");
}

void apply_startup_field(StartupInfo &s, const std::string &k, const std::string &v)
{
    if (k == "mode") s.mode = (int)parse_i64(v, k);
    else if (k == "pfail") s.pfail = parse_bool(v, k);
    else if (k == "text") s.text = v;
    else throw std::runtime_error("startup: unknown field \"" + k + "\"");
}

void apply_cage_field(CageDesc &c, const std::string &k, const std::string &v)
{
    if (k == "id") c.id = parse_u32(v, k, 10);
    else if (k == "fw_a") c.fw_a = v;
    else if (k == "fw_b") c.fw_b = v;
    else if (k == "name") c.name = v;
    else throw std::runtime_error("cage: unknown field \"" + k + "\"");
}

// Linear search returning the first drive with that WWN, or null when none has it.
const DriveDesc *SystemDescription::find_drive(uint64_t wwn) const
{
    for (const auto &d : drives)
        if (d.wwn == wwn)
            return &d;
    return nullptr;
}

DriveDesc *SystemDescription::find_drive(uint64_t wwn)
{
    for (auto &d : drives)
        if (d.wwn == wwn)
            return &d;
    return nullptr;
}

SystemDescription SystemDescription::parse(const std::string &text)
{
    SystemDescription sd;
    for (const KvLine &l : parse_kv_text(text)) {
        try {
            if (l.kind == "system") {
                for (const auto &[k, v] : l.fields)
                    apply_system_field(sd.system, k, v);
            } else if (l.kind == "startup") {
                for (const auto &[k, v] : l.fields)
                    apply_startup_field(sd.startup, k, v);
            } else if (l.kind == "node") {
                const std::string *id = l.find("id");
                if (!id || l.fields.size() != 1)
                    throw std::runtime_error("node: expected node id=N");
                sd.nodes.insert(parse_node(*id, "id"));
            } else if (l.kind == "cage") {
                CageDesc c;
                for (const auto &[k, v] : l.fields)
                    apply_cage_field(c, k, v);
                sd.cages.push_back(c);
            } else if (l.kind == "drive") {
                DriveDesc d;
                if (!l.find("wwn"))
                    throw std::runtime_error("drive: wwn is missing");
                for (const auto &[k, v] : l.fields)
                    apply_drive_field(d, k, v);
                sd.drives.push_back(d);
            } else {
                throw std::runtime_error("unknown kind \"" + l.kind + "\"");
            }
        } catch (const std::runtime_error &e) {
            throw std::runtime_error("line " + std::to_string(l.number) + ": " + e.what());
        }
    }
    return sd;
}

// feature is written only when sid is set. history_file, seed and acl_max are written only when
// they differ from their defaults (empty, 0, 0xFFFF). When they are left out, parse gives those
// fields their struct defaults.
KvLine drive_line(const DriveDesc &d)
{
    KvLine l;
    l.kind = "drive";
    l.set("wwn", wwn_text(d.wwn));
    l.set("id", std::to_string(d.id));
    l.set("cage", std::to_string(d.cage));
    l.set("mag", std::to_string(d.mag));
    l.set("slot", std::to_string(d.slot));
    l.set("vendor", d.vendor);
    l.set("product", d.product);
    l.set("fw", d.fw);
    l.set("serial", d.serial);
    l.set("sid", d.sid ? "1" : "0");
    if (d.sid)
        l.set("feature", d.feature ? "1" : "0");
    l.set("primary", std::to_string(d.primary));
    l.set("secondary", std::to_string(d.secondary));
    l.set("path", d.path ? "1" : "0");
    l.set("state", std::to_string(d.state));
    l.set("failed", std::to_string(d.failed));
    l.set("history", std::to_string(d.history));
    if (!d.history_file.empty())
        l.set("history_file", d.history_file);
    if (d.seed)
        l.set("seed", std::to_string(d.seed));
    l.set("end", d.end == EndOfHistory::Zero ? "zero" : "error");
    if (d.acl_max != 0xFFFF)
        l.set("acl_max", std::to_string(d.acl_max));
    return l;
}

// Output goes in this order: a header comment, system, startup, nodes in ascending order (from the
// set), cages, then drives.
std::string SystemDescription::render() const
{
    std::string out = "# Simulated storage system; see docs/simulated-system.md\n";
    KvLine s;
    s.kind = "system";
    s.set("name", system.name);
    s.set("id", std::to_string(system.id));
    s.set("serial", system.serial);
    s.set("series", std::to_string(system.series));
    s.set("release", system.release);
    s.set("build", system.build);
    s.set("master", std::to_string(system.master));
    out += s.text() + "\n";
    KvLine st;
    st.kind = "startup";
    st.set("mode", std::to_string(startup.mode));
    st.set("pfail", startup.pfail ? "1" : "0");
    st.set("text", startup.text);
    out += st.text() + "\n";
    for (int n : nodes)
        out += "node id=" + std::to_string(n) + "\n";
    for (const auto &c : cages) {
        KvLine l;
        l.kind = "cage";
        l.set("id", std::to_string(c.id));
        l.set("fw_a", c.fw_a);
        l.set("fw_b", c.fw_b);
        if (!c.name.empty())
            l.set("name", c.name);
        out += l.text() + "\n";
    }
    for (const auto &d : drives)
        out += drive_line(d).text() + "\n";
    return out;
}

uint64_t splitmix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Offset 13 lies in word 1, and its byte 5 is taken as bits 40..47, so byte 0 is the word's lowest
// byte. The mixed seed repeats every WORDS words. XOR-ing in the full index keeps word 4097
// different from word 1.
uint8_t history_byte(uint64_t seed, uint64_t offset)
{
    uint64_t index = offset / 8;
    uint64_t word = splitmix64(seed ^ splitmix64(index % HistoryBlock::WORDS)) ^ index;
    return (uint8_t)(word >> ((offset % 8) * 8));
}

// Each stored word k is the same mixed seed that history_byte computes for index k. fill only has
// to XOR in the index.
HistoryBlock::HistoryBlock(uint64_t seed) : seed_(seed), words_(WORDS)
{
    for (uint64_t k = 0; k < WORDS; k++)
        words_[k] = splitmix64(seed ^ splitmix64(k));
}

// memcpy of a word gives its lowest byte first only on little-endian machines. That order is what
// history_byte's shift produces.
static_assert(std::endian::native == std::endian::little, "history words are copied as little-endian bytes");

// Unaligned head and tail bytes go through history_byte, and aligned words are copied. With offset
// 13 and len 20: offsets 13..15 are done one by one (i=3), two words cover 16..31 (i=19), and
// offset 32 is the tail byte.
void HistoryBlock::fill(uint64_t offset, uint8_t *out, size_t len) const
{
    size_t i = 0;
    while (i < len && (offset + i) % 8 != 0) {
        out[i] = history_byte(seed_, offset + i);
        i++;
    }
    // Whole words: a copy of the block with each word's index mixed in, so no two pieces are alike.
    uint64_t index = (offset + i) / 8;
    size_t nwords = (len - i) / 8;
    const uint64_t *block = words_.data();
    for (size_t w = 0; w < nwords; w++, index++) {
        uint64_t word = block[index % WORDS] ^ index;
        memcpy(out + i + w * 8, &word, 8);
    }
    i += nwords * 8;
    while (i < len) {
        out[i] = history_byte(seed_, offset + i);
        i++;
    }
}

// Each call builds a full 4096-word block, even for one byte. Callers reading often can keep a
// HistoryBlock instead.
void fill_history(uint64_t seed, uint64_t offset, uint8_t *out, size_t len)
{
    HistoryBlock(seed).fill(offset, out, len);
}

}  // namespace vlk::sim
