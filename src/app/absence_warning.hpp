// The words of the warning shown when the node was away from the chain for long: how long, and
// why it matters. The node judges; the window only words its finding.
#pragma once

#include "node_manager/protocol.hpp"

#include <string>

namespace korvalt::app {

//! "Кошелёк был закрыт 1100 блоков (около 7 дн.): …", one short paragraph.
std::string long_absence_warning(const LongAbsence& absence);

}  // namespace korvalt::app
