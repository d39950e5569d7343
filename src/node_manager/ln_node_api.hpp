// The worker's node seam over the wallet's own Lightning node library (ln::Builder, ln::Node).
#pragma once

#include "node_manager/node_api.hpp"

#include <memory>

namespace korvalt {

//! Builds and starts ln::Node instances for the worker.
std::unique_ptr<NodeLauncher> make_ln_node_launcher();

}  // namespace korvalt
