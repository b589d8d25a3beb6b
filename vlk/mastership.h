// Mastership: which node is the system master, and waiting until this node is.
#pragma once

namespace vlk {

class Mastership {
public:
    virtual ~Mastership() = default;
    // Returns when this process's node is the system master.
    virtual void wait_until_master() = 0;
    // The master node now, -1 when it cannot be told.
    virtual int master_node() = 0;
    // This process's node.
    virtual int this_node() = 0;
    // False once this node has lost mastership: a consumer that waited for it asks before acting.
    virtual bool is_master() { return master_node() == this_node(); }
    // For a process that waited until it was master: false as soon as its hold on mastership may
    // have run out, judged by its own clock, so that another node could be master now. Its work
    // as master (drive commands for events) stops there. Mastership that cannot run out under a
    // process holds for good.
    virtual bool holding() { return true; }
};

}  // namespace vlk
