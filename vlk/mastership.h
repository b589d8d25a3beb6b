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
    bool is_master() { return master_node() == this_node(); }
};

}  // namespace vlk
