// Starting the node worker for the window: the queue ends, the data directory and the wake-up
// that makes an idle window draw a result at once.
#pragma once

#include "node_manager/protocol.hpp"

#include <filesystem>
#include <functional>

namespace korvalt::app {

//! Starts the detached worker thread, which lives as long as the process.
void start_worker(CommandReceiver commands, EventSender events, const std::filesystem::path& data_dir,
                  std::function<void()> wake);

}  // namespace korvalt::app
