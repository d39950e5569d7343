// The worker with the launcher of this build: the wallet's own Lightning node library.
#include "app/worker_start.hpp"

#include "node_manager/ln_node_api.hpp"
#include "node_manager/node_worker.hpp"

namespace korvalt::app {

void start_worker(CommandReceiver commands, EventSender events, const std::filesystem::path& data_dir,
                  std::function<void()> wake) {
    WorkerSetup setup;
    setup.commands = std::move(commands);
    setup.events = std::move(events);
    setup.data_dir = data_dir;
    setup.launcher = make_ln_node_launcher();
    setup.wake = std::move(wake);
    start_node_worker(std::move(setup));
}

}  // namespace korvalt::app
