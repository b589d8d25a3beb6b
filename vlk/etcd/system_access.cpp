/*
 * Sets up etcd's role-based access for one system through etcd's Auth service, each step wrapped
 * by `call` so that a step finding its object already made is reported rather than failed.
 * set_up_system_access checks the request first. It then makes the role, grants it the system's
 * keys and read access to the markers above them, makes the user and grants it the role. Last,
 * when asked, it turns authentication on. Each step appends one line to the returned list; the
 * first failing step throws and leaves the earlier steps in place.
 */
#include "system_access.h"

#include <stdexcept>

#include "prefix_claim.h"

namespace vlk {

namespace {
using grpc::ClientContext;
using Stub = etcdserverpb::Auth::Stub;

// Makes one administration call; true when it made something, false when etcd says it exists.
bool call(EtcdClient &client, const std::string &what, const char *exists, const EtcdClient::AuthCall &c)
{
    // The lambda builds and sends the request; only the returned status is looked at here, so each
    // lambda's response message is discarded.
    grpc::Status st = client.auth(c);
    if (st.ok())
        return true;
    // etcd's "already exists" answers are told apart only by their message text, so `exists` is a
    // fragment of that text; null makes every failure throw, as the grants use it.
    if (exists && st.error_message().find(exists) != std::string::npos)
        return false;
    throw std::runtime_error(what + ": " + st.error_message());
}

// The permission covers keys from `key` up to `range_end`; an empty range_end limits it to the
// single key, as the marker grants below rely on.
void grant(EtcdClient &client, const std::string &role, const std::string &key, const std::string &range_end,
           authpb::Permission::Type type)
{
    call(client, "granting role " + role + " on " + key, nullptr, [&](Stub &s, ClientContext &ctx) {
        etcdserverpb::AuthRoleGrantPermissionRequest req;
        req.set_name(role);
        req.mutable_perm()->set_permtype(type);
        req.mutable_perm()->set_key(key);
        req.mutable_perm()->set_range_end(range_end);
        etcdserverpb::AuthRoleGrantPermissionResponse resp;
        return s.RoleGrantPermission(&ctx, req, &resp);
    });
}

// The user, made without a password when none is given (it then signs in by certificate only).
bool add_user(EtcdClient &client, const std::string &user, const std::string &password)
{
    return call(client, "adding user " + user, "user name already exists", [&](Stub &s, ClientContext &ctx) {
        etcdserverpb::AuthUserAddRequest req;
        req.set_name(user);
        req.set_password(password);
        req.mutable_options()->set_no_password(password.empty());
        etcdserverpb::AuthUserAddResponse resp;
        return s.UserAdd(&ctx, req, &resp);
    });
}

void grant_role(EtcdClient &client, const std::string &user, const std::string &role)
{
    call(client, "granting role " + role + " to " + user, nullptr, [&](Stub &s, ClientContext &ctx) {
        etcdserverpb::AuthUserGrantRoleRequest req;
        req.set_user(user);
        req.set_role(role);
        etcdserverpb::AuthUserGrantRoleResponse resp;
        return s.UserGrantRole(&ctx, req, &resp);
    });
}
}  // namespace

// Turns each run of '/' into one '-' and drops leading and trailing ones: "/wuxo/SYS01/" gives
// "wuxo-SYS01" and "/a//b/" gives "a-b".
std::string system_role(const std::string &prefix)
{
    std::string role;
    // A '/' is kept (as '-') only after a character that is not already '-', which both skips
    // leading slashes and collapses repeated ones.
    for (char c : prefix)
        if (c != '/' || (!role.empty() && role.back() != '-'))
            role += c == '/' ? '-' : c;
    while (!role.empty() && role.back() == '-')
        role.pop_back();
    // A prefix of slashes alone, such as "/", leaves nothing and gets the fixed name instead.
    return role.empty() ? "wuxo" : role;
}

std::vector<std::string> set_up_system_access(EtcdClient &client, const SystemAccess &access)
{
    // Without the trailing '/' a prefix "/a" would also cover "/ab..."; requiring it confines the
    // role's range to the system's own keys.
    if (access.prefix.empty() || access.prefix.back() != '/' || access.user.empty())
        throw std::runtime_error("a prefix ending in '/' and a user are needed");
    std::vector<std::string> done;
    const std::string role = system_role(access.prefix);
    // An existing role is accepted, so running again completes a setup that stopped part way.
    bool made = call(client, "adding role " + role, "role name already exists", [&](Stub &s, ClientContext &ctx) {
        etcdserverpb::AuthRoleAddRequest req;
        req.set_name(role);
        etcdserverpb::AuthRoleAddResponse resp;
        return s.RoleAdd(&ctx, req, &resp);
    });
    done.push_back((made ? "added role " : "role exists: ") + role);
    // Read-write from the prefix up to etcd_prefix_end(prefix), the same range WatchedPrefix reads
    // and watches.
    grant(client, role, access.prefix, etcd_prefix_end(access.prefix), authpb::Permission::READWRITE);
    done.push_back("granted " + role + " read-write on the keys under " + access.prefix);
    // The start-up check that no other system holds an enclosing prefix reads these markers.
    for (const std::string &outer : enclosing_prefixes(access.prefix)) {
        // For "/a/b/" that is read on the single keys "/system" and "/a/system", and nothing else
        // under those prefixes.
        grant(client, role, outer + "system", "", authpb::Permission::READ);
        done.push_back("granted " + role + " read on the key " + outer + "system");
    }
    // A user that already exists keeps its password; only the role grant below is added to it.
    made = add_user(client, access.user, access.password);
    done.push_back((made ? "added user " : "user exists: ") + access.user +
                   (made && access.password.empty() ? " (no password: signs in by its certificate's common name)" : ""));
    // Granted even when the user existed, so a user made earlier by other means gets the role too.
    grant_role(client, access.user, role);
    done.push_back("granted role " + role + " to user " + access.user);
    // The root user is made and given the root role before AuthEnable, since etcd refuses to
    // enable authentication without them; an existing root user adds no line.
    if (access.enable_auth) {
        if (add_user(client, "root", ""))
            done.push_back("added user root (no password: signs in by a certificate with common name root)");
        grant_role(client, "root", "root");
        // Last, so every role and grant is in place before etcd starts checking permissions.
        call(client, "enabling authentication", nullptr, [&](Stub &s, ClientContext &ctx) {
            etcdserverpb::AuthEnableRequest req;
            etcdserverpb::AuthEnableResponse resp;
            return s.AuthEnable(&ctx, req, &resp);
        });
        done.push_back("enabled authentication");
    }
    return done;
}

}  // namespace vlk
