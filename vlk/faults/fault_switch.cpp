#include "faulty_pieces.h"

#include "../sim/file_util.h"

namespace vlk {

FaultSwitch::FaultSwitch(std::string dir, int node) : book_(dir), node_(node)
{
    try {
        sim::make_dirs(dir + "/run");  // where the uses are counted
    } catch (const std::exception &) {
        // a fault that fires then reports why its uses cannot be counted
    }
}

std::optional<Fault> FaultSwitch::take(const std::string &op, std::optional<uint64_t> wwn, std::optional<uint32_t> nth)
{
    try {
        return book_.take(op, wwn, node_, nth);
    } catch (const std::exception &e) {
        Fault f;
        f.op = op;
        f.code = -1;  // the operation's usual failure
        f.text = e.what();
        return f;
    }
}

int FaultSwitch::code(const char *op, int usual)
{
    auto f = take(op);
    return f ? (f->code > 0 ? f->code : usual) : 0;
}

void wrap_with_faults(Platform &p, std::shared_ptr<FaultSwitch> faults)
{
    p.system = std::make_unique<FaultySystemManager>(std::move(p.system), faults);
    p.drives = std::make_unique<FaultyDrives>(std::move(p.drives), faults);
    p.repository = std::make_unique<FaultyRepository>(std::move(p.repository), faults);
    p.events = std::make_unique<FaultyEvents>(std::move(p.events), faults);
}

}  // namespace vlk
