// What the drives received, as the simulated drives keep it.
#include <algorithm>
#include <cstdio>

#include "command.h"
#include "sim/drive.h"
#include "sim/file_util.h"

using namespace vlk::sim;

namespace vlk_sim {

namespace {
int cmd_trace(const Args &args)
{
    uint64_t wwn = parse_wwn(need(args, 1, "WWN"));
    // The file is copied out unchanged, and the description is never loaded, so any WWN with a
    // drive directory works.
    fputs(read_file_if_exists(drive_dir(sim_dir, wwn) + "/trace").c_str(), stdout);
    return 0;
}

int cmd_acl(const Args &args)
{
    uint64_t wwn = parse_wwn(need(args, 1, "WWN"));
    auto kv = kv_args(args, 2);
    std::string page = read_file_if_exists(drive_dir(sim_dir, wwn) + "/acl_page.bin");
    if (page.empty()) {
        printf("drive %s has no Application Client page\n", wwn_text(wwn).c_str());
        return 0;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(page.data());
    if (kv.count("raw") && kv["raw"] == "1") {
        for (size_t i = 0; i < page.size(); i++)
            printf("%02X%s", p[i], (i % 16 == 15 || i + 1 == page.size()) ? "\n" : " ");
        return 0;
    }
    // The page code is the low six bits of byte 0, and the page length is bytes 2 and 3 read
    // big-endian, so 00 20 gives 32.
    printf("page 0x%02X, page length %u\n", p[0] & 0x3F, (unsigned)((p[2] << 8) | p[3]));
    std::string text;
    // Each parameter is a 4-byte header (two code bytes, a control byte, a length byte) followed
    // by its data, and the loop stops once fewer than 4 bytes remain.
    for (size_t pos = 4; pos + 4 <= page.size();) {
        unsigned code = (unsigned)((p[pos] << 8) | p[pos + 1]);
        unsigned len = p[pos + 3];
        printf("parameter 0x%04X control 0x%02X length %u\n", code, p[pos + 2], len);
        // A length that runs past the page is clipped to the bytes that are left.
        std::string data(page.data() + pos + 4, std::min<size_t>(len, page.size() - pos - 4));
        text += data.substr(0, data.find('\0'));
        // With len 8 at pos 4, the next header starts at 16.
        pos += 4 + len;
    }
    size_t start = 0;
    // The text of all parameters is joined and then split on tabs, one printed line per field, and
    // a trailing tab adds no empty line.
    while (start < text.size()) {
        size_t tab = text.find('\t', start);
        printf("  %s\n", text.substr(start, tab == std::string::npos ? std::string::npos : tab - start).c_str());
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    return 0;
}

int cmd_history(const Args &args)
{
    uint64_t wwn = parse_wwn(need(args, 1, "WWN"));
    auto kv = kv_args(args, 2);
    SystemDescription sd = load();
    const DriveDesc *d = sd.find_drive(wwn);
    if (!d)
        throw std::runtime_error("no drive " + wwn_text(wwn));
    std::string bytes;
    // A history_file in the description takes priority; otherwise d->history bytes are generated,
    // seeded from seed or, when seed is 0, from the wwn.
    if (!d->history_file.empty()) {
        bytes = read_file(d->history_file);
    } else {
        bytes.resize(d->history);
        fill_history(d->seed ? d->seed : d->wwn, 0, reinterpret_cast<uint8_t *>(bytes.data()), bytes.size());
    }
    if (kv.count("out")) {
        // With out=FILE the bytes are written atomically; otherwise they go raw to stdout with no
        // newline added.
        write_file_atomic(kv["out"], bytes);
    } else {
        fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
    return 0;
}
}  // namespace

const std::vector<Command> &drive_record_commands()
{
    static const std::vector<Command> commands = {
        {"trace", "what the drives received:", "  trace WWN                             every command the drive received\n",
         cmd_trace},
        {"acl", "what the drives received:",
         "  acl WWN [raw=1]                       the drive's Application Client page, decoded\n", cmd_acl},
        {"history", "what the drives received:",
         "  history WWN [out=FILE]                the drive's error history as the drive holds it\n", cmd_history},
    };
    return commands;
}

}  // namespace vlk_sim
