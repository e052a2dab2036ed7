#include "network/node.h"
#include "store/fault.h"
namespace varlox::network {
void do_existential_node(const JoinEnv&, std::size_t, Node&, TupleStaged, FactStaged, Out) {
  fault("not/exists node evaluation is not built yet");
}
}  // namespace varlox::network
