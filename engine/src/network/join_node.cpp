#include "network/node.h"
#include "store/fault.h"
namespace varlox::network {
void do_join_node(const JoinEnv&, std::size_t, Node&, TupleStaged, FactStaged, Out) {
  fault("join node evaluation is not built yet");
}
void temporal_upd_replay(const JoinEnv&, std::size_t, Node&, const TupleStaged&, const FactStaged&, TupleStaged&,
                         TupleStaged&) {
  fault("temporal update replay is not built yet");
}
}  // namespace varlox::network
