// libFuzzer target: arbitrary bytes through the DRL front end. Any crash,
// leak, sanitizer report, or an error whose message still carries a position
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "drl/dump.h"
#include "drl/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = varlox::drl::parse_file(text);
  if (auto* e = std::get_if<varlox::drl::DrlError>(&r)) {
    // parse_file renders every position into the message.
    if (e->pos || e->msg.empty()) std::abort();
  } else {
    // Walk the whole tree, and copy it (branches are deep copies).
    const auto& f = std::get<varlox::drl::DrlFile>(r);
    const std::string d = varlox::drl::dump(f);
    varlox::drl::DrlFile copy = f;
    if (varlox::drl::dump(copy) != d) std::abort();
  }
  return 0;
}
