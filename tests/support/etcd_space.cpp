/*
 * Drives an etcd cluster past its backend quota and back again, and counts Txn requests from the
 * members' metrics. fill_until_out_of_space writes large values until a put is refused for want of
 * space. free_space then undoes it in an operator's order: delete, compact, defragment each
 * member, disarm the alarms. The two share only the key prefix a test passes to both.
 */
#include "etcd_space.h"

#include <regex>

namespace wuxo_test {

namespace {
const size_t FILLER_BYTES = 1 << 20;  // below etcd's request limit (1.5 MiB)
// At most 1024 fillers, about 1 GiB in all; a quota above that ends the loop with false instead of
// writing on.
const int MOST_FILLERS = 1024;
}  // namespace

bool fill_until_out_of_space(vlk::EtcdClient &client, const std::string &prefix)
{
    std::string filler(FILLER_BYTES, 'x');
    for (int i = 0; i < MOST_FILLERS; i++) {
        etcdserverpb::PutRequest put;
        put.set_key(prefix + std::to_string(i));
        put.set_value(filler);
        etcdserverpb::PutResponse resp;
        grpc::Status st = client.put(put, &resp);
        // etcd refuses a put over its quota with RESOURCE_EXHAUSTED; any other error ends the fill
        // as a failure.
        if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED)
            return true;
        if (!st.ok())
            return false;
    }
    return false;
}

bool free_space(vlk::EtcdClient &client, const EtcdCluster &etcd, const std::string &prefix)
{
    etcdserverpb::TxnRequest drop;
    // The delete goes through a Txn so that its response header carries the revision after the
    // delete, which compact() then takes; compacting there drops the deleted values from history
    // so defragmenting can give their space back.
    auto *del = drop.add_success()->mutable_request_delete_range();
    del->set_key(prefix);
    del->set_range_end(vlk::etcd_prefix_end(prefix));
    etcdserverpb::TxnResponse dropped;
    if (!client.txn(drop, &dropped).ok() || !client.compact(dropped.header().revision()).ok())
        return false;
    etcdserverpb::AlarmResponse alarms;
    // Defragmenting frees space on one member only, so each member is asked through its own
    // endpoint; the alarm list covers the whole cluster, so it is read once, from member 0.
    for (int m = 0; m < etcd.size(); m++) {
        auto maintenance = etcdserverpb::Maintenance::NewStub(
            grpc::CreateChannel(etcd.endpoint(m), grpc::InsecureChannelCredentials()));
        grpc::ClientContext defrag_ctx;
        etcdserverpb::DefragmentResponse defragmented;
        if (!maintenance->Defragment(&defrag_ctx, etcdserverpb::DefragmentRequest(), &defragmented).ok())
            return false;
        if (m > 0)
            continue;
        grpc::ClientContext ctx;
        etcdserverpb::AlarmRequest get;
        get.set_action(etcdserverpb::AlarmRequest::GET);
        if (!maintenance->Alarm(&ctx, get, &alarms).ok())
            return false;
    }
    auto maintenance =
        etcdserverpb::Maintenance::NewStub(grpc::CreateChannel(etcd.endpoint(0), grpc::InsecureChannelCredentials()));
    for (const auto &alarm : alarms.alarms()) {  // raised by each member on its own
        grpc::ClientContext ctx;
        etcdserverpb::AlarmRequest disarm;
        disarm.set_action(etcdserverpb::AlarmRequest::DEACTIVATE);
        disarm.set_memberid(alarm.memberid());
        disarm.set_alarm(alarm.alarm());
        etcdserverpb::AlarmResponse resp;
        if (!maintenance->Alarm(&ctx, disarm, &resp).ok())
            return false;
    }
    return true;
}

long long txn_requests(const EtcdCluster &etcd)
{
    // One counter line per label set, e.g.
    // grpc_server_started_total{grpc_method="Txn",grpc_service="etcdserverpb.KV",grpc_type="unary"}
    // 12; group 1 takes 12, and every matching line of every member is summed.
    static const std::regex line("grpc_server_started_total\\{[^}]*grpc_method=\"Txn\"[^}]*\\} (\\d+)");
    long long n = 0;
    for (int m = 0; m < etcd.size(); m++) {
        std::string text = etcd.metrics(m);
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
            n += std::stoll((*it)[1].str());
    }
    return n;
}

}  // namespace wuxo_test
